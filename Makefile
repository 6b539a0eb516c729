# make test | make demo | make bench | make sanitize | make fuzz | make differential SEEDS=A-B
PYTHON    ?= python3
BUILD     ?= build
JOBS      ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Mesa's CPU Vulkan device warns about a missing runtime folder without it.
export NODEVICE_SELECT := 1
CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
	-DPython3_EXECUTABLE="$(shell command -v $(PYTHON))"

.PHONY: all deps configure build test differential demo bench sanitize fuzz fuzz-seeds clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

# CI passes WERROR=ON (warnings become errors); the setting stays in the
# build folder's cache until WERROR=OFF is passed.
configure: deps $(BUILD)/build.ninja
ifneq ($(WERROR),)
	cmake -S . -B $(BUILD) -DQUARNE_WERROR=$(WERROR) > /dev/null
endif

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tests load the module's test copy, which adds test-only entry points;
# demo and bench load the public module.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH="$(CURDIR)/$(BUILD)/python-test" $(PYTHON) -m pytest -q tests/py

# Random pipelines on every back-end set against the CPU; `make test` runs
# a fixed range of them.
SEEDS ?= 0-999
differential: build
	PYTHONPATH="$(CURDIR)/$(BUILD)/python-test" $(PYTHON) tests/py/differential.py $(SEEDS)

# The demo needs the public module only.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target _core_parallel
	PYTHONPATH="$(CURDIR)/$(BUILD)/python" $(PYTHON) examples/demo.py

bench: configure
	cmake -S . -B $(BUILD) -DQUARNE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	@fail=0; for b in bench/[!_]*.py; do \
	  echo "== $$b"; QUARNE_BUILD="$(CURDIR)/$(BUILD)" PYTHONPATH="$(CURDIR)/$(BUILD)/python" $(PYTHON) $$b \
	    || { echo "!! $$b missed its goal or failed"; fail=1; }; done; exit $$fail

# Like CI, the run gets an empty shader cache of its own, so it pays every
# GPU shader build a new machine pays.
sanitize: deps
	cmake -S . -B $(BUILD)-sanitize $(CMAKE_ARGS) -DQUARNE_SANITIZE=ON -DQUARNE_PYTHON=OFF
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cache=$$(mktemp -d) && trap 'rm -rf "$$cache"' EXIT && cd $(BUILD)-sanitize && \
	  MESA_SHADER_CACHE_DIR="$$cache" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	  LSAN_OPTIONS="suppressions='$(CURDIR)/tests/lsan.supp'" UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Opt-in and never part of `make test`: needs clang with libFuzzer
# (clang and libclang-rt dev packages); FUZZ_CXX picks the compiler.
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= $(firstword $(foreach c,clang++-19 clang++-18 clang++-17 clang++-16 clang++,$(shell command -v $(c))))
FUZZ_FLAGS   ?= -rss_limit_mb=2048 -timeout=10
FUZZ_SEEDS_fuzz_png_decode = tests/fixtures/png tests/fixtures/fuzz
FUZZ_SEEDS_fuzz_inspect    = tests/fixtures/png tests/fixtures/webp tests/fixtures/webp/lossy tests/fixtures/fuzz \
                             tests/fixtures/jpeg tests/fixtures/gif tests/fixtures/tiff tests/fixtures/bmp tests/fixtures/ico
FUZZ_SEEDS_fuzz_inflate    = tests/fixtures/zlib tests/fixtures/fuzz
FUZZ_SEEDS_fuzz_inflate_pieces = tests/fixtures/zlib
FUZZ_SEEDS_fuzz_roundtrip  = tests/fixtures/zlib
FUZZ_SEEDS_fuzz_png_pixels = tests/fixtures/fuzz
FUZZ_SEEDS_fuzz_gif        = tests/fixtures/gif
FUZZ_SEEDS_fuzz_bmp_ico    = tests/fixtures/bmp tests/fixtures/ico
FUZZ_SEEDS_fuzz_webp_decode = tests/fixtures/webp tests/fixtures/webp/lossy tests/fixtures/fuzz
FUZZ_SEEDS_fuzz_jpeg_decode = tests/fixtures/jpeg
FUZZ_SEEDS_fuzz_webp_encode = tests/fixtures/fuzz
FUZZ_SEEDS_fuzz_sfnt_tables = tests/fixtures/fonts
FUZZ_SEEDS_fuzz_tiff       = tests/fixtures/tiff
FUZZ_SEEDS_fuzz_font_open   = tests/fixtures/fonts tests/fixtures/fnt_pfr
FUZZ_SEEDS_fuzz_glyf        = tests/fixtures/fonts
FUZZ_SEEDS_fuzz_text        = tests/fixtures/fonts
FUZZ_SEEDS_fuzz_tt_interp   = tests/fixtures/tt_interp
FUZZ_SEEDS_fuzz_colr        = tests/fixtures/colr/seeds
FUZZ_SEEDS_fuzz_cff         = tests/fixtures/fonts
FUZZ_SEEDS_fuzz_type1_text  = tests/fixtures/type1
FUZZ_SEEDS_fuzz_sbit        = tests/fixtures/fonts
FUZZ_SEEDS_fuzz_postscript_faces = tests/fixtures/type1
FUZZ_SEEDS_fuzz_fnt_pfr     = tests/fixtures/fnt_pfr
FUZZ_SEEDS_fuzz_zudfont     = tests/fixtures/zudfont
FUZZ_FLAGS_fuzz_postscript_faces = -malloc_limit_mb=256
# Opening a face must not stall on a damaged table (cmap-group-stall.ttf once took 17 s).
FUZZ_FLAGS_fuzz_font_open   = -timeout=10
# X11 bitmap fonts are not kept in the tree: a few small system ones are
# gunzipped (and turned into BDF by pcf2bdf) into the build folder as seeds.
FUZZ_X11_SEEDS = misc/decsess misc/olcursor misc/cursor misc/micro misc/clR5x6
FUZZ_SEEDS_fuzz_pcf         = $(BUILD)-fuzz/seeds/pcf
FUZZ_SEEDS_fuzz_bdf         = $(BUILD)-fuzz/seeds/bdf
FUZZ_FLAGS_fuzz_pcf         = -malloc_limit_mb=64
FUZZ_FLAGS_fuzz_bdf         = -malloc_limit_mb=64
FUZZ_FLAGS_fuzz_sbit        = -malloc_limit_mb=64
# The imaging core does not build with clang yet: harnesses of its text code
# instrument the font sources only and link the rest from the ordinary build.
FUZZ_CORE_HARNESSES = fuzz_zudfont fuzz_text
FUZZ_HARNESSES = $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp)))

fuzz-seeds:
	@mkdir -p $(BUILD)-fuzz/seeds/pcf $(BUILD)-fuzz/seeds/bdf
	@for f in $(FUZZ_X11_SEEDS); do src=/usr/share/fonts/X11/$$f.pcf.gz; n=$$(basename $$f); \
	  [ -f $$src ] || continue; gzip -dc $$src > $(BUILD)-fuzz/seeds/pcf/$$n.pcf; \
	  ! command -v pcf2bdf >/dev/null || pcf2bdf -o $(BUILD)-fuzz/seeds/bdf/$$n.bdf $(BUILD)-fuzz/seeds/pcf/$$n.pcf; done

fuzz: fuzz-seeds
	@test -n "$(FUZZ_CXX)" || { echo "make fuzz needs clang++ with libFuzzer"; exit 1; }
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
	  -DQUARNE_FUZZ=ON -DQUARNE_TESTS=OFF -DQUARNE_PYTHON=OFF
	cmake --build $(BUILD)-fuzz --target fuzz_harnesses -j $(JOBS)
	$(MAKE) build
	$(foreach h,$(FUZZ_CORE_HARNESSES), \
	  $(FUZZ_CXX) -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc -Itests/fuzz \
	    tests/fuzz/$(h).cpp src/quarne/font/*.cpp $(BUILD)/libquarne.a $(BUILD)/libkestrine.a \
	    $(BUILD)/libgastrel.a $(BUILD)/libcommon.a -ltbb -lhwy -ldl -o $(BUILD)-fuzz/fuzz/$(h) &&) true
	@status=0; $(foreach h,$(FUZZ_HARNESSES), \
	  echo "== $(h) ($(FUZZ_SECONDS) s)"; \
	  mkdir -p $(BUILD)-fuzz/corpus/$(h) $(BUILD)-fuzz/artifacts/$(h); \
	  $(BUILD)-fuzz/fuzz/$(h) $(FUZZ_FLAGS) $(FUZZ_FLAGS_$(h)) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(BUILD)-fuzz/artifacts/$(h)/ $(BUILD)-fuzz/corpus/$(h) \
	    $(wildcard $(FUZZ_SEEDS_$(h))) || status=1;) \
	exit $$status

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz
