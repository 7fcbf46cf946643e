# make run    installs what is missing, builds, and runs both programs
# make test   installs what is missing, builds, and runs the test suite
# make bench  times one step of each method against n
# make plot   redraws docs/convergence.svg from tridisolve's trace
# make check  the quality gates that CI runs after the tests

BUILD_DIR ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
# Extra CMake options, e.g. CMAKE_ARGS=-DWARNINGS_AS_ERRORS=ON as CI sets.
CMAKE_ARGS ?=

# Debian packages for building, testing and benchmarking; CI's checks and
# the plot need a few more.
PACKAGES       := g++ cmake make libeigen3-dev libgtest-dev libbenchmark-dev
CHECK_PACKAGES := clang clang-format valgrind
PLOT_PACKAGES  := gnuplot-nox

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Build output goes to a log so that stdout carries only the programs' output;
# the log is shown on stderr when a step fails.
LOG := $(BUILD_DIR)/build.log

.PHONY: run test bench plot check build clean

run: build
	@$(BUILD_DIR)/tridisolve/tridisolve
	@$(BUILD_DIR)/cyclestart/cyclestart

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@$(BUILD_DIR)/bench/step_cost_benchmark

plot: build
	@$(call install,$(PLOT_PACKAGES))
	@tools/plot-convergence $(BUILD_DIR)/tridisolve/tridisolve docs/convergence.svg

check:
	@$(call install,$(PACKAGES) $(CHECK_PACKAGES))
	@JOBS=$(JOBS) .ci/quality-gates

build:
	@$(call install,$(PACKAGES))
	@mkdir -p $(BUILD_DIR)
	@{ cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) \
	  && cmake --build $(BUILD_DIR) -j $(JOBS); } >$(LOG) 2>&1 \
	  || { cat $(LOG) >&2; echo "build failed; log in $(LOG)" >&2; exit 1; }

clean:
	rm -rf $(BUILD_DIR) build-*

# $(call install,PACKAGES): installs those of PACKAGES that are not installed
# yet, and nothing when all are.
define install
missing=$$(for p in $(1); do \
    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
  done); \
if [ -n "$$missing" ]; then \
  echo "Installing Debian packages:" $$missing >&2; \
  { $(SUDO) apt-get update -q && \
    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; } >&2; \
fi
endef
