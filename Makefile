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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	bash scripts/run-agent.sh $(BUILD) $(RUN_DIR)

capture: build
	bash scripts/run-snapwick.sh $(BUILD) $(ARGS)

bench: build
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
