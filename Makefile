# Set-up, build and tests from a fresh clone.
#   make test           provision CPython 3.14, configure, build, run the whole suite
#   make audit          build with the defaults and run the acceptance run
#   make -s print-python
# BUILD=dir picks the build tree (default build/); PYTHON=/path/to/python3.14
# uses that interpreter instead of a provisioned one.

BUILD ?= build
TOOLCHAIN ?= .toolchain
export PYTHON

# The interpreter path, provisioned on first use (progress goes to stderr).
PY = $(eval PY := $(shell tools/provision-python.sh $(TOOLCHAIN)))$(PY)
PYTEST_SITE := $(abspath $(TOOLCHAIN))/pytest-site

.PHONY: all build configure test audit print-python provision clean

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
	cd $(CURDIR) && BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(PYTEST_SITE) \
	  "$(PY)" -m pytest -q tests sample_host/tests

audit: build
	@command -v node >/dev/null || { echo "error: the acceptance run needs Node.js ('node' on PATH); on Debian: apt-get install nodejs" >&2; exit 1; }
	"$(PY)" -c "import sys; sys.path.insert(0, '$(abspath $(BUILD))/python'); import scripts.uplink_audit"

clean:
	rm -rf $(BUILD)
