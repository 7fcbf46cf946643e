# SPDX-License-Identifier: MIT
# The helpers that CI's scripts share: a quiet run that shows its log on
# failure, and minimal Debian systems made with debootstrap from the archive
# that this machine's apt uses, with a command run inside one. Sourced by
# every script in .ci/; the chroot helpers need root.

# run_logged [--tail LINES] LOG COMMAND...: runs COMMAND with its standard
# output and error in LOG, printing nothing. When COMMAND fails, prints LOG
# (its last LINES lines with --tail) and the command, and returns 1.
run_logged() {
    local lines=
    if [ "$1" = --tail ]; then
        lines=$2
        shift 2
    fi
    local log=$1
    shift
    if "$@" >"$log" 2>&1; then
        return 0
    fi
    if [ -n "$lines" ]; then tail -n "$lines" "$log"; else cat "$log"; fi
    echo "failed: $*"
    return 1
}

# in_root ROOT COMMAND...: runs COMMAND in the chroot ROOT, from its /, in an
# environment of its own: the standard PATH, HOME=/root, LC_ALL=C.UTF-8, and
# apt without a front end.
in_root() {
    local root=$1
    shift
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# The files of this machine's apt sources, in the order apt reads them.
apt_source_files() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
        case "$file" in *.list | *.sources) [ -f "$file" ] && echo "$file" ;; esac
    done
    return 0
}

# debian_archive [FILE...]: the first URI of the first enabled deb source in
# FILE... (this machine's apt sources by default; one-line .list files and
# deb822 .sources files) whose suites include the host's own release
# (VERSION_CODENAME), testing, unstable or sid, which leaves out security,
# updates and other archives; nothing when there is none.
debian_archive() {
    local codename files=("$@")
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ ${#files[@]} -gt 0 ] || mapfile -t files < <(apt_source_files)
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v releases=" $codename testing unstable sid " '
        function take(types, uris, suites, enabled,   n, suite, uri, k) {
            if (found || tolower(enabled) == "no" || (" " types " ") !~ / deb /) return
            n = split(suites, suite, " ")
            for (k = 1; k <= n; k++) {
                if (index(releases, " " suite[k] " ") && split(uris, uri, " ") > 0) {
                    print uri[1]
                    found = 1
                    return
                }
            }
        }
        function end_stanza() {
            take(types, uris, suites, enabled)
            types = uris = suites = enabled = key = ""
        }
        FNR == 1 { end_stanza(); deb822 = FILENAME ~ /\.sources$/ }
        /^[[:space:]]*#/ { next }
        !deb822 {
            # deb [OPTIONS] URI SUITE [COMPONENT...]
            if ($1 != "deb") next
            i = 2
            if ($i ~ /^\[/) {
                while (i <= NF && $i !~ /\]$/) i++
                i++
            }
            take("deb", $i, $(i + 1), "")
            next
        }
        /^[[:space:]]*$/ { end_stanza(); next }
        {
            if ($0 ~ /^[[:space:]]/) {
                value = $0  # the field of the line above, continued
            } else if ($0 ~ /^[^:]+:/) {
                key = tolower($0)
                sub(/:.*/, "", key)
                value = $0
                sub(/^[^:]*:/, "", value)
                if (key == "types") types = ""
                else if (key == "uris") uris = ""
                else if (key == "suites") suites = ""
            } else {
                next
            }
            if (key == "types") types = types " " value
            else if (key == "uris") uris = uris " " value
            else if (key == "suites") suites = suites " " value
            else if (key == "enabled") { enabled = value; gsub(/[[:space:]]/, "", enabled) }
        }
        END { end_stanza() }' "${files[@]}"
}

# make_chroot RELEASE DIR LOG [PACKAGE,...]: debootstrap --variant=minbase
# from debian_archive, and fails, saying so, where this machine's apt sources
# name no Debian archive. Testing (forky) has no script of its own in older
# debootstraps; sid's serves. Its Release file on a snapshot archive may be
# past its Valid-Until date, so that chroot's apt is told not to check it.
make_chroot() {
    local release=$1 root=$2 log=$3 include=${4:-}
    local archive script=()
    archive=$(debian_archive)
    if [ -z "$archive" ]; then
        echo "FAILED: this machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/*.list" \
             "and *.sources) name no Debian archive of $(. /etc/os-release && echo "${VERSION_CODENAME:-its release}")," \
             "testing, unstable or sid, from which debootstrap could make a minimal Debian $release"
        return 1
    fi
    [ -e "/usr/share/debootstrap/scripts/$release" ] || script=(/usr/share/debootstrap/scripts/sid)
    run_logged --tail 20 "$log" debootstrap --variant=minbase ${include:+--include="$include"} \
        "$release" "$root" "$archive" "${script[@]}" ||
        { echo "FAILED: debootstrap could not make a minimal Debian $release in $root (log above)"; return 1; }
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

# default_jobs: the processors, but no more than one per 3 GiB of available
# memory (as the Makefile's JOBS), at least 1.
default_jobs() {
    local n m
    n=$(nproc 2>/dev/null || echo 2)
    m=$(awk '/^MemAvailable:/ { print int($2 / 3145728) }' /proc/meminfo 2>/dev/null)
    if [ -n "$m" ] && [ "$m" -lt "$n" ]; then n=$m; fi
    if [ "$n" -lt 1 ]; then n=1; fi
    echo "$n"
}

# A pool of background checks, at most POOL_JOBS (default_jobs) at a time.
# spawn LOG COMMAND... runs COMMAND (a function or a program) with its output
# in LOG; join waits for all, prints every log in the order spawned, and
# fails if any command failed, naming it.
pool_entries=()
spawn() {
    local log=$1
    shift
    while [ "$(jobs -rp | wc -l)" -ge "${POOL_JOBS:-$(default_jobs)}" ]; do wait -n || true; done
    rm -f "$log.status"
    { if "$@" >"$log" 2>&1; then echo 0; else echo 1; fi >"$log.status"; } &
    pool_entries+=("$log")
}
join() {
    local log failed=0
    wait
    for log in "${pool_entries[@]}"; do
        cat "$log"
        if [ "$(cat "$log.status" 2>/dev/null)" != 0 ]; then
            echo "failed, log $log"
            failed=1
        fi
    done
    pool_entries=()
    return $failed
}
