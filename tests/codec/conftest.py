"""The codec probe, loaded from the build tree's test folder."""
import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# Same rule as tests/conftest.py, which cannot be imported by name from here.
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()

PROBE_NAME = "_json_codec_probe"


def _load_probe():
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = BUILD / "test-python" / (PROBE_NAME + suffix)
        if path.exists():
            spec = importlib.util.spec_from_file_location(PROBE_NAME, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    pytest.fail(f"{PROBE_NAME} is not built in {BUILD / 'test-python'}")


@pytest.fixture(scope="session")
def probe():
    if PROBE_NAME not in sys.modules:
        sys.modules[PROBE_NAME] = _load_probe()
    return sys.modules[PROBE_NAME]


@pytest.fixture
def int_digits_limit():
    """Sets sys.set_int_max_str_digits for one test and restores it."""
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)
