"""The run as a whole: its exact output, summary and exit status, what it
leaves in its namespace and in the host, the check primitive, and the
once-per-process and one-interpreter guards."""
import shutil
import sys
import urllib.parse

import pytest

from audit_case import fresh_case, run_audit
from audit_expect import BANNER, S6_TIP, sections, stderr_of_a_run, text, transcript

DOC = "v9.19.3-image 免费模型图片能力接入验证"


def test_all_pass_run_prints_every_line_and_completes(host, audit):
    run = audit()
    assert run.error is None
    assert run.stdout == text(transcript(host.meta_keys()))
    assert stderr_of_a_run(host, run.stderr) == ""


def hide_vision_tip(host):
    # Still valid script, but the tip's name is gone: one failure, no detail.
    host.replace("web/ui/admin/admin-free-models.js", "visionTipOk", "visionTipYes")


def break_server_file(host):
    (host.app / "web" / "api_server.py").unlink()


@pytest.mark.parametrize("edit, status, stderr_end", [
    (None, 0, None),
    (hide_vision_tip, 1, None),
    (break_server_file, 1, "FileNotFoundError"),
], ids=["all pass", "failed check", "exception"])
def test_exit_status_of_an_uncaught_import(host, audit, edit, status, stderr_end):
    if edit:
        edit(host)
    run = audit(catch=False)
    assert run.returncode == status
    if stderr_end is None:
        assert stderr_of_a_run(host, run.stderr) == ""  # SystemExit(1) prints no traceback
    else:
        assert run.stderr.strip().splitlines()[-1].startswith(stderr_end)
        assert "RESULT:" not in run.stdout


def test_failed_check_summary_and_print_calls(host, audit):
    hide_vision_tip(host)
    run = audit(prelude="""
        import builtins
        calls = []
        _print = builtins.print
        def print(*args, **kwargs):
            calls.append([args, kwargs])
            _print(*args, **kwargs)
        builtins.print = print
        """, post="""
        report["calls"] = [[list(a), k] for a, k in calls]
        """)
    assert run.error == {"type": "SystemExit", "message": "1", "code": 1}
    expected = transcript(host.meta_keys(), fails={S6_TIP: ""})
    assert run.stdout == text(expected)
    assert f"  FAIL  {S6_TIP}  " in run.lines  # separator kept without a detail
    # One print call per line, one argument each; the blank line has none and
    # the failed-name line two, joined by print's own space.
    calls = run.report["calls"]
    assert all(k == {} for _, k in calls)
    assert [a for a, _ in calls] == [[line] for line in expected[:-3]] + [[], [expected[-2]],
                                                                           ["  FAILED:", S6_TIP]]


def test_same_name_failing_twice_is_listed_twice(host, audit):
    # Keys 1 and "1" both read as "1": two failures under one name.
    host.append("core/free_model_hub.py", """
        _MODEL_META[1] = {"name": "one"}
        _MODEL_META["1"] = {"name": "one"}
        """)
    run = audit()
    keys = host.meta_keys()
    assert keys[-2:] == [1, "1"]
    expected = transcript(keys, fails={"meta[1] 有 input_modes": ""})
    assert expected[-2:] == ["  FAILED: meta[1] 有 input_modes"] * 2
    assert expected[-3].endswith(" 2 fail")
    assert run.stdout == text(expected)
    assert run.error["code"] == 1


def test_missing_base_fails_before_the_first_banner(host, audit, tmp_path):
    shutil.rmtree(host.app)
    run = audit(post="""
        import os
        report["path0"] = sys.path[0]
        report["cwd"] = os.getcwd()
        """)
    assert run.error["type"] == "FileNotFoundError"
    assert run.stdout == ""
    # The import path is set before the directory change that fails.
    assert run.report["path0"] == host.base
    assert run.report["cwd"] == str(tmp_path)


NAMESPACE = [
    "sys", "os", "BASE", "PASS", "FAIL", "check",
    "get_model_meta", "make_model_entry_payload", "sync_free_model_entries", "_MODEL_META",
    "_DEFAULT_META", "slug", "p", "p2",
    "SimpleNamespace", "lib", "up", "up2",
    "ToolDispatcher", "src", "order", "order2", "e", "e2", "e3",
    "HAS_OPENAI", "_t", "_fake", "_FakeAsyncOpenAI", "LLMClient", "entry", "c",
    "src_api", "subprocess", "r", "js",
]


def test_namespace_after_a_passing_run(host, audit):
    run = audit(post="""
        import os, subprocess, types
        import core.free_model_hub as hub, core.llm as llm, core.tool_dispatcher as td
        def read(rel):
            with open(m.BASE + rel, encoding="utf-8") as fh:
                return fh.read()
        TD = td.ToolDispatcher
        report.update(
            own=[k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))],
            doc=m.__doc__, name=m.__name__, base=m.BASE, path0=sys.path[0], cwd=os.getcwd(),
            same={
                "sys": m.sys is sys, "os": m.os is os,
                "get_model_meta": m.get_model_meta is hub.get_model_meta,
                "make_model_entry_payload": m.make_model_entry_payload is hub.make_model_entry_payload,
                "sync_free_model_entries": m.sync_free_model_entries is hub.sync_free_model_entries,
                "_MODEL_META": m._MODEL_META is hub._MODEL_META,
                "_DEFAULT_META": m._DEFAULT_META is hub._DEFAULT_META,
                "SimpleNamespace": m.SimpleNamespace is types.SimpleNamespace,
                "ToolDispatcher": m.ToolDispatcher is TD,
                "_t": m._t is types,
                "_fake": m._fake is sys.modules["openai"],
                "AsyncOpenAI": m._fake.AsyncOpenAI is m._FakeAsyncOpenAI,
                "LLMClient": m.LLMClient is llm.LLMClient,
                "c": type(m.c) is llm.LLMClient,
                "_client": type(m.c._client) is m._FakeAsyncOpenAI,
                "subprocess": m.subprocess is subprocess,
                "src": m.src == read("/core/tool_dispatcher.py"),
                "src_api": m.src_api == read("/web/api_server.py"),
                "js": m.js == read("/web/ui/admin/admin-free-models.js"),
                "p": m.p == hub.make_model_entry_payload("hy3-free"),
                "p2": m.p2 == hub.make_model_entry_payload("muse-spark-1.2-contributor-free"),
                "order": m.order == m.src.find("_discover_vision_entry()"),
                "order2": m.order2 == m.src.find("_discover_vision_model()"),
                "r": type(m.r) is subprocess.CompletedProcess,
            },
            counts=[m.PASS, m.FAIL, type(m.PASS).__name__],
            slug=m.slug, lib=[list(vars(x).items()) for x in m.lib], up=m.up, up2=m.up2,
            found=[m.e, m.e2.id, m.e3], has_openai=m.HAS_OPENAI,
            entry=list(vars(m.entry).items()),
            headers=m.c._client.k.get("default_headers"),
            r=[m.r.args, m.r.returncode],
            cache=[TD._vision_entry_cm, TD._vision_entry_cm_loaded_at,
                   type(TD._vision_entry_cm_loaded_at).__name__],
        )
        """)
    assert run.error is None, run.stderr
    rep = run.report
    assert rep["own"] == NAMESPACE  # `f` only after a failure, `openai` only when importable
    assert rep["doc"] == DOC and rep["name"] == "scripts.uplink_audit"
    assert rep["base"] == rep["path0"] == rep["cwd"] == host.base
    assert [k for k, ok in rep["same"].items() if not ok] == []
    checks = sum(len(names) for names in sections(host.meta_keys()).values())
    assert rep["counts"] == [checks, [], "int"]
    assert rep["slug"] == host.meta_keys()[-1]
    assert rep["lib"] == [
        [["id", "free_hy3-free"], ["provider", "opencode-free"], ["input_modes", ["text"]],
         ["reasoning", False]],
        [["id", "free_nemotron-3-ultra-free"], ["provider", "opencode-free"],
         ["input_modes", ["text"]], ["reasoning", True]],
        [["id", "gpt-4o"], ["provider", "openai"], ["input_modes", ["text"]], ["reasoning", False]],
    ]
    assert rep["up"] == ["free_hy3-free", "free_nemotron-3-ultra-free"] and rep["up2"] == []
    assert rep["found"] == [None, "qwen-vl-max", None]
    assert rep["has_openai"] is False
    entry = dict(rep["entry"])
    assert [k for k, _ in rep["entry"]] == ["id", "provider", "model", "base_url", "api_key",
                                            "api_type", "max_tokens", "context_window"]
    url = urllib.parse.urlsplit(entry.pop("base_url"))
    assert (url.scheme, url.path) == ("https", "/zen/v1") and url.netloc
    assert entry == {"id": "free_hy3-free", "provider": "opencode-free", "model": "hy3-free",
                     "api_key": "", "api_type": "openai-completions", "max_tokens": 8192,
                     "context_window": 131072}
    assert rep["headers"] == {"Authorization": ""}
    assert rep["r"] == [[sys.executable, str(host.regression)], 0]
    assert rep["cache"] == [None, 0.0, "float"]


def test_fake_openai_module_and_class(host, audit):
    run = audit(post="""
        import types
        F = m._FakeAsyncOpenAI
        made = F(1, 2, api_key="", default_headers={"Authorization": ""})
        plain = F()
        from openai import AsyncOpenAI
        fresh = set(vars(types.ModuleType("x")))
        report.update(
            k=list(made.k.items()), plain=[plain.k, type(plain.k).__name__],
            init=[F.__init__.__doc__, F.__init__(plain, 3, z=4), plain.k],
            cls=[F.__module__, F.__qualname__, [b.__name__ for b in F.__bases__],
                 [n for n, v in vars(F).items() if callable(v)]],
            fake=[m._fake.__name__, m._fake.__doc__, sorted(set(vars(m._fake)) - fresh)],
            imported=AsyncOpenAI is F,
        )
        """)
    assert run.error is None, run.stderr
    rep = run.report
    assert rep["k"] == [["api_key", ""], ["default_headers", {"Authorization": ""}]]
    assert rep["plain"] == [{}, "dict"]
    assert rep["init"] == ["_FakeAsyncOpenAI.__init__(self, *a, **k)", None, {"z": 4}]
    assert rep["cls"] == ["scripts.uplink_audit", "_FakeAsyncOpenAI", ["object"], ["__init__"]]
    assert rep["fake"] == ["openai", None, ["AsyncOpenAI"]]
    assert rep["imported"] is True


# After a passing run `check` still counts into the module's PASS and FAIL.
# Each case: the calls made in order; what they print; PASS added; FAIL added
# (as repr); the last call's outcome.
CHECK_CASES = {
    "true": (['m.check("a", 1)'], "  PASS  a\n", 1, [], "None"),
    "empty list": (['m.check("b", [])'], "  FAIL  b  \n", 0, ["'b'"], "None"),
    "none with detail": (['m.check("c", None, "why")'], "  FAIL  c  why\n", 0, ["'c'"], "None"),
    "empty text, number detail": (['m.check("d", "", 5)'], "  FAIL  d  5\n", 0, ["'d'"], "None"),
    "zero, float name": (["m.check(2.5, 0, True)"], "  FAIL  2.5  True\n", 0, ["2.5"], "None"),
    "list name and detail": (["m.check([1], 0, [2, 3])"], "  FAIL  [1]  [2, 3]\n", 0, ["[1]"], "None"),
    "plain formatting": (["m.check(Fmt(), 1)"], "  PASS  fmt:\n", 1, [], "None"),
    "keywords": (['m.check(name="k", cond=True)', 'm.check("k2", cond=0, detail="d")'],
                 "  PASS  k\n  FAIL  k2  d\n", 1, ["'k2'"], "None"),
    "same name twice": (['m.check("dup", 0)', 'm.check("dup", 0)'],
                        "  FAIL  dup  \n  FAIL  dup  \n", 0, ["'dup'", "'dup'"], "None"),
    "one argument": (['m.check("a")'], "", 0, [], "TypeError"),
    "no argument": (["m.check()"], "", 0, [], "TypeError"),
    "four arguments": (['m.check("a", 1, "d", "x")'], "", 0, [], "TypeError"),
    "unknown keyword": (['m.check("a", 1, extra=1)'], "", 0, [], "TypeError"),
    "name twice": (['m.check("a", 1, name="b")'], "", 0, [], "TypeError"),
    "truth test raises": (['m.check("a", BadBool())'], "", 0, [], "ValueError"),
}


@pytest.fixture(scope="module")
def after_run(tmp_path_factory, test_build):
    fresh_case()
    run = run_audit(tmp_path_factory.mktemp("check"), post=f"""
        import contextlib, io
        class Fmt:
            def __format__(self, how):
                return "fmt:" + how
            def __str__(self):
                return "str"
        class BadBool:
            def __bool__(self):
                raise ValueError("no truth value")
        report["cases"] = {{}}
        for key, calls in {[(k, v[0]) for k, v in CHECK_CASES.items()]!r}:
            passed, failed, out = m.PASS, len(m.FAIL), io.StringIO()
            try:
                with contextlib.redirect_stdout(out):
                    for call in calls:
                        value = eval(call)
                outcome = repr(value)
            except Exception as exc:
                outcome = type(exc).__name__
            report["cases"][key] = [out.getvalue(), m.PASS - passed,
                                    [repr(x) for x in m.FAIL[failed:]], outcome]
        name = [1]
        m.check(name, 0)
        report["stores_object"] = m.FAIL[-1] is name
        """)
    assert run.error is None, run.stderr
    return run.report


@pytest.mark.parametrize("case", CHECK_CASES)
def test_check_after_the_run(after_run, case):
    _, printed, passed, failed, outcome = CHECK_CASES[case]
    assert after_run["cases"][case] == [printed, passed, failed, outcome]


def test_check_stores_the_name_object(after_run):
    assert after_run["stores_object"] is True


def test_second_import_does_not_run_again(host, audit):
    run = audit(post="""
        import contextlib, importlib, io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            import scripts.uplink_audit as again
            again2 = importlib.import_module("scripts.uplink_audit")
        report.update(same=[again is m, again2 is m], printed=out.getvalue(), passed=m.PASS)
        """)
    assert run.error is None, run.stderr
    assert run.report["same"] == [True, True]
    assert run.report["printed"] == ""
    assert run.stdout.count(BANNER[1]) == 1
    assert run.report["passed"] == run.stdout.count("  PASS  ")


def test_second_module_object_is_refused(host, audit):
    # Importing again hands back the same module, so a second module object
    # reaches the execute step only through the C API.
    run = audit(post="""
        import ctypes, types
        init = getattr(ctypes.PyDLL(m.__file__), "PyInit_uplink_audit")
        init.restype = ctypes.py_object
        definition = init()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.py_object]
        exec_def.restype = ctypes.c_int
        other = types.ModuleType("scripts.uplink_audit")
        try:
            exec_def(other, definition)
            report["second"] = None
        except Exception as exc:
            report["second"] = [type(exc).__name__, str(exc)]
        report["other"] = sorted(k for k in vars(other) if not k.startswith("__"))
        """)
    assert run.error is None, run.stderr
    assert run.report["second"] == [
        "RuntimeError", "Module 'uplink_audit' has already been imported. Re-initialisation is not supported."]
    assert run.report["other"] == []
    assert run.stdout.count(BANNER[1]) == 1


# An interpreter with a GIL of its own reaches the same guard.
@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_second_interpreter_is_refused(host, audit, config):
    run = audit(post=f"""
        import _interpreters
        interp = _interpreters.create({config!r})
        try:
            failure = _interpreters.run_string(interp, "import scripts.uplink_audit")
        finally:
            _interpreters.destroy(interp)
        report["failure"] = None if failure is None else [failure.type.__name__, failure.msg]
        """)
    assert run.error is None, run.stderr
    assert run.report["failure"] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process."]
    assert run.stdout.count(BANNER[1]) == 1

