"""S2: the two-way synchronisation of stored free-model entries."""
import pytest

from audit_expect import (BANNER, S2_HY3_TEXT, S2_IDEM, S2_NEMO, S2_OTHER, S2_SYNCED, text,
                          transcript, upto)

HUB = "core/free_model_hub.py"


def change_sync(host, body):
    """Puts `body` in place of the host's sync; it sets `changed`, may call
    the real one as `_sync`, and sees `first` (the first call)."""
    host.wrap(HUB, """
        from types import SimpleNamespace as _NS
        CALLS = []
        _sync = sync_free_model_entries
        def sync_free_model_entries(*args, **kwargs):
            library = args[0]
            CALLS.append([len(args), kwargs, id(library),
                          [list(vars(e).items()) for e in library],
                          len({id(e.input_modes) for e in library}),
                          [e.reasoning is False for e in library]])
            first = len(CALLS) == 1
        """, body, "changed")


HY3, NEMO = "free_hy3-free", "free_nemotron-3-ultra-free"

# Each case: the stand-in's body, and the failed checks with their details.
FAILURES = {
    "ids as a tuple": ("changed = tuple(_sync(library))", {S2_IDEM: "()"}),
    "ids as a set": ("changed = set(_sync(library))", {S2_IDEM: "set()"}),
    "reasoning 1, not True": (
        "changed = _sync(library)\nif first: library[1].reasoning = 1",
        # The real sync then puts True back on the second call and says so.
        {S2_NEMO: "", S2_IDEM: f"[{NEMO!r}]"}),
    "hy3 modes a tuple": (
        'changed = _sync(library)\nif first: library[0].input_modes = ("text",)',
        {S2_HY3_TEXT: "", S2_IDEM: f"[{HY3!r}]"}),
    "paid entry changed": (
        'changed = _sync(library)\nlibrary[2].input_modes.append("image")', {S2_OTHER: ""}),
    "hy3 not reported": (
        f"changed = [i for i in _sync(library) if i != {HY3!r}]", {S2_SYNCED: f"[{NEMO!r}]"}),
    "reports every time": (
        '_sync(library)\nchanged = [e.id for e in library if e.provider == "opencode-free"]',
        {S2_IDEM: f"[{HY3!r}, {NEMO!r}]"}),
    # All five checks are made whatever the earlier ones gave.
    "changes nothing": ("changed = []", {S2_SYNCED: "[]", S2_HY3_TEXT: "", S2_NEMO: ""}),
    # Positions are read at check time, so new entry objects count as well.
    "replaces the entries": (
        "fresh = [_NS(**vars(e)) for e in library]\nchanged = _sync(fresh)\nlibrary[:] = fresh", {}),
}


@pytest.mark.parametrize("case", FAILURES)
def test_sync_checks(host, audit, case):
    body, fails = FAILURES[case]
    change_sync(host, body)
    run = audit()
    assert (run.error and run.error["code"]) == (1 if fails else None), run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails=fails))


def test_sync_gets_the_fixture_library_twice(host, audit):
    change_sync(host, "changed = _sync(library)")
    run = audit(post="""
        report.update(calls=sys.modules["core.free_model_hub"].CALLS, lib=id(m.lib))
        """)
    assert run.error is None, run.stderr
    first, second = run.report["calls"]
    assert first[:3] == second[:3] == [1, {}, run.report["lib"]]
    assert first[3] == [
        [["id", HY3], ["provider", "opencode-free"], ["input_modes", ["text", "image"]],
         ["reasoning", False]],
        [["id", NEMO], ["provider", "opencode-free"], ["input_modes", ["text"]], ["reasoning", False]],
        [["id", "gpt-4o"], ["provider", "openai"], ["input_modes", ["text"]], ["reasoning", False]],
    ]
    assert first[4:] == [3, [True, True, True]]  # own lists, the False object itself


@pytest.mark.parametrize("body, error, last", [
    ('raise RuntimeError("sync broke")', "RuntimeError", BANNER[2]),
    ("changed = None", "TypeError", BANNER[2]),
    # Step 6 looks the entry up by position and reads its attribute.
    ("changed = _sync(library)\nlibrary[0] = object()", "AttributeError", f"  PASS  {S2_SYNCED}"),
], ids=["sync raises", "no containment", "entry without input_modes"])
def test_exception_ends_the_run_without_summary(host, audit, body, error, last):
    change_sync(host, body)
    run = audit()
    assert run.error["type"] == error
    assert run.lines == upto(transcript(host.meta_keys()), last)
