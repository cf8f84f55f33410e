# `make run` and `make test` do everything from a fresh machine: install what is missing, configure,
# build, then run the program or the tests.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

configure: bootstrap $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) --parallel $(JOBS)

run: build
	$(BUILD)/src/quimbly $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --parallel $(JOBS) --timeout 300

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
