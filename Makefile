# make test | make demo | make bench | make sanitize
PYTHON    ?= python3
BUILD     ?= build
JOBS      ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
	-DPython3_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: all deps configure build test demo bench sanitize clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DQUARNE_TEST_HOOKS=ON

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/py

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

bench: build
	@set -e; for b in bench/[!_]*.py; do \
	  echo "== $$b"; QUARNE_BUILD=$(CURDIR)/$(BUILD) PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) $$b; done

sanitize: deps
	cmake -S . -B $(BUILD)-sanitize $(CMAKE_ARGS) -DQUARNE_SANITIZE=ON -DQUARNE_PYTHON=OFF
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize
