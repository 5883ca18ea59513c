# The two commands of this project. Both install what is missing first.
#   make run   - Release build, then start Tallyhand
#   make test  - Debug build with AddressSanitizer + UBSan, then every test suite
#                (the C++ programs and the page tests, side by side under CTest)
#   make demo  - Release build, then the user's journey with two real Claude Code
#                sessions in tmux and the popup in Chromium, step by step
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Lets ccache share results between clones in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
# Files per compile batch (the top CMakeLists.txt says why). Eight keeps a rebuild after one
# edit short; a build from scratch that runs once, as CI's, is fastest with 0: each library
# and test program one source (about a quarter less CPU, and up to 6 GB for the largest).
UNITY_BATCH ?= 8
# Debug information of the sanitizer build. CI's build, read by no debugger, takes -g1:
# line tables only, which is all a sanitizer report or a hang's backtrace prints, for
# 7 to 18 % less CPU on the largest compiles.
DEBUG_INFO ?= -g

.PHONY: run test demo setup build-debug build-release

setup:
	@bash scripts/setup

build-release: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYHAND_TESTS=OFF -DTALLYHAND_BENCH=ON \
	  -DTALLYHAND_UNITY_BATCH=$(UNITY_BATCH) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

build-debug: setup
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLYHAND_SANITIZE=ON -DTALLYHAND_BENCH=OFF \
	  -DTALLYHAND_UNITY_BATCH=$(UNITY_BATCH) -DCMAKE_C_FLAGS_DEBUG=$(DEBUG_INFO) -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build-release
	@$(RELEASE_DIR)/app/tallyhand $(ARGS)

# A test that hangs is stopped at its limit with its output shown and run once
# more: a rare stall under a loaded machine must not cost the whole run, and
# one that hangs again still fails. Shortly before the limit every thread of
# the test and of what it started gets a backtrace (tests/CMakeLists.txt says
# how), printed here at the end even when the repeat passed: a rare hang may be
# the program's own deadlock.
#
# The resource `cores` counts quarters of a core; an entry takes the quarters it
# keeps busy alone (tests/CMakeLists.txt says which). Beside others an entry's
# waits overlap theirs, so there are five slots per core (JOBS): filled exactly
# to four, two cores stood a sixth idle through the run. There are jobs enough
# for every slot plus the two entries that take none.
test: build-debug
	@cd $(DEBUG_DIR) && rm -rf test-hangs && \
	  printf '{"version":{"major":1,"minor":0},"local":[{"cores":[{"id":"0","slots":%d}]}]}\n' $$(( 5 * $(JOBS) )) >cores.json && \
	  { ctest --output-on-failure -j $$(( 5 * $(JOBS) + 2 )) --resource-spec-file cores.json --repeat after-timeout:2; \
	  status=$$?; \
	  for f in test-hangs/*.txt; do [ -f "$$f" ] && { echo "===== $$f"; cat "$$f"; }; done; \
	  exit $$status; }

demo: build-release
	@TALLYHAND_BIN=$(CURDIR)/$(RELEASE_DIR)/app/tallyhand node tests/e2e/journey/demo.mjs
