# Entry points: `make run`, `make test` and `make capture ARGS='...'`. All install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_DIR ?= run

.PHONY: deps build test run capture bench clean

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

clean:
	rm -rf $(BUILD)
