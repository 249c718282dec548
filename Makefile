# The two set-up commands are `make run` and `make test`; see README.md.
JOBS ?= $(shell nproc)

.PHONY: all build run test deps bench clean install deb fuzz fuzz-build fuzz-long tsan format

all: build

deps:
	@scripts/install-deps

# Formats every C++ source with the repository's .clang-format; `make test` fails on a
# file this would change.
format: deps
	@scripts/check-format --fix

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	      -DQVB_TESTS=ON -DQVB_WERROR=ON -DQVB_SANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory fuzz-build
	cd build/fuzz && ctest --output-on-failure -L fuzz -j $(JOBS)

# The unit and end-to-end tests under ThreadSanitizer in build/tsan. Every program
# (tests, daemon, helpers) writes its reports below build/tsan/reports; any report
# fails the run, also when the test that caused it passed.
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVB_TESTS=ON -DQVB_TSAN=ON >/dev/null
	cmake --build build/tsan -j $(JOBS)
	rm -rf build/tsan/reports && mkdir -p build/tsan/reports
	cd build/tsan && TSAN_OPTIONS="log_path=$(CURDIR)/build/tsan/reports/race second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	    ctest --output-on-failure -j $(JOBS) --timeout 600 -L 'unit|e2e'; status=$$?; \
	    reports=$$(ls reports | wc -l); \
	    if [ $$reports -gt 0 ]; then echo "tsan: $$reports reports below build/tsan/reports:"; \
	        grep -h -A3 '^WARNING: ThreadSanitizer' reports/* | head -100; exit 1; fi; exit $$status

# The fuzz targets (fuzz/), built with clang, libFuzzer, ASan and UBSan in build/fuzz.
# `make fuzz` runs each for FUZZ_SECONDS; new inputs stay in build/fuzz/fuzz-corpus,
# findings go to build/fuzz/fuzz-corpus/findings.
FUZZ_SECONDS ?= 180
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVB_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	@failed=""; for program in build/fuzz/bin/fuzz_*; do \
	    name=$${program##*/fuzz_}; echo "== $$name ($(FUZZ_SECONDS) s)"; \
	    fuzz/run-target $$program $(FUZZ_SECONDS) build/fuzz/fuzz-corpus/$$name build/fuzz/fuzz-seeds/$$name \
	        || failed="$$failed $$name"; \
	done; if [ -n "$$failed" ]; then echo "fuzz: findings in:$$failed"; exit 1; fi

# The long runs recorded in fuzz/README.md: every target until it has run RUNS inputs or
# MAXSECONDS have passed, LANES at a time under nice; results in build/fuzz/long/results.
LANES ?= 4
RUNS ?= 10000000
MAXSECONDS ?= 7200
fuzz-long: fuzz-build
	LANES=$(LANES) RUNS=$(RUNS) MAXSECONDS=$(MAXSECONDS) \
	    fuzz/long-run build/fuzz/bin build/fuzz/fuzz-seeds build/fuzz/long

# make install [PREFIX=/usr/local] [DESTDIR=]: the layout README.md "Installing it" shows.
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX)

# make deb: build/deb/qvbserver_VERSION_ARCH.deb, made with CPack for the prefix /usr.
deb: deps
	cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build build/deb -j $(JOBS)
	cd build/deb && cpack -G DEB >/dev/null && ls -1 $(CURDIR)/build/deb/*.deb

run: build
	@scripts/demo-run

bench: build
	@if [ -x bench/run ]; then bench/run; else echo "no benchmarks yet"; fi

clean:
	rm -rf build
