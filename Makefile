# The two commands of the README: `make demo` and `make test`. Both set up everything they need
# from nothing (Debian packages through apt-get, Python packages into $(VENV)) and do nothing
# again when nothing changed. The demo installs only what building and running the package needs
# (requirements-demo.txt); the tests and checks add their tools (requirements-dev.txt).

VENV ?= .venv
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PY := $(VENV)/bin/python
empty :=
space := $(empty) $(empty)
CPP_BUILD := build/cpp-asan
APT_PACKAGES := g++ libgtest-dev

DEMO_DEPS_STAMP := $(VENV)/.varnel-demo-deps
DEPS_STAMP := $(VENV)/.varnel-deps
INSTALL_STAMP := $(VENV)/.varnel-installed
BUILD_INPUTS := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test cpp-build cpp-test py-test tsan-build test-tsan asan-module test-asan-python \
	apt-deps deps install bench clean format format-check lint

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

$(DEMO_DEPS_STAMP): requirements-demo.txt | $(PY)
	@echo "installing the build tools and pyarrow into $(VENV)"
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-demo.txt
	touch $@

$(DEPS_STAMP): requirements-dev.txt $(DEMO_DEPS_STAMP)
	@echo "installing the test tools into $(VENV)"
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

deps: $(DEPS_STAMP)

# Built without build isolation so that the wheel build reuses build/wheel between runs, and
# verbose so that the build shows its progress (pip is silent otherwise until it ends). Our own
# builds turn warnings into errors; a plain `pip install .` elsewhere only warns.
$(INSTALL_STAMP): $(DEMO_DEPS_STAMP) $(BUILD_INPUTS)
	@echo "building varnel (Release, in build/wheel) and installing it into $(VENV)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation --no-deps \
	  -C cmake.define.VARNEL_WERROR=ON .
	touch $@

install: $(INSTALL_STAMP)

# Which tests the test targets run. Some tests time how fast a run stops (Ctrl-C, a cancel from
# another thread) and are slowed by work beside them: the pytest marker `timing` marks the Python
# ones, TIMED_GTESTS names the C++ ones. TIMING empty runs every test; TIMING=without leaves those
# out and TIMING=only runs those alone, so that CI can run the rest side by side and these on a
# machine with nothing else of its own running. PYTEST_ARGS adds arguments to every pytest run
# (CI passes -n to spread the tests over processes).
TIMING ?=
PYTEST_ARGS ?=
TIMED_GTESTS := DiffCancellation.ACancelFromAnotherThreadStopsALongRun
ifeq ($(TIMING),)
PYTEST_SELECT :=
CTEST_SELECT :=
else ifeq ($(TIMING),without)
PYTEST_SELECT := -m 'not timing'
CTEST_SELECT := -E '^($(subst $(space),|,$(strip $(TIMED_GTESTS))))$$'
else ifeq ($(TIMING),only)
PYTEST_SELECT := -m timing
CTEST_SELECT := -R '^($(subst $(space),|,$(strip $(TIMED_GTESTS))))$$'
else
$(error TIMING is empty, without or only, not $(TIMING))
endif
PYTEST = $(PY) -m pytest -q $(PYTEST_SELECT) $(PYTEST_ARGS)

# The sanitizer build holds the unit tests, the binding's tests and the module that
# test-asan-python imports; the binding is compiled once for the last two.
CPP_CONFIGURE = -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVARNEL_BUILD_TESTS=ON -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE=$(abspath $(PY))
cpp-build: $(DEPS_STAMP)
	@[ -f $(CPP_BUILD)/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B $(CPP_BUILD) $(CPP_CONFIGURE)
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)

cpp-test: cpp-build
	cd $(CPP_BUILD) && $(abspath $(VENV)/bin/ctest) --output-on-failure -j $(JOBS) $(CTEST_SELECT)

# ThreadSanitizer over the tests of the multi-threaded code, in its own build directory; run by
# hand and in CI next to `make test`, not inside it. TSAN_SUITES names the C++ suites of threaded
# code (a suite runs when its name starts with one of them), TSAN_BINDING_SUITES the binding's;
# only the test files that hold them are built. TSAN_PY_TESTS selects the Python tests of the diff
# worker (the memory-counting tests of that file would take too long under it) and TSAN_PY_FILES
# adds whole files (the table intake's held and spooled slices), run against a ThreadSanitizer
# build of the module with the runtime preloaded. Arrow's allocator is not instrumented: the tests
# use the system allocator, which the sanitizer sees, so that memory handed from thread to thread
# is tracked. tools/tsan.supp holds the few reports that come from Arrow's own uninstrumented
# atomics.
TSAN_BUILD := build/cpp-tsan
TSAN_SUITES ?= BoundedPairing BoundedQueue SliceValidation DiffCancellation Pool ParallelHashing \
  KeyIndex RightFuse ClassifyIndexed ParallelDiff OrderedPass LeftReread PartitionedCells \
  SpoolPieceReads HeldBudget InputIntake
TSAN_BINDING_SUITES ?= Worker
TSAN_PY_TESTS ?= worker_and_inline or named_worker or concurrent_callers or two_threads or spawn_failure
TSAN_PY_FILES ?= tests/python/test_table_budget.py
gtest_filter = $(subst $(space),:,$(addsuffix *,$(strip $(1))))
TSAN_TEST_FILES = $(shell grep -rlP 'TEST\w*\x28(?:$(subst $(space),|,$(strip $(TSAN_SUITES) \
  $(TSAN_BINDING_SUITES))))\w*,' tests/cpp | sort)
TSAN_OPTIONS_RUN := ARROW_DEFAULT_MEMORY_POOL=system \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tools/tsan.supp)"
tsan-build: apt-deps $(DEPS_STAMP)
	$(VENV)/bin/cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_MODULE=ON -DVARNEL_TSAN=ON \
	  -DVARNEL_TEST_FILES="$(subst $(space),;,$(TSAN_TEST_FILES))" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null
	$(VENV)/bin/cmake --build $(TSAN_BUILD) -j $(JOBS) \
	  --target varnel_unit_tests varnel_binding_tests varnel

# The gtest filter of a run of the suites $(1) under TIMING: empty when TIMING=only leaves none of
# their tests. With TIMING=only a pytest run may select no test (its exit status 5).
timed_in = $(strip $(foreach t,$(TIMED_GTESTS),$(if $(filter $(addsuffix %,$(1)),$(t)),$(t))))
suites_filter = $(if $(filter only,$(TIMING)),$(subst $(space),:,$(call timed_in,$(1))),$(call \
  gtest_filter,$(1))$(if $(filter without,$(TIMING)),-$(subst $(space),:,$(strip $(TIMED_GTESTS)))))
NONE_SELECTED_OK = status=$$?; [ $$status -eq 5 ] && [ '$(TIMING)' = only ] || exit $$status
TSAN_PYTEST = $(TSAN_OPTIONS_RUN) LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
  LD_LIBRARY_PATH="$$($(PY) -c 'import pyarrow; print(pyarrow.get_library_dirs()[0])')" \
  PYTHONPATH=$(abspath $(TSAN_BUILD)) $(PYTEST)
test-tsan: tsan-build
	$(if $(call suites_filter,$(TSAN_SUITES)),$(TSAN_OPTIONS_RUN) $(TSAN_BUILD)/varnel_unit_tests \
	  --gtest_filter='$(call suites_filter,$(TSAN_SUITES))')
	$(if $(call suites_filter,$(TSAN_BINDING_SUITES)),$(TSAN_OPTIONS_RUN) \
	  $(TSAN_BUILD)/varnel_binding_tests --gtest_filter='$(call suites_filter,$(TSAN_BINDING_SUITES))')
	$(TSAN_PYTEST) tests/python/test_depth_and_threads.py -k '$(TSAN_PY_TESTS)'; $(NONE_SELECTED_OK)
	$(TSAN_PYTEST) $(TSAN_PY_FILES); $(NONE_SELECTED_OK)

py-test: $(INSTALL_STAMP) $(DEPS_STAMP)
	$(PYTEST) tests/python

# The Python tests against an AddressSanitizer and UBSan build of the extension, made in the unit
# tests' build directory from the engine libraries built there, imported ahead of the installed
# module and run by the venv's interpreter with the sanitizer runtime preloaded. Leak detection is
# off: the interpreter keeps memory until it exits, and the tests watch the module's own memory.
asan-module: apt-deps $(DEPS_STAMP)
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) $(CPP_CONFIGURE) > /dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS) --target varnel

test-asan-python: asan-module
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
	  LD_LIBRARY_PATH="$$($(PY) -c 'import pyarrow; print(pyarrow.get_library_dirs()[0])')" \
	  PYTHONPATH=$(abspath $(CPP_BUILD)) $(PYTEST) tests/python

# Builds the C++ benchmarks (Release, in build/bench) and runs none of them: every benchmark is run
# by hand, never as part of the tests, with the command docs/performance.md gives.
bench: $(DEPS_STAMP)
	@[ -f build/bench/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B build/bench -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release \
	  -DVARNEL_BUILD_BENCH=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/bench -j $(JOBS)

# The generated Unicode table is left as its generator writes it. New files count once they are
# added to git.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' | grep -v '^src/telva_base/unicode_category_table\.cpp$$')

format: $(DEPS_STAMP)
	$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: $(DEPS_STAMP)
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES)

# clang-tidy (pinned in requirements-dev.txt) with the checks of .clang-tidy over every source file
# under src/. It reads the compile commands of a configure-only Release build in build/lint, so
# debug-only checks are compiled out as in the module users load. Any finding fails, and so does a
# cycle in the include drawings of src/ (tools/include_graph.py: folders, headers and modules).
LINT_BUILD := build/lint
LINT_FILES = $(shell git ls-files 'src/*.cpp' | grep -v '^src/telva_base/unicode_category_table\.cpp$$')
lint: apt-deps $(DEPS_STAMP)
	@$(PY) tools/include_graph.py --modules
	@mkdir -p $(LINT_BUILD)
	@$(VENV)/bin/cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_MODULE=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  > $(LINT_BUILD)/configure.log 2>&1 || (cat $(LINT_BUILD)/configure.log; false)
	@printf '%s\n' $(LINT_FILES) | xargs -P $(JOBS) -n 1 $(VENV)/bin/clang-tidy -p $(LINT_BUILD) \
	  --quiet --extra-arg=-Wno-deprecated-declarations > $(LINT_BUILD)/findings.txt 2>&1; \
	status=$$?; grep -v "warnings generated" $(LINT_BUILD)/findings.txt; exit $$status

clean:
	rm -rf build $(INSTALL_STAMP)
