"""The codec probe (tests/codec/json_codec_probe.cpp), loaded once from the
build tree's test folder; also for tests/fuzz, which replays its harness's
checks through it."""
import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# Same rule as tests/conftest.py, which cannot be imported by name from here.
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()

NAME = "_json_codec_probe"


def load():
    """The probe module, or None where it is not built."""
    if NAME in sys.modules:
        return sys.modules[NAME]
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = BUILD / "test-python" / (NAME + suffix)
        if path.exists():
            spec = importlib.util.spec_from_file_location(NAME, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            sys.modules[NAME] = module
            return module
    return None


def required():
    """The probe module; the test fails where it is not built."""
    import pytest
    module = load()
    if module is None:
        pytest.fail(f"{NAME} is not built in {BUILD / 'test-python'}")
    return module
