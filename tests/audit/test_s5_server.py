"""S5: the server source synchronises at start-up and saves only on change."""
import pytest

from audit_expect import BANNER, S5_CALL, S5_SAVE, text, transcript, upto

SERVER = "web/api_server.py"
CALL = "sync_free_model_entries(self.core.config.models_library)"
GUARD = "if _upgraded:"
SAVE = "config_mgr.save()"


@pytest.mark.parametrize("source, failed", [
    (f"# {CALL}\n{GUARD}\n    {SAVE}\n", []),
    (f"{SAVE}\n" + "#\n" * 500 + f"{GUARD}\n{CALL}\n", []),
    (f"sync_free_model_entries (self.core.config.models_library)\n{GUARD}\n    {SAVE}\n", [S5_CALL]),
    (f"sync_free_model_entries(self.config.models_library)\n{GUARD}\n    {SAVE}\n", [S5_CALL]),
    (f"{CALL}\n{SAVE}\n", [S5_SAVE]),
    (f"{CALL}\nIf _upgraded:\n    {SAVE}\n", [S5_SAVE]),
    (f"{CALL}\n{GUARD}\n    config_mgr.save(force=True)\n", [S5_SAVE]),
    ("", [S5_CALL, S5_SAVE]),
], ids=["call in a comment", "save first and far away", "space before parenthesis", "other argument",
        "save without guard", "guard in other case", "save with an argument", "empty file"])
def test_server_source_checks(host, audit, source, failed):
    host.write(SERVER, source)
    run = audit()
    assert (run.error and run.error["code"]) == (1 if failed else None), run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails={n: "" for n in failed}))


@pytest.mark.parametrize("edit, error", [
    (lambda path: path.unlink(), "FileNotFoundError"),
    (lambda path: path.write_bytes(b"# \xff\xfe\n" + path.read_bytes()), "UnicodeDecodeError"),
], ids=["missing", "not UTF-8"])
def test_unreadable_server_source_ends_the_run(host, audit, edit, error):
    edit(host.path(SERVER))
    run = audit()
    assert run.error["type"] == error
    assert run.lines == upto(transcript(host.meta_keys()), BANNER[5])
