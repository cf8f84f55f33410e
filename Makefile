# `make run` and `make test` do everything from a fresh machine: install what is missing, configure,
# build, then run the program or the tests. The default build leaves the benchmarks out; `make bench`
# builds and runs them. `make sanitize` builds and runs the tests in a folder of its own with
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# A test still running after this many seconds has failed (the discovered tests carry the same limit).
TEST_TIMEOUT ?= 60

.PHONY: all bootstrap configure build program run test bench sanitize clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

configure: bootstrap $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) --parallel $(JOBS)

# The program and the stand-in brain it starts; the tests are left for `make test`.
program: configure
	cmake --build $(BUILD) --parallel $(JOBS) --target quimbly companion-brain

run: program
	$(BUILD)/src/quimbly $(ARGS)

# A skipped test says why after the summary (ctest itself only counts them).
test: build
	ctest --test-dir $(BUILD) --output-on-failure --parallel $(JOBS) --timeout $(TEST_TIMEOUT) \
	    --output-junit Testing/junit.xml; \
	  status=$$?; scripts/skip-reasons $(BUILD); exit $$status

bench: configure
	cmake --build $(BUILD) --parallel $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQUIMBLY_SANITIZE=ON -DQUIMBLY_BENCH=OFF

# A report stops the test that made it: UndefinedBehaviorSanitizer halts at the first fault and prints
# where it came from.
sanitize: bootstrap $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) --parallel $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --parallel $(JOBS) --timeout $(TEST_TIMEOUT) \
	    --output-junit Testing/junit.xml; \
	  status=$$?; scripts/skip-reasons $(SANITIZE_BUILD); exit $$status

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
