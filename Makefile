BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= $(BUILD)/examples/example-job.zip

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
	$(BUILD)/tesmar logs view $(EXAMPLE)

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
