"""S1: the host's model metadata and entry payloads."""
import pytest

from audit_expect import (BANNER, S1_API_TYPE, S1_DEFAULT, S1_HY3, S1_MUSE, S1_NEMO, S1_PAYLOAD,
                          meta_check, sections, text, transcript, upto)

HUB = "core/free_model_hub.py"


def change_meta(host, body):
    """The host's get_model_meta, changed after the table lookup by `body`."""
    host.wrap(HUB, """
        CALLS = []
        _get_model_meta = get_model_meta
        def get_model_meta(model_id):
            CALLS.append(model_id)
            meta = _get_model_meta(model_id)
        """, body, "meta")


def change_payload(host, body):
    host.wrap(HUB, """
        _make_model_entry_payload = make_model_entry_payload
        def make_model_entry_payload(model_id):
            payload = _make_model_entry_payload(model_id)
        """, body, "payload")


def meta_detail(ns):
    return str(ns["get_model_meta"]("hy3-free"))


def payload_detail(ns):
    return str(ns["make_model_entry_payload"]("hy3-free")["input_modes"])


# Each case: how the host changes, and the failed checks with their details,
# worked out from the changed host itself (`ns`: its hub's namespace).
FAILURES = {
    "hy3 lists image": (
        lambda h: change_meta(h, 'if model_id == "hy3-free": meta["input_modes"] = ["text", "image"]'),
        # The payload takes its modes from the same metadata.
        lambda ns: {S1_HY3: meta_detail(ns), S1_PAYLOAD: payload_detail(ns)}),
    "hy3 modes a tuple": (
        lambda h: change_meta(h, 'if model_id == "hy3-free": meta["input_modes"] = ("text",)'),
        lambda ns: {S1_HY3: meta_detail(ns), S1_PAYLOAD: payload_detail(ns)}),
    "nemotron lists image": (
        lambda h: change_meta(h, 'if model_id.startswith("nemotron"): meta["input_modes"] = ["text", "image"]'),
        lambda ns: {S1_NEMO: ""}),
    "laguna lists image": (
        lambda h: change_meta(h, 'if model_id.startswith("laguna"): meta["input_modes"] = ["image"]'),
        lambda ns: {S1_NEMO: ""}),
    "default without input_modes": (
        lambda h: h.append(HUB, 'del _DEFAULT_META["input_modes"]'),
        lambda ns: {S1_DEFAULT: ""}),
    "default modes a tuple": (
        lambda h: h.append(HUB, '_DEFAULT_META["input_modes"] = ("text",)'),
        lambda ns: {S1_DEFAULT: ""}),
    "table entry without input_modes": (
        lambda h: h.append(HUB, 'del _MODEL_META["kestrel-vl-2-free"]["input_modes"]'),
        lambda ns: {meta_check("kestrel-vl-2-free"): ""}),
    "first table entry without input_modes": (
        lambda h: h.append(HUB, '_MODEL_META = {"ghost-free": {"name": "Ghost"}, **_MODEL_META}'),
        lambda ns: {meta_check("ghost-free"): ""}),
    "payload modes a tuple": (
        lambda h: change_payload(h, 'payload["input_modes"] = tuple(payload["input_modes"])'),
        lambda ns: {S1_PAYLOAD: "('text',)", S1_MUSE: ""}),
    "payload api_type other": (
        lambda h: change_payload(h, 'payload["api_type"] = "openai-responses"'),
        lambda ns: {S1_API_TYPE: ""}),
    "muse payload lists image": (
        lambda h: change_payload(h, 'if model_id.startswith("muse"): payload["input_modes"] = ["text", "image"]'),
        lambda ns: {S1_MUSE: ""}),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failed_metadata_checks(host, audit, case):
    edit, fails = FAILURES[case]
    edit(host)
    run = audit()
    assert run.error and run.error["code"] == 1, run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails=fails(host.hub())))


@pytest.mark.parametrize("meta_change, calls", [
    ("", ["hy3-free", "hy3-free", "nemotron-3-ultra-free", "laguna-s-2.1-free"]),
    # Text-only is already disproved: laguna is not asked.
    ('if model_id.startswith("nemotron"): meta["input_modes"] = ["text", "image"]',
     ["hy3-free", "hy3-free", "nemotron-3-ultra-free"]),
], ids=["sample", "nemotron lists image"])
def test_metadata_queries_in_order(host, audit, meta_change, calls):
    change_meta(host, meta_change or "pass")
    run = audit(post="""
        report["calls"] = sys.modules["core.free_model_hub"].CALLS
        """)
    made = run.report["calls"]
    assert made[:len(calls)] == calls
    assert ("laguna-s-2.1-free" in made) == ("laguna-s-2.1-free" in calls)


def test_empty_table_makes_six_checks(host, audit):
    host.append(HUB, "_MODEL_META.clear()")
    run = audit()
    # The rest of the run sees the empty table too; only S1 is of interest.
    s1 = run.lines[:run.lines.index(BANNER[2])]
    assert s1 == [BANNER[1]] + [f"  PASS  {name}" for name in sections([])[1]]
    assert len(s1) == 1 + 6


@pytest.mark.parametrize("name", ["get_model_meta", "make_model_entry_payload",
                                  "sync_free_model_entries", "_MODEL_META", "_DEFAULT_META"])
def test_missing_hub_name_ends_the_run_after_the_banner(host, audit, name):
    host.append(HUB, f"del {name}")
    run = audit()
    assert run.error["type"] == "ImportError" and name in run.error["message"]
    assert run.lines == [BANNER[1]]


def _upto_check(name):
    return lambda host: upto(transcript(host.meta_keys()), f"  PASS  {name}")


def _upto_meta(index):
    def printed(host):
        keys = host.meta_keys()
        return upto(transcript(keys), f"  PASS  {meta_check(keys[index])}")
    return printed


# Each case: the host change, the exception, and the lines printed before it.
EXCEPTIONS = {
    "hub module missing": (
        lambda h: h.path(HUB).unlink(), "ModuleNotFoundError", lambda host: [BANNER[1]]),
    "nemotron without input_modes": (
        lambda h: change_meta(h, 'if model_id.startswith("nemotron"): del meta["input_modes"]'),
        "KeyError", _upto_check(S1_HY3)),
    "nemotron modes None": (
        lambda h: change_meta(h, 'if model_id.startswith("nemotron"): meta["input_modes"] = None'),
        "TypeError", _upto_check(S1_HY3)),
    "table value without membership": (
        lambda h: h.append(HUB, '_MODEL_META["odd-free"] = 5'),
        "TypeError", _upto_meta(-2)),
    "payload without input_modes": (
        lambda h: change_payload(h, 'del payload["input_modes"]'),
        "KeyError", _upto_meta(-1)),
    "payload without api_type": (
        lambda h: change_payload(h, 'del payload["api_type"]'),
        "KeyError", _upto_check(S1_PAYLOAD)),
}


@pytest.mark.parametrize("case", EXCEPTIONS)
def test_exception_ends_the_run_without_summary(host, audit, case):
    edit, error, printed = EXCEPTIONS[case]
    edit(host)
    run = audit()
    assert run.error["type"] == error
    assert run.lines == printed(host)
