"""The codec probe, loaded from the build tree's test folder."""
import sys

import pytest

import codec_probe


@pytest.fixture(scope="session")
def probe():
    return codec_probe.required()


@pytest.fixture
def int_digits_limit():
    """Sets sys.set_int_max_str_digits for one test and restores it."""
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)
