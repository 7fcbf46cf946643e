# SPDX-License-Identifier: MIT
# Minimal Debian systems for the checks, made with debootstrap from the
# archive that this machine's apt uses. Sourced by .ci/package-checks and
# .ci/release-checks; needs root.

# The archive in this machine's apt sources, or nothing for debootstrap's
# default.
host_mirror() {
    cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null |
        sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb  *\(http[^ ]*\) .*/\1/p' | head -n 1 || true
}

# make_chroot RELEASE DIR LOG [PACKAGE,...]: debootstrap --variant=minbase.
# Testing (forky) has no script of its own in older debootstraps; sid's
# serves. Its Release file on a snapshot mirror may be past its Valid-Until
# date, so that chroot's apt is told not to check it.
make_chroot() {
    local release=$1 root=$2 log=$3 include=${4:-}
    local mirror script=()
    mirror=$(host_mirror)
    [ -e "/usr/share/debootstrap/scripts/$release" ] || script=(/usr/share/debootstrap/scripts/sid)
    if ! debootstrap --variant=minbase ${include:+--include="$include"} "$release" "$root" \
            ${mirror:-http://deb.debian.org/debian} "${script[@]}" >"$log" 2>&1; then
        tail -n 20 "$log"
        echo "FAILED: debootstrap could not make a minimal Debian $release in $root (log above)"
        return 1
    fi
    case "$release" in
        forky | testing | sid | unstable)
            echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99no-check-valid-until" ;;
    esac
}

# unmount_below DIR: unmounts whatever is mounted below DIR, deepest first,
# so that removing DIR never reaches into the host's /proc or /dev.
unmount_below() {
    awk -v root="$1/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r mount_point; do umount -l "$mount_point" || true; done
}
