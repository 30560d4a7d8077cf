# Makefile - the front door: make, make check, make demo, make clean
BUILD       ?= build
CHECK_BUILD ?= build-check
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE       ?= cmake

SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all check clean format source-check build-release build-check

all: build-release

build-release:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD) -j $(JOBS)

build-check:
	$(CMAKE) -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON
	$(CMAKE) --build $(CHECK_BUILD) -j $(JOBS)

check: source-check build-release build-check
	cd $(CHECK_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

source-check:
	tools/checksrc.sh

format:
	tools/checksrc.sh --fix-format

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) demo
