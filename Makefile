# The two commands of the README: `make demo` and `make test`. Both set up everything they need
# from nothing (Debian packages through apt-get, Python packages into $(VENV)) and do nothing
# again when nothing changed.

VENV ?= .venv
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp-asan
APT_PACKAGES := g++ libgtest-dev

DEPS_STAMP := $(VENV)/.varnel-deps
INSTALL_STAMP := $(VENV)/.varnel-installed
BUILD_INPUTS := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test cpp-test py-test test-tsan apt-deps install bench clean format format-check

demo: $(INSTALL_STAMP)
	$(PY) examples/quickstart.py

test: apt-deps cpp-test py-test

apt-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(PY):
	$(PYTHON) -m venv $(VENV)

$(DEPS_STAMP): requirements-dev.txt | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

# Built without build isolation so that the wheel build reuses build/wheel between runs.
$(INSTALL_STAMP): $(DEPS_STAMP) $(BUILD_INPUTS)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

install: $(INSTALL_STAMP)

cpp-test: $(DEPS_STAMP)
	@[ -f $(CPP_BUILD)/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVARNEL_BUILD_TESTS=ON -DVARNEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)
	cd $(CPP_BUILD) && $(abspath $(VENV)/bin/ctest) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests of the multi-threaded code, in its own build directory; run by
# hand and in CI next to `make test`, not inside it. Add the suites of new threaded code to
# TSAN_TESTS (a gtest filter). Arrow's allocator is not instrumented: the tests use the system
# allocator, which the sanitizer sees, so that memory handed from thread to thread is tracked.
# tools/tsan.supp holds the few reports that come from Arrow's own uninstrumented atomics.
TSAN_BUILD := build/cpp-tsan
TSAN_TESTS ?= Pool*:ParallelHashing*:KeyIndex*:RightFuse*:ClassifyIndexed*:ParallelDiff*:OrderedPass*:LeftReread*:PartitionedCells*
test-tsan: apt-deps $(DEPS_STAMP)
	@[ -f $(TSAN_BUILD)/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B $(TSAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVARNEL_BUILD_TESTS=ON -DVARNEL_TSAN=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(TSAN_BUILD) -j $(JOBS) --target varnel_unit_tests
	ARROW_DEFAULT_MEMORY_POOL=system TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tools/tsan.supp)" \
	  $(TSAN_BUILD)/varnel_unit_tests --gtest_filter='$(TSAN_TESTS)'

py-test: $(INSTALL_STAMP)
	$(PY) -m pytest -q tests/python

# Benchmarks are run by hand, never as part of the tests.
bench: $(DEPS_STAMP)
	@[ -f build/bench/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B build/bench -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release \
	  -DVARNEL_BUILD_BENCH=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/bench -j $(JOBS)

# The generated Unicode table is left as its generator writes it.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' | grep -v unicode_category_table)

format: $(DEPS_STAMP)
	$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: $(DEPS_STAMP)
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build $(INSTALL_STAMP)
