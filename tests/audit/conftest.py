"""Fixtures of the acceptance run tests (see audit_case for the plumbing)."""
import os
import textwrap

import pytest

from audit_case import TEST_PYTHON, fresh_case, run_audit


@pytest.fixture(scope="session")
def test_build():
    if not list((TEST_PYTHON / "scripts").glob("uplink_audit*")):
        pytest.fail(f"no test build of scripts.uplink_audit under {TEST_PYTHON}: run `make build`")
    return TEST_PYTHON


@pytest.fixture
def host(test_build):
    return fresh_case()


@pytest.fixture
def audit(tmp_path, test_build):
    counter = iter(range(1000))
    return lambda *a, **k: run_audit(tmp_path, *a, name=f"report-{next(counter)}", **k)


@pytest.fixture
def fake_node(tmp_path):
    """A `node` first on PATH, made of the given shell body; returns the env."""
    if os.name == "nt":
        pytest.skip("the stand-in `node` is a shell script")

    def make(body):
        bin_dir = tmp_path / "fake-bin"
        bin_dir.mkdir(exist_ok=True)
        node = bin_dir / "node"
        node.write_text("#!/bin/sh\n" + textwrap.dedent(body), encoding="utf-8")
        node.chmod(0o755)
        return {"PATH": str(bin_dir) + os.pathsep + os.environ.get("PATH", "")}
    return make


@pytest.fixture
def openai_stub(tmp_path):
    """A folder with an importable stand-in `openai` package of the given body."""
    def make(body):
        root = tmp_path / "openai-site"
        pkg = root / "openai"
        pkg.mkdir(parents=True, exist_ok=True)
        (pkg / "__init__.py").write_text(textwrap.dedent(body), encoding="utf-8")
        return root
    return make

