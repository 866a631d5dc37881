# Set-up, build and tests from a fresh clone.
#   make test           provision CPython 3.14, configure, build, run the whole suite
#   make audit          build with the defaults and run the acceptance run
#   make windows-check  cross-build both modules for Windows x64 and check them
#                       under wine (mingw-w64 and wine64 needed; it names them)
#   make -s print-python
#   make wheel          build dist/<name>-<version>-cp314-cp314-<platform>.whl offline
# BUILD=dir picks the build tree (default build/); PYTHON=/path/to/python3.14
# uses that interpreter instead of a provisioned one.

BUILD ?= build
TOOLCHAIN ?= .toolchain
export PYTHON

# The interpreter path, provisioned on first use (progress goes to stderr).
PY = $(eval PY := $(shell tools/provision-python.sh $(TOOLCHAIN)))$(PY)
PYTEST_SITE := $(abspath $(TOOLCHAIN))/pytest-site
# The packaging tools, mypy and a pip wheel, unpacked beside pytest.
TOOLS_SITE := $(abspath $(TOOLCHAIN))/tools-site
TOOL_WHEELS := $(abspath $(TOOLCHAIN))/wheels
DIST ?= dist

.PHONY: all build configure test audit wheel windows-check print-python provision clean

all: build

provision:
	@tools/provision-python.sh $(TOOLCHAIN) >/dev/null

print-python:
	@tools/provision-python.sh $(TOOLCHAIN) 2>/dev/null || tools/provision-python.sh $(TOOLCHAIN)

$(BUILD)/build.ninja: CMakeLists.txt
	@py="$(PY)"; [ -n "$$py" ] || { echo "error: no CPython 3.14 interpreter (see the messages above)" >&2; exit 1; }; \
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE="$$py"

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD)

test: build
	cd $(CURDIR) && BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(PYTEST_SITE):$(TOOLS_SITE) \
	  TOOL_WHEELS=$(TOOL_WHEELS) \
	  "$(PY)" -m pytest -q tests sample_host/tests

audit: build
	@command -v node >/dev/null || { echo "error: the acceptance run needs Node.js ('node' on PATH); on Debian: apt-get install nodejs" >&2; exit 1; }
	"$(PY)" -c "import sys; sys.path.insert(0, '$(abspath $(BUILD))/python'); import scripts.uplink_audit"

# The wheel holds the acceptance run only when both of its host paths are
# given: make wheel UPLINK_AUDIT_BASE=/srv/agent UPLINK_AUDIT_REGRESSION_SCRIPT=/srv/...
WHEEL_DEFINES = $(foreach v,UPLINK_AUDIT_BASE UPLINK_AUDIT_REGRESSION_SCRIPT UPLINK_AUDIT_GATEWAY_HOST,\
  $(if $($(v)),"-Ccmake.define.$(v)=$($(v))"))

wheel:
	@py="$(PY)"; [ -n "$$py" ] || { echo "error: no CPython 3.14 interpreter (see the messages above)" >&2; exit 1; }; \
	PYTHONPATH=$(TOOLS_SITE) "$$py" -m build --wheel --no-isolation --outdir $(DIST) $(WHEEL_DEFINES) .

# Its own build tree (BUILD/windows), apart from the Linux one.
windows-check:
	@py="$(PY)"; [ -n "$$py" ] || { echo "error: no CPython 3.14 interpreter (see the messages above)" >&2; exit 1; }; \
	"$$py" tools/windows-check.py --build $(abspath $(BUILD))/windows

clean:
	rm -rf $(BUILD)
