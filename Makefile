# The two commands of the README:
#   make run    set up, build and run the system
#   make test   set up, build and run every test
#   make run-system   the Debian package booted in a container, as root
#   make deb          the Debian package of the release build
PRESET ?= default

.PHONY: all setup configure build test run run-system deb asan tsan clang fuzz bench lint clean

all: build

setup:
	./scripts/setup

configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

run: setup
	cmake --preset release
	cmake --build --preset release
	./scripts/run build/release

run-system: setup
	cmake --preset release
	cmake --build --preset release
	./scripts/run-system build/release

deb: setup
	cmake --preset release
	cmake --build --preset release
	deb="$$(./scripts/mkdeb build/release build)" && lintian "$$deb" && echo "$$deb"

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

clang:
	$(MAKE) test PRESET=clang

# clang-tidy over the compile commands of the $(PRESET) build, with the
# checks of .clang-tidy; findings are printed, the build is not changed.
LINT_JOBS ?= 6
lint: configure
	run-clang-tidy-14 -p build/$(PRESET) -j $(LINT_JOBS) -quiet '^$(CURDIR)/(internal|cmd|tests|fuzz)/'

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz

bench: setup
	cmake --preset release
	cmake --build --preset release
	for b in build/release/bench/bench_*; do $$b; done

clean:
	rm -rf build
