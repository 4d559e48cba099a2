BUILD ?= build
JOBS ?= $(shell nproc)
# The example set (one archive of every format, see tests/support/jobgen/examples.cpp) is the
# archive root of a user of its own, so the viewer lists exactly the set.
EXAMPLES = $(abspath $(BUILD))/examples

.PHONY: deps configure build test run bench clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	printf '{}\n' > $(EXAMPLES)/tesmar.json
	TESMAR_USER_ARCHIVES_DIRECTORY=$(EXAMPLES) TESMAR_VENV_PATH=$(EXAMPLES) TESMAR_CONFIG=$(EXAMPLES)/tesmar.json \
	  $(BUILD)/tesmar logs view

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
