"""S4: the keyless client built from a free-model entry, with the SDK
importable or replaced by the run's fake."""
import textwrap

import pytest

from audit_expect import (BANNER, S4_AUTH, S4_BUILT, S4_PROVIDER, text, transcript, upto)

TD = "core/tool_dispatcher.py"
LLM = "core/llm.py"

RECORDING_SDK = """
    class AsyncOpenAI:
        def __init__(self, *args, **kwargs):
            self.kwargs = kwargs
    """


def sdk_client(host, kwargs):
    """The host's _ensure_client, building the SDK client with `kwargs`."""
    host.append(LLM, f"""
        def _stand_in_ensure_client(self):
            from openai import AsyncOpenAI
            self._client = AsyncOpenAI(**{kwargs})
        LLMClient._ensure_client = _stand_in_ensure_client
        """)


def set_client(host, expression):
    host.append(LLM, f"""
        def _stand_in_ensure_client(self):
            self._client = {expression}
        LLMClient._ensure_client = _stand_in_ensure_client
        """)


def change_builder(host, body):
    host.wrap(TD, """
        CALLS = []
        _build = ToolDispatcher.__dict__["_build_vlm_client_from_entry"].__func__
        def _stand_in_build(*args, **kwargs):
            CALLS.append([len(args), kwargs, id(args[0])])
            client = _build(*args)
        """, body, "client")
    host.append(TD, "ToolDispatcher._build_vlm_client_from_entry = staticmethod(_stand_in_build)")


FAILURES = {
    "other provider": (lambda h: change_builder(h, 'client.provider = "custom"'), [S4_PROVIDER]),
    "client never built": (lambda h: set_client(h, "None"), [S4_BUILT, S4_AUTH]),
    "client without k": (lambda h: set_client(h, "object()"), [S4_AUTH]),
    "no keywords": (lambda h: sdk_client(h, {}), [S4_AUTH]),
    # A false `k` of any kind counts as no keywords, without an error.
    "k is None": (lambda h: set_client(h, "__import__('types').SimpleNamespace(k=None)"), [S4_AUTH]),
    "no default_headers": (lambda h: sdk_client(h, {"api_key": "keyless"}), [S4_AUTH]),
    "no Authorization": (lambda h: sdk_client(h, {"default_headers": {"X-Key": ""}}), [S4_AUTH]),
    "Authorization None": (lambda h: sdk_client(h, {"default_headers": {"Authorization": None}}), [S4_AUTH]),
    "Authorization set": (lambda h: sdk_client(h, {"default_headers": {"Authorization": "Bearer k"}}),
                          [S4_AUTH]),
    "empty Authorization among others": (
        lambda h: sdk_client(h, {"default_headers": {"X-Key": "1", "Authorization": ""}}), []),
}


@pytest.mark.parametrize("case", FAILURES)
def test_client_checks_with_the_fake(host, audit, case):
    edit, failed = FAILURES[case]
    edit(host)
    run = audit()
    assert (run.error and run.error["code"]) == (1 if failed else None), run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails={n: "" for n in failed}))


def test_builder_gets_the_entry_alone(host, audit):
    change_builder(host, "pass")
    run = audit(post="""
        report.update(calls=sys.modules["core.tool_dispatcher"].CALLS, entry=id(m.entry))
        """)
    assert run.error is None, run.stderr
    assert run.report["calls"] == [[1, {}, run.report["entry"]]]


def test_fake_is_in_place_before_the_client_module_is_imported(host, audit):
    # The dispatcher defers core.llm to the first client, so S4 imports it
    # first; core.llm takes AsyncOpenAI when it is imported.
    host.replace(TD, "from core.llm import LLMClient\n", textwrap.dedent("""
        def LLMClient(*args, **kwargs):
            from core.llm import LLMClient as client_class
            return client_class(*args, **kwargs)
        """))
    host.append(LLM, "from openai import AsyncOpenAI as SDK_AT_IMPORT")
    run = audit(post="""
        report["sdk"] = sys.modules["core.llm"].SDK_AT_IMPORT is m._FakeAsyncOpenAI
        """)
    assert run.error is None, run.stderr
    assert run.report["sdk"] is True
    assert run.stdout == text(transcript(host.meta_keys()))


def test_importable_sdk_is_used_and_no_fake_is_made(host, audit, openai_stub):
    site = openai_stub(RECORDING_SDK)
    run = audit(pythonpath=[site], post="""
        import openai
        report.update(
            has=m.HAS_OPENAI, same=[m.openai is openai, sys.modules["openai"] is openai],
            file=openai.__file__, client=[type(m.c._client) is openai.AsyncOpenAI, m.c._client.kwargs],
            absent=[n for n in ("_fake", "_FakeAsyncOpenAI", "_t") if hasattr(m, n)])
        """)
    assert run.error is None, run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fake_openai=False))
    rep = run.report
    assert rep["has"] is True and rep["same"] == [True, True]
    assert rep["file"].startswith(str(site))
    assert rep["client"][0] is True and rep["client"][1]["default_headers"] == {"Authorization": ""}
    assert rep["absent"] == []


def test_header_is_not_checked_with_the_real_sdk(host, audit, openai_stub):
    # The header check belongs to the fake: with the SDK present it is not made.
    sdk_client(host, {"default_headers": {"Authorization": "Bearer k"}})
    run = audit(pythonpath=[openai_stub(RECORDING_SDK)])
    assert run.error is None, run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fake_openai=False))


@pytest.mark.parametrize("sdk, outcome", [
    ('raise ModuleNotFoundError("No module named \'httpx\'")', "fake"),
    ("from .missing_part import Client", "fake"),
    ('raise RuntimeError("SDK broke at import")', "RuntimeError"),
], ids=["ModuleNotFoundError", "ImportError inside", "other error"])
def test_sdk_failing_at_import(host, audit, openai_stub, sdk, outcome):
    run = audit(pythonpath=[openai_stub(sdk)], post="""
        if m is not None:
            report.update(has=m.HAS_OPENAI, registered=sys.modules.get("openai") is m._fake,
                          bound=hasattr(m, "openai"))
        """)
    if outcome == "fake":
        # Only the ImportError family brings in the fake.
        assert run.error is None, run.stderr
        assert run.report == {"error": None, "has": False, "registered": True, "bound": False}
        assert run.stdout == text(transcript(host.meta_keys()))
    else:
        assert run.error["type"] == outcome
        assert run.lines == upto(transcript(host.meta_keys()), BANNER[4])


def rename_client_class(host):
    # The dispatcher follows the rename, so only S4's own import fails.
    host.replace(LLM, "class LLMClient", "class ChatClient")
    host.replace(TD, "LLMClient", "ChatClient")


EXCEPTIONS = {
    "no LLMClient": (rename_client_class, "ImportError", BANNER[4]),
    "no builder": (lambda h: h.append(TD, "del ToolDispatcher._build_vlm_client_from_entry"),
                   "AttributeError", BANNER[4]),
    "builder raises": (lambda h: change_builder(h, 'raise ValueError("no client")'), "ValueError", BANNER[4]),
    "client without provider": (lambda h: change_builder(h, "client = object()"), "AttributeError", BANNER[4]),
    "_ensure_client raises": (
        lambda h: h.append(LLM, 'LLMClient._ensure_client = lambda self: 1 / 0'),
        "ZeroDivisionError", f"  PASS  {S4_PROVIDER}"),
    "headers without get": (
        lambda h: sdk_client(h, {"default_headers": [("Authorization", "")]}),
        "AttributeError", f"  PASS  {S4_BUILT}"),
}


@pytest.mark.parametrize("case", EXCEPTIONS)
def test_exception_ends_the_run_without_summary(host, audit, case):
    edit, error, last = EXCEPTIONS[case]
    edit(host)
    run = audit()
    assert run.error["type"] == error
    assert run.lines == upto(transcript(host.meta_keys()), last)
