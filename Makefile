# The two set-up commands are `make run` and `make test`; see README.md.
JOBS ?= $(shell nproc)

.PHONY: all build run test deps bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	      -DQVB_TESTS=ON -DQVB_WERROR=ON -DQVB_SANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@scripts/demo-run

bench: build
	@if [ -x bench/run ]; then bench/run; else echo "no benchmarks yet"; fi

clean:
	rm -rf build
