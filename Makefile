# The two commands a fresh machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: setup build build-asan test test-tsan run status bench fuzz-build clang-check clean

setup:
	./scripts/setup

build: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test: build-asan
	ctest --preset asan -j $(JOBS)

# The race checker: only the targets of the tsan preset (the libraries that
# run coroutines on the pool, the host's own tests and the host end to end),
# their tests under it.
test-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The main job on this machine: pairing with the tests' control plane, an Xvfb
# scene, `kesto-host run` serving an operator in headless Chromium for ten
# seconds; a report, and the last decoded frame in build/demo-last-frame.png.
# Builds only the demo and kesto-host (and what they link), not the tests.
run: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kesto-host-demo kesto-host
	./build/release/apps/demo/kesto-host-demo --out build

# Status report of the example configuration.
status: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kesto-host
	./build/release/apps/host/kesto-host --config examples/host.json status

bench: build
	./scripts/bench

# libFuzzer targets under build/fuzz/fuzz (clang 16). libstdc++ 12 hides
# std::expected from clang unless told the concepts level g++ has; Asio's
# concept-constrained tokens make Beast's TLS teardown ambiguous under clang.
fuzz-build:
	./scripts/setup --fuzz
	CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L -fsanitize=address,undefined -fsanitize=fuzzer-no-link -DBOOST_ASIO_DISABLE_CONCEPTS"
	cmake --build build/fuzz -j $(JOBS)

# What the fuzz build needs of clang, at a cost CI can carry: every product
# source read once by clang 16, syntax only.
clang-check:
	JOBS=$(JOBS) ./scripts/clang-check

clean:
	rm -rf build
