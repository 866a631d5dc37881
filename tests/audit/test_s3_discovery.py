"""S3: the dispatcher's resolution chain in its source, and vision entry
discovery over the three fixture libraries put in its cache."""
import urllib.parse

import pytest

from audit_expect import (BANNER, S3_BUILD, S3_HAS_ENTRY, S3_NONE, S3_ORDER, S3_PAID, S3_TEXT_FREE,
                          text, transcript, upto)

TD = "core/tool_dispatcher.py"


def stand_in_discovery(host, body="found = real"):
    """Puts a discovery in place that records what it finds in the cache,
    calls the host's own (`real`) and returns `found`; `n` counts calls."""
    host.wrap(TD, """
        import time as _time
        CALLS = []
        BOOM = RuntimeError("discovery broke")
        _discover = ToolDispatcher.__dict__["_discover_vision_entry"].__func__
        def _stand_in(cls):
            cm, loaded = cls._vision_entry_cm, cls._vision_entry_cm_loaded_at
            CALLS.append([list(vars(cm)), [list(vars(e).items()) for e in cm.models_library],
                          loaded - _time.time(), type(loaded).__name__, loaded, id(cm),
                          [id(e.input_modes) for e in cm.models_library]])
            n, lib, real = len(CALLS), cm.models_library, _discover(cls)
        """, body, "found")
    host.append(TD, "ToolDispatcher._discover_vision_entry = classmethod(_stand_in)")


def rename_builder(host):
    # The file no longer names the builder, yet the class still has it for S4.
    host.replace(TD, "_build_vlm_client_from_entry", "_build_client_for_entry")
    host.append(TD, 'setattr(ToolDispatcher, "_build_vlm_client_" "from_entry", '
                    'ToolDispatcher.__dict__["_build_client_for_entry"])')


FAILURES = {
    "entry call with something in the parentheses": (
        lambda h: h.replace(TD, "self._discover_vision_entry()", "self._discover_vision_entry( )"),
        [S3_HAS_ENTRY, S3_ORDER]),
    "model named before entry": (
        # Only first occurrences count, so the real chain's order does not help.
        lambda h: h.replace(TD, '\nimport re\n', '\n# Fallback: _discover_vision_model()\nimport re\n'),
        [S3_ORDER]),
    "no model call": (
        lambda h: h.replace(TD, "self._discover_vision_model()", "self._discover_vision_model( )"),
        [S3_ORDER]),
    "entry call at index 0": (
        lambda h: h.write(TD, "_discover_vision_entry() if False else None\n" + h.read(TD)),
        [S3_ORDER]),
    "builder not named": (rename_builder, [S3_BUILD]),
    "first enabled entry, image or not": (
        lambda h: stand_in_discovery(h, "found = next((e for e in lib if e.enabled), None)"),
        [S3_TEXT_FREE, S3_NONE]),
    "free entry preferred": (
        lambda h: stand_in_discovery(h, """
            images = [e for e in lib if e.enabled and "image" in e.input_modes]
            free = [e for e in images if e.provider == "opencode-free"]
            found = (free or images or [None])[0]
            """),
        [S3_PAID]),
    "disabled entry taken": (
        lambda h: stand_in_discovery(h, 'found = ([e for e in lib if "image" in e.input_modes] or [None])[-1]'),
        [S3_PAID]),
    "nothing ever found": (lambda h: stand_in_discovery(h, "found = None"), [S3_PAID]),
    "False for no entry": (
        lambda h: stand_in_discovery(h, "found = False if real is None else real"),
        [S3_TEXT_FREE, S3_NONE]),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failed_discovery_checks(host, audit, case):
    edit, failed = FAILURES[case]
    edit(host)
    run = audit()
    assert run.error and run.error["code"] == 1, run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails={n: "" for n in failed}))


def test_fixture_libraries_reach_discovery_through_the_cache(host, audit):
    stand_in_discovery(host)
    run = audit(post="""
        td = sys.modules["core.tool_dispatcher"]
        report.update(calls=td.CALLS, cache=[td.ToolDispatcher._vision_entry_cm,
                                             td.ToolDispatcher._vision_entry_cm_loaded_at])
        """)
    assert run.error is None, run.stderr
    calls = run.report["calls"]
    assert len(calls) == 3
    assert [c[0] for c in calls] == [["models_library"]] * 3
    # One load time, about 999 s ahead, written once for all three.
    assert all(990 < c[2] <= 999.5 and c[3] == "float" for c in calls)
    assert len({c[4] for c in calls}) == 1
    assert len({c[5] for c in calls}) == 3
    assert len({i for c in calls for i in c[6]}) == 5  # every entry its own list
    (lib1,), lib2, (lib3,) = [[dict(e) for e in c[1]] for c in calls]
    url1, url2 = lib1["base_url"], lib2[0]["base_url"]
    assert url1 != url2 and lib2[1]["base_url"] == url1
    for url in (url1, url2):
        parts = urllib.parse.urlsplit(url)
        assert parts.scheme in ("http", "https") and parts.netloc
    keys = ["id", "name", "provider", "enabled", "input_modes", "model", "base_url", "api_key",
            "api_type", "max_tokens", "context_window"]
    assert [[k for k, _ in e] for c in calls[:2] for e in c[1]] == [keys] * 4
    hy3 = {"id": "free_hy3-free", "name": "hy3", "provider": "opencode-free", "enabled": True,
           "model": "hy3-free", "base_url": url1, "api_key": "", "api_type": "openai-completions",
           "max_tokens": 8192, "context_window": 131072}
    assert lib1 == {**hy3, "input_modes": ["text"]}
    assert lib2 == [
        {"id": "qwen-vl-max", "name": "qv", "provider": "custom", "enabled": True,
         "input_modes": ["text", "image"], "model": "qwen-vl-max", "base_url": url2,
         "api_key": "qz-7", "api_type": "openai-completions", "max_tokens": 8192,
         "context_window": 131072},
        {**hy3, "input_modes": ["text", "image"]},
        {"id": "dead-vision", "name": "dv", "provider": "custom", "enabled": False,
         "input_modes": ["text", "image"], "model": "x", "base_url": "", "api_key": "",
         "api_type": "", "max_tokens": 1, "context_window": 1},
    ]
    assert calls[2][1] == [[["id", "text-only"], ["provider", "openai"], ["enabled", True],
                            ["input_modes", ["text"]]]]
    assert run.report["cache"] == [None, 0.0]


@pytest.mark.parametrize("edit, error, last", [
    (lambda h: h.append(TD, "del ToolDispatcher"), "ImportError", BANNER[3]),
    (lambda h: h.path(TD).write_bytes(b"# -*- coding: latin-1 -*-\n# caf\xe9\n" + h.path(TD).read_bytes()),
     "UnicodeDecodeError", BANNER[3]),
], ids=["no ToolDispatcher", "source not UTF-8"])
def test_exception_before_the_cache_is_touched(host, audit, edit, error, last):
    edit(host)
    run = audit()
    assert run.error["type"] == error
    assert run.lines == upto(transcript(host.meta_keys()), last)


# A failure once the cache holds a fixture must not leave it there: the
# cache is emptied and the same exception goes on.
@pytest.mark.parametrize("edit, error, last", [
    (lambda h: stand_in_discovery(h, "if n == 1: raise BOOM\nfound = real"), "RuntimeError", S3_BUILD),
    (lambda h: stand_in_discovery(h, "if n == 2: raise BOOM\nfound = real"), "RuntimeError", S3_TEXT_FREE),
    (lambda h: stand_in_discovery(h, "if n == 3: raise BOOM\nfound = real"), "RuntimeError", S3_PAID),
    (lambda h: stand_in_discovery(h, "found = object() if n == 2 else real"), "AttributeError", S3_TEXT_FREE),
    (lambda h: h.append(TD, "del ToolDispatcher._discover_vision_entry"), "AttributeError", S3_BUILD),
], ids=["first discovery raises", "second raises", "third raises", "result without id",
        "no discovery method"])
def test_failure_during_discovery_empties_the_cache(host, audit, edit, error, last):
    edit(host)
    run = audit(post="""
        td = sys.modules["core.tool_dispatcher"]
        TD = td.ToolDispatcher
        report.update(cache=[TD._vision_entry_cm, TD._vision_entry_cm_loaded_at,
                             type(TD._vision_entry_cm_loaded_at).__name__],
                      boom=err is getattr(td, "BOOM", None))
        """)
    assert run.error["type"] == error
    assert run.report["boom"] is (error == "RuntimeError")  # the host's own exception object
    assert run.report["cache"] == [None, 0.0, "float"]
    assert run.lines == upto(transcript(host.meta_keys()), f"  PASS  {last}")
