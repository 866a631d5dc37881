"""S6: `node --check` on the admin page script, and the fields it names."""
import json
import subprocess
import sys

import pytest

from audit_expect import BANNER, S6_BADGE, S6_SYNTAX, S6_TIP, text, transcript, upto

PAGE = "web/ui/admin/admin-free-models.js"


def node_error(host):
    """What node itself says about the page, as the run starts it."""
    page = host.base + "/" + PAGE
    result = subprocess.run(["node", "--check", page], capture_output=True, text=True, cwd=host.base)
    assert result.returncode != 0
    return result.stderr[:200]


def test_syntax_error_fails_with_the_start_of_node_output(host, audit):
    host.replace(PAGE, "function row(model) {", "function row(model) {{")
    detail = node_error(host)
    assert len(detail) == 200  # node says more: the detail is cut
    run = audit()
    assert run.error["code"] == 1
    # The other two checks are still made.
    assert run.stdout == text(transcript(host.meta_keys(), fails={S6_SYNTAX: detail}))


@pytest.mark.parametrize("script, failed", [
    ("// image_ok input_modes visionTipOk\n", []),
    ("const image_ok = 1;\nconst visionTipOk = 2;\n", [S6_BADGE]),
    ("const input_modes = 1;\nconst visionTipOk = 2;\n", [S6_BADGE]),
    ("const image_ok = 1, input_modes = 2;\nconst visionTip = 3;\n", [S6_TIP]),
    ("const Image_ok = 1, input_modes = 2, visiontipok = 3;\n", [S6_BADGE, S6_TIP]),
], ids=["names in a comment", "no input_modes", "no image_ok", "visionTip only", "other case"])
def test_page_names_badge_and_tip_fields(host, audit, script, failed):
    host.write(PAGE, script)
    run = audit()
    assert (run.error and run.error["code"]) == (1 if failed else None), run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails={n: "" for n in failed}))


def test_node_runs_on_the_page_from_base(host, audit, fake_node, tmp_path):
    record = tmp_path / "node-call.json"
    env = fake_node(f"""
        {sys.executable} -c 'import json, os, sys; json.dump([sys.argv[1:], os.getcwd()], open("{record}", "w"))' "$@"
        echo "ExperimentalWarning: something" >&2
        exit 0
        """)
    run = audit(env=env)
    assert run.error is None, run.stdout  # warnings with status 0 pass
    assert run.stdout == text(transcript(host.meta_keys()))
    assert json.loads(record.read_text()) == [["--check", host.base + "/" + PAGE], host.base]


def test_node_status_fails_with_200_characters_of_its_errors(host, audit, fake_node):
    errors = "".join(f"error line {i:03d}\n" for i in range(40))
    env = fake_node(f"""
        echo "some output"
        printf '%s' '{errors}' >&2
        exit 3
        """)
    run = audit(env=env)
    assert run.stdout == text(transcript(host.meta_keys(), fails={S6_SYNTAX: errors[:200]}))


def test_missing_page_fails_its_check_then_ends_the_run(host, audit):
    host.path(PAGE).unlink()
    detail = node_error(host)
    run = audit()
    assert run.error["type"] == "FileNotFoundError"
    expected = transcript(host.meta_keys(), fails={S6_SYNTAX: detail})
    assert run.stdout == text(upto(expected, BANNER[6], 1))


def test_no_node_ends_the_run_after_the_banner(host, audit, tmp_path):
    empty = tmp_path / "no-programs"
    empty.mkdir()
    run = audit(env={"PATH": str(empty)})
    assert run.error["type"] == "FileNotFoundError"
    assert run.lines == upto(transcript(host.meta_keys()), BANNER[6])
