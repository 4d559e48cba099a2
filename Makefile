BUILD ?= build
JOBS ?= $(shell nproc)
# The example set (one archive of every format, see tests/support/jobgen/examples.cpp) is the
# archive root of a user of its own, so the viewer lists exactly the set.
EXAMPLES = $(abspath $(BUILD))/examples

SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

# The Socket.IO protocols' compliance suites are kept beside the repository; the tests need them.
CONFORMANCE ?= $(abspath ../shared/conformance)

.PHONY: deps configure build build-run conformance test run bench clean test-sanitize fuzz

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTESMAR_CONFORMANCE_DIR=$(CONFORMANCE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what serving the example set needs: the viewer, the example-set generator, the pages.
build-run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tesmar example_set web_dist

conformance:
	@test -f $(CONFORMANCE)/engine.io-protocol/test-suite/test-suite.js && \
	 test -f $(CONFORMANCE)/socket.io-protocol/test-suite/test-suite.js || \
	 { echo "make test: the protocol compliance suites are missing: they must be in $(CONFORMANCE)" \
	        "(engine.io-protocol/ and socket.io-protocol/, each with its test-suite/), beside the repository." >&2; \
	   exit 1; }

test: conformance build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build-run
	printf '{}\n' > $(EXAMPLES)/tesmar.json
	TESMAR_USER_ARCHIVES_DIRECTORY=$(EXAMPLES) TESMAR_VENV_PATH=$(EXAMPLES) TESMAR_CONFIG=$(EXAMPLES)/tesmar.json \
	  $(BUILD)/tesmar logs view

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DTESMAR_SANITIZE=ON -DTESMAR_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS, starting from its seed corpus (clang's libFuzzer).
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTESMAR_FUZZ=ON -DTESMAR_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
