# Everything from a fresh clone: `make test` and `make run` install what is missing, configure,
# build, then test or run.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all deps test run bench bench-compare build-test build-release build-bench clean

all: build-release

deps:
	@bash scripts/install-deps

build/test/build.ninja: | deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON

build-test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && rm -rf Testing/gtest && { ctest --output-on-failure -j $(JOBS) --timeout 600 \
	  --output-junit Testing/ctest-junit.xml; rc=$$?; \
	  /usr/bin/python3 ../../scripts/slowest-tests . 15; exit $$rc; }

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target kestro

# Without KESTRO_HARNESS_PATH the app talks to our scripted fake agent, and without KESTRO_API_URL
# to our fake backend, so both are built too.
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target kestro kestro-fake-agent kestro-fake-backend
	@bash scripts/run-app build/release

build/bench/build.ninja: | deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BENCH=ON

build-bench: deps build/bench/build.ninja
	cmake --build build/bench -j $(JOBS) --target benchmarks

bench: build-bench
	@for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

# Tensor against PyTorch and NumPy on the same workloads, measured alternately in one run.
bench-compare: build-bench
	/usr/bin/python3 bench/peers.py --compare build/bench/bench

clean:
	rm -rf build
