# Entry points: `make run`, `make test` and `make capture ARGS='...'`; for the robot's computer
# (aarch64) `make arm64` and `make test-arm64`; the Debian package: `make deb`, `make deb-arm64`
# and their tests `make test-deb`, `make test-deb-arm64`. All install what is missing first.
BUILD ?= build
ARM64 ?= build-arm64
JOBS ?= $(shell nproc)
RUN_DIR ?= run

.PHONY: deps build test run capture bench stage clean arm64-deps arm64 test-arm64 test-arm64-plain \
  deb deb-arm64 test-deb test-deb-arm64

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# A test that fails is run again, up to three times in all: DDS discovery on a loaded machine can
# miss a test's waits. One that fails every time fails the run.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:3

run: build
	bash scripts/run-agent.sh $(BUILD) $(RUN_DIR)

capture: build
	bash scripts/run-snapwick.sh $(BUILD) $(ARGS)

bench: build
	bash scripts/run-bench.sh $(BUILD)

# The deployable folder: programs, library, example configuration and QoS profile sample.
stage: build
	rm -rf $(BUILD)/stage
	cmake --install $(BUILD) --prefix $(BUILD)/stage --component folder --strip

# The Debian package tolvane_<version>_<arch>.deb, from the same build and install rules as the
# stage, laid out by CPack in $(BUILD)/ (packaging/).
deb: build
	rm -f $(BUILD)/tolvane_*_amd64.deb
	cd $(BUILD) && cpack --config CPackConfig.cmake
	lintian --fail-on error $(BUILD)/tolvane_*_amd64.deb

# The package installed with apt into a booted Debian 12 container: the service's life from
# install to purge (scripts/test-deb.sh).
test-deb: deb
	cmake --build $(BUILD) -j $(JOBS) --target fake_libz
	bash scripts/check-depends.sh $(wildcard $(BUILD)/tolvane_*_amd64.deb)
	bash scripts/test-deb.sh $(wildcard $(BUILD)/tolvane_*_amd64.deb) $(BUILD)/tests/install/fake/libz.so.1

# deps and arm64-deps may run at once (make -j test-arm64): install-deps.sh takes a lock, so the
# second waits for the first and then installs only what is still missing.
arm64-deps:
	bash scripts/install-deps.sh arm64

# The three deliverables for the robot's computer, cross-built from a sysroot of Debian 12 arm64
# packages (made once in $(ARM64)/sysroot) and laid out in $(ARM64)/stage.
arm64: arm64-deps
	bash scripts/arm64-sysroot.sh $(ARM64)/sysroot
	cmake -S . -B $(ARM64) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DTOLVANE_SYSROOT=$(ARM64)/sysroot
	cmake --build $(ARM64) -j $(JOBS) --target tolvane snapwick quorrel
	rm -rf $(ARM64)/stage
	cmake --install $(ARM64) --prefix $(ARM64)/stage --component folder --strip

deb-arm64: arm64
	rm -f $(ARM64)/tolvane_*_arm64.deb
	cd $(ARM64) && cpack --config CPackConfig.cmake
	lintian --fail-on error $(ARM64)/tolvane_*_arm64.deb

# The arm64 package installed with apt into an arm64 Debian 12 tree, its agent run under qemu-user.
test-deb-arm64: deb-arm64
	bash scripts/test-deb-arm64.sh $(wildcard $(ARM64)/tolvane_*_arm64.deb)

# Every test of the aarch64 build, under qemu-user; the test servers are the host's.
test-arm64: deps arm64
	cmake --build $(ARM64) -j $(JOBS)
	bash scripts/test-arm64.sh $(ARM64)

# The tests that need no DDS peer and start no program but themselves, under qemu-user (CI).
test-arm64-plain: arm64
	cmake --build $(ARM64) -j $(JOBS) --target plain_tests
	bash scripts/test-arm64.sh $(ARM64) -L plain

# Never through a mount left below a folder (an interrupted sysroot run).
clean:
	rm -rf --one-file-system $(BUILD) $(ARM64)
