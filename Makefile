# Set-up, build and tests from a fresh clone; `make help` lists what is here.
# Each "## name: text" line is a line of `make help`: keep one above every
# target and variable that users call or set.

## PYVER: the CPython release to provision, build and test with: 3.14 or 3.15 (default: PYTHON's release when PYTHON is given, else 3.14)
## PYSUITE: the Debian suite the provisioned interpreters come from: testing (the default) or unstable (newer patch releases; give it a TOOLCHAIN of its own)
## PYTHON: a CPython of release PYVER with headers to build with, instead of a provisioned one
export PYTHON
ifeq ($(strip $(PYVER)),)
  PYVER := $(or $(filter 3.14 3.15,$(if $(PYTHON),$(shell echo 'import sys; print("%d.%d" % sys.version_info[:2])' | "$(PYTHON)" - 2>/dev/null))),3.14)
endif
export PYVER
# Each release has build trees of its own (3.14's keep their names).
VER_SUFFIX = $(if $(filter 3.14,$(PYVER)),,-$(PYVER))
## BUILD: build tree to use (default build/, build-3.15/ for 3.15)
BUILD ?= build$(VER_SUFFIX)
## CMAKE_ARGS: extra settings for CMake's configure step, e.g. '-DUPLINK_AUDIT_BASE=/srv/agent'
CMAKE_ARGS ?=
## TOOLCHAIN: folder of the provisioned interpreter, pytest and tools (default .toolchain/)
TOOLCHAIN ?= .toolchain
## SANITIZE_BUILD: build tree of make sanitize (default build-sanitize/, build-sanitize-3.15/ for 3.15)
SANITIZE_BUILD ?= build-sanitize$(VER_SUFFIX)
## DEBUG_BUILD: build tree of make test-debug (default build-debug/, build-debug-3.15/ for 3.15)
DEBUG_BUILD ?= build-debug$(VER_SUFFIX)
## FUZZ_BUILD: build tree of make fuzz, with its growing corpus and findings (default build-fuzz/, build-fuzz-3.15/ for 3.15)
FUZZ_BUILD ?= build-fuzz$(VER_SUFFIX)
## FUZZ_SECONDS: how long make fuzz runs each of its two harnesses, the reader's and the writer's (default 60)
FUZZ_SECONDS ?= 60
## FUZZ_REPLAY: a finding of make fuzz (build-fuzz/findings/...) to run again, alone
export FUZZ_REPLAY

# What $(shell ...) runs is given PYTHON and PYVER itself: make 4.3 passes
# a variable set on its command line to recipes only.
PROVISION_ENV = PYTHON='$(PYTHON)' PYVER='$(PYVER)' PYSUITE='$(PYSUITE)'
# The interpreter path, provisioned on first use (progress goes to stderr).
# make stops where it is first needed when there is none.
PY = $(eval PY := $(or $(shell $(PROVISION_ENV) tools/provision-python.sh $(TOOLCHAIN)),$(error no CPython $(PYVER) interpreter for the build: see the provisioning message above)))$(PY)
# The release's own part of TOOLCHAIN (see tools/provision-python.sh).
VER_TOOLCHAIN := $(abspath $(TOOLCHAIN))$(if $(filter 3.14,$(PYVER)),,/cpython-$(PYVER))
PYTEST_SITE := $(VER_TOOLCHAIN)/pytest-site
# The packaging tools, mypy and a pip wheel, unpacked beside pytest.
TOOLS_SITE := $(VER_TOOLCHAIN)/tools-site
TOOL_WHEELS := $(VER_TOOLCHAIN)/wheels
## HOST: the host application's root for make install-into and make uninstall-from (a relative one is taken from here and made absolute)
## REGRESSION_SCRIPT: the host's context regression script for make install-into (default: scripts/verify_context_mechanism.py beside HOST)
REGRESSION_SCRIPT ?=
## REPLACE: REPLACE=1 lets make install-into replace files at its places in HOST that it did not put there or that changed since
REPLACE ?=
## HOST_BUILDS: where make install-into keeps one build tree per host (default BUILD/hosts/)
HOST_BUILDS ?= $(BUILD)/hosts
## DIST: where make wheel and make stubs-wheel put their wheels (default dist/)
DIST ?= dist
## UPLINK_AUDIT_BASE: for make wheel and make windows-wheel, the host root compiled into the acceptance run
## UPLINK_AUDIT_REGRESSION_SCRIPT: for make wheel and make windows-wheel, the regression script compiled into it
## UPLINK_AUDIT_GATEWAY_HOST: for make wheel and make windows-wheel, the host of the fixture's gateway URL
## DIGESTS_WRITE: for make digests, 1 to record the digests printed as this interpreter's
## BENCH_PAIRS: for make bench, the number of timed pairs per row (default 9)

# What the build tree was configured from: the interpreter and CMAKE_ARGS. The
# file is rewritten only when they change, and so only a change reconfigures.
CONFIGURED := $(BUILD)/make-configured.txt

# The acceptance run and the suite start node; say so before anything is built.
NODE_GOALS := test audit sanitize
NODE_GOALS += test-debug
ifneq ($(filter $(NODE_GOALS),$(MAKECMDGOALS)),)
  ifeq ($(shell command -v node),)
    $(error $(filter $(NODE_GOALS),$(MAKECMDGOALS)) needs Node.js ('node' on PATH), which is not found; on Debian: apt-get install nodejs)
  endif
endif

.PHONY: all help build configure test audit sanitize digests bench wheel stubs-wheel windows-wheel windows-check install-into uninstall-from clean-hosts print-python provision provision-pyright provision-pyright-first clean FORCE

## all: the same as build (the default)
all: build

## help: list the targets and variables
help:
	@awk 'BEGIN { print "Targets (make TARGET):" } \
	  /^## [a-z-]+:/ { sub(/^## /, ""); n = index($$0, ":"); printf "  %-15s %s\n", substr($$0, 1, n - 1), substr($$0, n + 2) } \
	  /^## [A-Z_]+:/ { sub(/^## /, ""); n = index($$0, ":"); v[++nv] = sprintf("  %-15s %s", substr($$0, 1, n - 1), substr($$0, n + 2)) } \
	  END { print "Variables (make TARGET VAR=value, or in the environment):"; for (i = 1; i <= nv; i++) print v[i] }' $(firstword $(MAKEFILE_LIST))

## provision: provide CPython PYVER with headers, pytest and the packaging tools (into TOOLCHAIN when needed)
provision:
	@tools/provision-python.sh $(TOOLCHAIN) >/dev/null

## print-python: print the interpreter the build uses (make -s print-python)
print-python:
	@tools/provision-python.sh $(TOOLCHAIN) 2>/dev/null || tools/provision-python.sh $(TOOLCHAIN)

$(CONFIGURED): FORCE | $(BUILD)/.
	$(file >$@.new,$(PY))$(file >>$@.new,$(CMAKE_ARGS))
	@if cmp -s $@.new $@; then rm -f $@.new; else mv -f $@.new $@; fi

$(BUILD)/.:
	@mkdir -p $@

FORCE:

$(BUILD)/build.ninja: CMakeLists.txt $(CONFIGURED)
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE="$(PY)" $(CMAKE_ARGS)
	@touch $@

## configure: configure the build tree (again when PYTHON or CMAKE_ARGS changed)
configure: $(BUILD)/build.ninja

## build: configure when needed, then build both modules (needs cmake, ninja and a C++20 compiler)
build: configure
	cmake --build $(BUILD)

## test: build, then run the whole suite (needs node, and npm the first time; two to three minutes)
test: build
	cd $(CURDIR) && BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(PYTEST_SITE):$(TOOLS_SITE) \
	  TOOL_WHEELS=$(TOOL_WHEELS) \
	  "$(PY)" -m pytest -q tests sample_host/tests

# pyright for the suite's stub checks, from the npm registry into TOOLCHAIN
# the first time make test runs; after the build, so that its checks come first.
export PYRIGHT := $(abspath $(TOOLCHAIN))/pyright/node_modules/.bin/pyright
test: provision-pyright
provision-pyright: build
	@tools/provision-python.sh $(TOOLCHAIN) --pyright >/dev/null
# make test-debug runs the stub checks too, with an interpreter of its own.
test-debug: provision-pyright-first
provision-pyright-first:
	@tools/provision-python.sh $(TOOLCHAIN) --pyright >/dev/null

## audit: build, then run the acceptance run against the configured host (needs node)
audit: build
	"$(PY)" -c "import sys; sys.path.insert(0, '$(abspath $(BUILD))/python'); import scripts.uplink_audit"

## sanitize: both modules with ASan and UBSan in SANITIZE_BUILD, the whole suite but tests/packaging under them (needs node; about six minutes)
sanitize:
	TOOL_WHEELS=$(TOOL_WHEELS) tools/sanitize.sh "$(PY)" $(SANITIZE_BUILD) $(PYTEST_SITE):$(TOOLS_SITE)

## install-into: build, build the acceptance run for HOST and REGRESSION_SCRIPT in HOST_BUILDS, copy both modules with their stubs and a manifest into HOST/communication/ and HOST/scripts/ (a file there it did not copy, or that changed, stops it: REPLACE=1)
install-into: build
	@"$(PY)" tools/install-into.py --build $(abspath $(BUILD)) --host-builds $(abspath $(HOST_BUILDS)) \
	  --host "$(HOST)" --regression-script "$(REGRESSION_SCRIPT)" --cmake-args '$(CMAKE_ARGS)' \
	  $(if $(filter 1,$(REPLACE)),--replace)

## uninstall-from: remove from HOST exactly the files that make install-into's manifest there lists (a changed one is kept, still listed, and make fails)
uninstall-from:
	@"$(PY)" tools/install-into.py --uninstall --host "$(HOST)"

# The wheel holds the acceptance run only when both of its host paths are
# given: make wheel UPLINK_AUDIT_BASE=/srv/agent UPLINK_AUDIT_REGRESSION_SCRIPT=/srv/...
WHEEL_DEFINES = $(foreach v,UPLINK_AUDIT_BASE UPLINK_AUDIT_REGRESSION_SCRIPT UPLINK_AUDIT_GATEWAY_HOST,\
  $(if $($(v)),"-Ccmake.define.$(v)=$($(v))"))

# Its build tree is kept, so that a wheel of unchanged sources compiles
# nothing again: one tree for each set of host paths given, since a tree's
# cache keeps those it was given and would count them as given next time.
WHEEL_GIVEN = $(strip $(foreach v,UPLINK_AUDIT_BASE UPLINK_AUDIT_REGRESSION_SCRIPT,$(if $($(v)),$(v))))
WHEEL_TREE = $(abspath $(BUILD))/wheel-$(if $(WHEEL_GIVEN),$(if $(word 2,$(WHEEL_GIVEN)),audit,$(WHEEL_GIVEN)),plain)

## wheel: build a wheel into DIST, reusing its tree in BUILD (with UPLINK_AUDIT_BASE=... and UPLINK_AUDIT_REGRESSION_SCRIPT=... it holds the acceptance run)
wheel:
	@PYTHONPATH=$(TOOLS_SITE) "$(PY)" -m build --wheel --no-isolation --outdir $(DIST) \
	  "-Cbuild-dir=$(WHEEL_TREE)" $(WHEEL_DEFINES) .

## stubs-wheel: build into DIST the stub-only wheel, types for a host whose own packages hold the modules
stubs-wheel:
	@"$(PY)" tools/packaging/stubs_wheel.py --outdir $(DIST)

# The Windows cross toolchain (mingw-w64 for the UCRT), provisioned into
# TOOLCHAIN the first time a Windows target needs it.
MINGW_UCRT = $(eval MINGW_UCRT := $(or $(shell tools/provision-python.sh $(TOOLCHAIN) --mingw-ucrt),$(error no mingw-w64 UCRT toolchain for the Windows build: see the provisioning message above)))$(MINGW_UCRT)

## windows-wheel: the Windows x64 wheel into DIST, cross-built (with UPLINK_AUDIT_BASE=C:/... and UPLINK_AUDIT_REGRESSION_SCRIPT=C:/... it holds the acceptance run; needs network the first time)
windows-wheel:
	@PYTHONPATH=$(TOOLS_SITE) "$(PY)" tools/windows-check.py --mingw-root "$(MINGW_UCRT)" \
	  --build $(abspath $(BUILD))/windows --wheel-only --dist $(abspath $(DIST)) $(WHEEL_DEFINES)

## windows-check: cross-build the Windows x64 wheels (in BUILD/windows), check their files and tables, load the modules under wine (needs wine64 and binutils)
windows-check:
	@PYTHONPATH=$(TOOLS_SITE) "$(PY)" tools/windows-check.py --mingw-root "$(MINGW_UCRT)" \
	  --build $(abspath $(BUILD))/windows

## clean: remove the build trees BUILD (with its wheel trees), HOST_BUILDS, SANITIZE_BUILD, DEBUG_BUILD and FUZZ_BUILD (the toolchain stays)
clean: clean-hosts
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(DEBUG_BUILD) $(FUZZ_BUILD)

## clean-hosts: remove the acceptance-run trees of make install-into, one per host and script tried (HOST_BUILDS); hosts keep their copies
clean-hosts:
	rm -rf $(HOST_BUILDS)

# Targets that other work adds; their recipes live with that work.
## digests: print each fast path pin's digest for the interpreter at hand and say which differ from the recorded ones (DIGESTS_WRITE=1: record them)
digests: build
	"$(PY)" tools/digests.py --build $(abspath $(BUILD)) $(if $(DIGESTS_WRITE),--write)

## bench: time the peer module against a pure-Python twin and its rewrite on orjson and msgspec, row by row (BENCH_PAIRS=n pairs per row)
# orjson and msgspec are provisioned for the bench alone; without them its
# rows against that rewrite say so and the others run.
bench: build
	"$(PY)" bench/bench.py --build $(abspath $(BUILD)) --fast-site "$$(tools/provision-python.sh $(TOOLCHAIN) --bench-site)"

# CPython's debug build, provisioned beside the release one for test-debug only.
DEBUG_PY = $(eval DEBUG_PY := $(or $(shell $(PROVISION_ENV) tools/provision-debug-python.sh $(TOOLCHAIN)),$(error no debug build of CPython $(PYVER) for make test-debug: see the provisioning message above)))$(DEBUG_PY)

.PHONY: test-debug

## test-debug: both modules against CPython's debug build in DEBUG_BUILD, the whole suite and the refleak runs under it (needs node, and npm the first time)
test-debug:
	TOOL_WHEELS=$(TOOL_WHEELS) tools/test-debug.sh "$(DEBUG_PY)" $(DEBUG_BUILD) $(PYTEST_SITE):$(TOOLS_SITE)

.PHONY: fuzz

## fuzz: the native JSON reader and writer fuzzed against json (libFuzzer, ASan, UBSan; needs clang), FUZZ_SECONDS each
fuzz:
	tools/fuzz.sh "$(PY)" $(FUZZ_BUILD) $(FUZZ_SECONDS)
