# SPDX-License-Identifier: MIT
# make run          installs what the programs need, builds them, runs both
# make test         adds GoogleTest, builds the tests, runs the test suite (and the PETSc
#                   component's tests where pkg-config finds PETSc; else it says it skips them)
# make petsc-test   adds PETSc and Open MPI, builds the PETSc component's tests, runs them
#                   under mpirun on NONLINEAR_ITERATIONS_PETSC_TEST_RANKS ranks (1 and 2)
# make bench        adds Google Benchmark, times one step of each method, and each solver
# make plot         redraws docs/convergence.svg and docs/two-cycle.svg
# make install      installs into $(DESTDIR)$(PREFIX), PREFIX=/usr/local by default
# make package      writes the two .debs into $(BUILD_DIR)/packages
# make docs         adds Doxygen and writes the API reference into $(BUILD_DIR)/docs/html
# make fuzz         runs each libFuzzer target for FUZZ_SECONDS seconds
# make check        the quality gates that CI runs after the tests;
#                   SANITIZE_NDEBUG=OFF: the sanitized suite with Eigen's checks on
# make consumer-check  the headers taken in by other projects, as CI checks them
# make package-check   the .debs: reproducible, lintian, install and purge in a chroot
# make cross-check  builds for five other architectures, compares their output
# make release-check  in minimal Debian 13 and testing: run, test, the benchmarks, fuzz, the consumer
#                   matrix; docs on 13, check, plot and the packages on testing

BUILD_DIR    ?= build
# Parallel jobs: the processors, but no more than 3 GiB of available memory
# each, since one compiler of the heaviest test files (-O2 -g with ASan)
# takes up to 2.3 GB; more jobs than memory gets compilers killed.
JOBS         ?= $(shell n=$$(nproc 2>/dev/null || echo 2); \
                  m=$$(awk '/^MemAvailable:/ { print int($$2 / 3145728) }' /proc/meminfo 2>/dev/null); \
                  [ -n "$$m" ] && [ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -ge 1 ] || n=1; echo $$n)
PREFIX       ?= /usr/local
DESTDIR      ?=
FUZZ_SECONDS ?= 60
FUZZ_DIR     ?= build-fuzz
SANITIZE_NDEBUG ?= ON
# make check: a g++ Release build of the programs to take in place of its own.
REFERENCE_BUILD ?=
# Extra CMake options, e.g. CMAKE_ARGS=-DNONLINEAR_ITERATIONS_WARNINGS_AS_ERRORS=ON as CI sets.
CMAKE_ARGS   ?=

# Debian packages, by what needs them, named as every release from Debian
# 12 on has them: clang, clang-format and libclang-rt-dev are the release's
# own default versions.
RUN_PACKAGES     := g++ cmake make libeigen3-dev
TEST_PACKAGES    := $(RUN_PACKAGES) libgtest-dev
PETSC_PACKAGES   := $(TEST_PACKAGES) petsc-dev openmpi-bin pkg-config
BENCH_PACKAGES   := $(RUN_PACKAGES) libbenchmark-dev
PACKAGE_PACKAGES := $(RUN_PACKAGES) dpkg-dev file git
DOCS_PACKAGES    := $(RUN_PACKAGES) doxygen
CHECK_PACKAGES   := $(TEST_PACKAGES) libbenchmark-dev clang clang-format valgrind man-db git
CONSUMER_PACKAGES := $(RUN_PACKAGES) clang pkg-config
PACKAGE_CHECK_PACKAGES := $(PACKAGE_PACKAGES) lintian debootstrap util-linux
RELEASE_CHECK_PACKAGES := git debootstrap util-linux
FUZZ_PACKAGES    := $(RUN_PACKAGES) clang libclang-rt-dev
PLOT_PACKAGES    := $(RUN_PACKAGES) gnuplot-nox
CROSS_PACKAGES   := $(RUN_PACKAGES) file qemu-user-static g++-aarch64-linux-gnu g++-i686-linux-gnu \
                    g++-powerpc64le-linux-gnu g++-s390x-linux-gnu g++-riscv64-linux-gnu

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Build output goes to a log so that stdout carries only the programs' output;
# the log is shown on stderr when a step fails.
LOG := $(BUILD_DIR)/build.log

# docs/ is also a folder of the tree, hence phony.
.PHONY: run test petsc-test bench plot install package docs fuzz check consumer-check package-check \
        cross-check release-check programs clean

run: programs
	@$(BUILD_DIR)/tridisolve/tridisolve
	@$(BUILD_DIR)/cyclestart/cyclestart

test:
	@$(call install_packages,$(TEST_PACKAGES))
	@$(call build,-DNONLINEAR_ITERATIONS_BUILD_TESTS=ON,)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	@if grep -q 'nonlinear_iterations::petsc: skipped' $(LOG); then \
	  grep 'nonlinear_iterations::petsc: skipped' $(LOG) | sed 's/^-- /make test: /'; fi

# The PETSc component's build with its tests alone; the rest of the suite
# is make test's.
petsc-test:
	@$(call install_packages,$(PETSC_PACKAGES))
	@$(call build,-DNONLINEAR_ITERATIONS_BUILD_TESTS=ON -DNONLINEAR_ITERATIONS_PETSC=ON,--target petsc_tests package_files)
	@grep -q 'nonlinear_iterations::petsc: PETSc' $(LOG) || \
	  { grep 'nonlinear_iterations::petsc' $(LOG) >&2; echo "make petsc-test: PETSc not found" >&2; exit 1; }
	@ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -L petsc

bench:
	@$(call install_packages,$(BENCH_PACKAGES))
	@$(call build,-DNONLINEAR_ITERATIONS_BUILD_BENCHMARKS=ON,--target step_cost_benchmark solver_choice_benchmark)
	@$(BUILD_DIR)/bench/step_cost_benchmark
	@$(BUILD_DIR)/bench/solver_choice_benchmark

plot: programs
	@$(call install_packages,$(PLOT_PACKAGES))
	@tools/plot-convergence $(BUILD_DIR)/tridisolve/tridisolve docs/convergence.svg
	@tools/plot-two-cycle $(BUILD_DIR)/cyclestart/cyclestart docs/two-cycle.svg

# As root in a tree that another user owns (sudo make install), nothing is
# built: a build as root would leave files that the owner cannot rebuild. The
# owner builds first (make run); the install then only copies, and hands the
# install manifest that CMake writes back to the owner.
install:
	@if [ "$$(id -u)" = 0 ] && [ "$$(stat -c %u .)" != 0 ]; then \
	  [ -x $(BUILD_DIR)/tridisolve/tridisolve ] && [ -x $(BUILD_DIR)/cyclestart/cyclestart ] || \
	  { echo "make install: nothing is built in $(BUILD_DIR); build as $$(stat -c %U .) first (make run), then install" >&2; exit 1; }; \
	else $(MAKE) --no-print-directory programs; fi
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@if [ "$$(id -u)" = 0 ]; then chown --reference=. $(BUILD_DIR)/install_manifest*.txt 2>/dev/null || true; fi

# SOURCE_DATE_EPOCH, the last commit's time, stamps every file of the
# packages, so that two builds of one commit give the same bytes.
package: programs
	@$(call install_packages,$(PACKAGE_PACKAGES))
	@rm -rf $(BUILD_DIR)/packages
	@cd $(BUILD_DIR) && \
	  SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(git -c safe.directory='*' -C "$(CURDIR)" log -1 --format=%ct)} \
	  cpack -G DEB -B "$(CURDIR)/$(BUILD_DIR)/packages" >>build.log 2>&1 \
	  || { cat build.log >&2; exit 1; }
	@ls $(BUILD_DIR)/packages/*.deb

docs:
	@$(call install_packages,$(DOCS_PACKAGES))
	@$(call build,,--target docs)
	@echo "API reference: $(BUILD_DIR)/docs/html/index.html"

fuzz:
	@$(call install_packages,$(FUZZ_PACKAGES))
	@FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tools/run-fuzzers

check:
	@$(call install_packages,$(CHECK_PACKAGES))
	@JOBS=$(JOBS) SANITIZE_NDEBUG=$(SANITIZE_NDEBUG) REFERENCE_BUILD=$(REFERENCE_BUILD) .ci/quality-gates

consumer-check: programs
	@$(call install_packages,$(CONSUMER_PACKAGES))
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) .ci/consumer-checks

package-check: programs
	@$(call install_packages,$(PACKAGE_CHECK_PACKAGES))
	@BUILD_DIR=$(BUILD_DIR) .ci/package-checks

release-check:
	@$(call install_packages,$(RELEASE_CHECK_PACKAGES))
	@JOBS=$(JOBS) .ci/release-checks

cross-check:
	@$(call install_packages,$(CROSS_PACKAGES))
	@JOBS=$(JOBS) tools/cross-check

# The two programs and their man pages, and nothing that needs more than Eigen.
programs:
	@$(call install_packages,$(RUN_PACKAGES))
	@$(call build,-DNONLINEAR_ITERATIONS_BUILD_TESTS=OFF,--target tridisolve cyclestart package_files)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) build-*

# $(call build,CMAKE_OPTIONS,BUILD_OPTIONS): configures $(BUILD_DIR) with the
# options that the calling target needs and builds, logging to $(LOG). The
# programs' flags never depend on those options, so switching between targets
# rebuilds nothing that is up to date.
define build
mkdir -p $(BUILD_DIR); \
{ cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(1) $(CMAKE_ARGS) \
  && cmake --build $(BUILD_DIR) -j $(JOBS) $(2); } >$(LOG) 2>&1 \
  || { cat $(LOG) >&2; echo "build failed; log in $(LOG)" >&2; exit 1; }
endef

# $(call install_packages,PACKAGES): installs those of PACKAGES that are not
# installed yet, and nothing when all are. sudo resets the environment, so
# the front-end setting goes after it. A user who is not root and cannot use
# sudo is told what to install, and make stops. Named apart from the target
# install, which installs the project.
define install_packages
missing=$$(for p in $(1); do \
    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
  done); \
if [ -n "$$missing" ]; then \
  no_root() { echo "make: missing Debian packages:" $$missing >&2; \
    echo "make: install them as root with: apt-get install" $$missing >&2; exit 1; }; \
  if [ -n "$(SUDO)" ] && ! [ -x "$$(command -v sudo)" ]; then no_root; fi; \
  echo "Installing Debian packages:" $$missing >&2; \
  { $(SUDO) apt-get update -q && \
    $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; } >&2 || \
  { [ -z "$(SUDO)" ] || no_root; exit 1; }; \
fi
endef
