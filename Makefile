# Makefile - the front door: make, make check, make demo, make clean
BUILD       ?= build
CHECK_BUILD ?= build-check
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE       ?= cmake

SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all check clean format source-check build-release build-check
.PHONY: install package bench soak deps

all: build-release

# tools/deps.sh installs (as root) or names the Debian packages missing before CMake runs: those
# of make check when it is asked for, else those of the program and the demo. One run of it
# serves every target of a make, so all that is missing is named at once.
DEPS_FOR = $(if $(filter check build-check source-check fuzz bench soak,$(MAKECMDGOALS)),check,build)
deps:
	tools/deps.sh $(DEPS_FOR)

# The program and its station tool alone: the tests run from the sanitizer tree, so this tree
# needs no GoogleTest.
build-release: deps
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)

build-check: deps
	$(CMAKE) -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON
	$(CMAKE) --build $(CHECK_BUILD) -j $(JOBS)

check: source-check build-release build-check
	cd $(CHECK_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) fuzz/run.sh check $(FUZZ_CHECK_SECONDS)

# make fuzz: build the libFuzzer targets with clang into $(FUZZ_BUILD) and fuzz each for
# FUZZ_SECONDS; make check replays their seeds and fuzzes each for FUZZ_CHECK_SECONDS.
FUZZ_BUILD         ?= build-fuzz
FUZZ_SECONDS       ?= 60
FUZZ_CHECK_SECONDS ?= 10
.PHONY: fuzz
fuzz: deps
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) fuzz/run.sh fuzz $(FUZZ_SECONDS)

.PHONY: demo
demo: deps
	tools/demo.sh

source-check: deps
	tools/checksrc.sh

format:
	tools/checksrc.sh --fix-format

# make install PREFIX=dir: the binary to dir/bin, the manual page to dir/share/man/man1.
PREFIX ?= /usr/local
install: build-release
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# make package: a Debian package (kestrune_<version>_<arch>.deb) in $(BUILD).
package: build-release
	cd $(BUILD) && cpack -G DEB

# make bench: kestrune against a bare reader, curl and ffmpeg on 127.0.0.1; prints one table.
bench: deps
	bench/run

# make soak: an hour (SOAK_SECONDS) of random faults between a paced station and kestrune -r in
# network namespaces (root), then one table; SOAK_SEED repeats a run's schedule. Not in check.
soak: deps
	tools/soak

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) demo
	rm -rf $(FUZZ_BUILD)
