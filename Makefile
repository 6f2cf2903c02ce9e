# The two set-up commands:
#   make run    builds vesk and decompiles a sample binary into out/
#   make test   builds the sanitizer build and runs the whole test suite
JOBS ?= $(shell nproc)
SAMPLE ?= /usr/bin/true

.PHONY: deps build run test clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS) --target vesk

run: build
	@mkdir -p out
	build/release/src/vesk -i $(SAMPLE) -o out/$(notdir $(SAMPLE)).c
	@echo "C file written to out/$(notdir $(SAMPLE)).c"

test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

clean:
	rm -rf build out
