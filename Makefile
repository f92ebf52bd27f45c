# Entry points. Each target installs what is missing (scripts/install-deps)
# before it configures and builds with CMake presets (CMakePresets.json).
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test check asan tsan demo bench fuzz clang clean

all: build

deps:
	@scripts/install-deps

build/build.ninja: deps
	@cmake --preset default >/dev/null

build: deps build/build.ninja
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default $(CTEST_FLAGS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan $(CTEST_FLAGS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan $(CTEST_FLAGS)

check: asan tsan

clang: deps
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang -j $(JOBS)

demo: build
	@scripts/demo

bench: build
	@scripts/bench

fuzz: deps
	@scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz
