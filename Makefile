# make run   installs what is missing, builds, and runs both programs
# make test  installs what is missing, builds, and runs the test suite

BUILD_DIR ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need.
PACKAGES := g++ cmake make libeigen3-dev libgtest-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Build output goes to a log so that stdout carries only the programs' output;
# the log is shown on stderr when a step fails.
LOG := $(BUILD_DIR)/build.log

.PHONY: run test deps build clean

run: build
	@$(BUILD_DIR)/tridisolve/tridisolve
	@$(BUILD_DIR)/cyclestart/cyclestart

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: deps
	@mkdir -p $(BUILD_DIR)
	@{ cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  && cmake --build $(BUILD_DIR) -j $(JOBS); } >$(LOG) 2>&1 \
	  || { cat $(LOG) >&2; echo "build failed; log in $(LOG)" >&2; exit 1; }

# Installs only the packages that are not there yet; nothing when all are.
deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing >&2; \
	  { $(SUDO) apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; } >&2; \
	fi

clean:
	rm -rf $(BUILD_DIR)
