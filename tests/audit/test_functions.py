"""`check` as a function of the run's namespace, and the run's statements as
Python evaluates them: order within a statement, imports, file reads and the
except clause around `import openai`."""
import textwrap

import pytest

from audit_case import fresh_case, run_audit
from audit_expect import BANNER, S2_HY3_TEXT, S2_SYNCED, S6_TIP

HUB = "core/free_model_hub.py"
# Host edits below act only inside the run: the regression script that S7
# starts imports the hub too, in a process of its own.


def hide_vision_tip(host):
    host.replace("web/ui/admin/admin-free-models.js", "visionTipOk", "visionTipYes")


# --- a check kept from a run that failed ----------------------------------------

@pytest.mark.parametrize("keep_second_run", [False, True], ids=["second run freed", "second run kept"])
def test_check_kept_from_a_failed_run_counts_into_its_own_run(host, audit, keep_second_run):
    # A failed check ends the run in SystemExit(1), which drops the module,
    # and a later import runs again. A `check` that host code kept from the
    # first run must still count into the first run's namespace: not into
    # the second one, and never into freed memory (in a release build that
    # crashed the child).
    hide_vision_tip(host)
    host.append(HUB, f"""
        import sys as _sys
        if "scripts.uplink_audit" in _sys.modules:
            _stale_check = _sys.modules["scripts.uplink_audit"].check
            # The first run's namespace; the one the old code read was the
            # last run's.
            _first = vars(_sys.modules["scripts.uplink_audit"])
            RUNS = []
            _get_model_meta = get_model_meta
            def get_model_meta(model_id):
                run = vars(_sys.modules["scripts.uplink_audit"])
                if {keep_second_run!r} and not any(r is run for r in RUNS):
                    RUNS.append(run)
                return _get_model_meta(model_id)
        """)
    run = audit(post="""
        import contextlib, gc, io
        first_code = err.code
        gc.collect()
        try:
            import scripts.uplink_audit
        except SystemExit as e:
            second_code = e.code
        gc.collect()
        # New objects take the memory that the runs' namespaces left.
        junk = [{"k": [i], "v": str(i)} for i in range(200000)]
        import core.free_model_hub as hub
        stale, mine = hub._stale_check, hub._first
        others = [(r["PASS"], list(r["FAIL"])) for r in hub.RUNS if r is not mine]
        passed, failed = mine["PASS"], list(mine["FAIL"])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            stale("probe", True)
            stale("probe 2", 0)
        report.update(
            codes=[first_code, second_code], printed=out.getvalue(), own=stale.__globals__ is mine,
            added=[mine["PASS"] - passed, mine["FAIL"][len(failed):]],
            first_failed=failed, others_before=others,
            others_after=[(r["PASS"], list(r["FAIL"])) for r in hub.RUNS if r is not mine])
        """)
    assert run.returncode == 0, run.stderr
    rep = run.report
    assert rep["codes"] == [1, 1] and rep["own"] is True
    assert rep["printed"] == "  PASS  probe\n  FAIL  probe 2  \n"
    assert rep["added"] == [1, ["probe 2"]]
    assert rep["first_failed"] == [S6_TIP]
    assert len(rep["others_before"]) == (1 if keep_second_run else 0)
    assert rep["others_after"] == rep["others_before"]


# --- check's own namespace, builtins and defaults -----------------------------------

CHECK_CASES = {
    "namespace": ("report['value'] = [m.check.__globals__ is vars(m), m.check.__module__,"
                  " m.check.__builtins__ is vars(m)['__builtins__']]",
                  "", [True, "scripts.uplink_audit", True]),
    "builtins kept": ("del m.__builtins__; m.check('b', 1)", "  PASS  b\n", None),
    "assigned default": ("m.check.__defaults__ = ('why',); m.check('d', 0)", "  FAIL  d  why\n", None),
    "no default": ("m.check.__defaults__ = None; m.check('n', 0)", "",
                   ["TypeError", "check() takes exactly 3 positional arguments (2 given)"]),
    "two defaults": ("m.check.__defaults__ = (1, 'both'); m.check('t')", "  PASS  t\n", None),
    "default dropped meanwhile": ("m.check.__defaults__ = (''.join(['fresh']),); m.check('x', Dropper())",
                                  "  FAIL  x  fresh\n", None),
    "pickled and copied": ("import copy, pickle; report['value'] = [pickle.loads(pickle.dumps(m.check))"
                           " is m.check, copy.deepcopy(m.check) is m.check]", "", [True, True]),
}


@pytest.fixture(scope="module")
def check_cases(tmp_path_factory, test_build):
    fresh_case()
    run = run_audit(tmp_path_factory.mktemp("check"), post=f"""
        import contextlib, gc, io
        class Dropper:
            # Its truth test drops the tuple that holds the detail's default.
            def __bool__(self):
                m.check.__defaults__ = None
                gc.collect()
                junk = [(object(),) for _ in range(1000)]
                return False
        report["cases"] = {{}}
        saved = (m.check.__defaults__, m.__builtins__)
        for key, code in {[(k, v[0]) for k, v in CHECK_CASES.items()]!r}:
            report.pop("value", None)
            out = io.StringIO()
            try:
                with contextlib.redirect_stdout(out):
                    exec(code)
                value = report.get("value")
            except Exception as exc:
                value = [type(exc).__name__, str(exc)]
            m.check.__defaults__, m.__builtins__ = saved
            report["cases"][key] = [out.getvalue(), value]
        """)
    assert run.error is None, run.stderr
    return run.report["cases"]


@pytest.mark.parametrize("case", CHECK_CASES)
def test_check_as_a_function(check_cases, case):
    _, printed, value = CHECK_CASES[case]
    assert check_cases[case] == [printed, value]


# --- Python's order within a statement ---------------------------------------------

# Values handed to the run whose operations are logged, and subprocess.run
# giving results whose attribute reads are logged too.
ORDER_PRELUDE = """
    import subprocess, types
    log_module = types.ModuleType("order_log")
    LOG = log_module.LOG = []
    class Logged:
        __hash__ = None
        def __init__(self, tag, value):
            self.tag, self.value = tag, value
        def _log(self, op):
            LOG.append(f"{self.tag} {op}")
        def __eq__(self, other):
            self._log("==")
            return self.value == other
        def __contains__(self, item):
            self._log("in")
            return item in self.value
        def __str__(self):
            self._log("str")
            return str(self.value)
        def __getitem__(self, key):
            self._log("[]")
            return Logged(self.tag + "[]", self.value[key])
        def __add__(self, other):
            self._log("+")
            return self.value + other.value
    log_module.Logged = Logged
    sys.modules["order_log"] = log_module
    class Result:
        def __init__(self, tool, completed):
            self._tool, self._completed = tool, completed
        def __getattr__(self, name):
            LOG.append(f"{self._tool}.{name}")
            return Logged(f"{self._tool}.{name}", getattr(self._completed, name))
    _run = subprocess.run
    def run(args, **kwargs):
        tool = "node" if args[0] == "node" else "python"
        return Result(tool, _run(args, **kwargs))
    subprocess.run = run
    """

ORDER_HUB = """
    import sys as _sys
    from order_log import LOG, Logged
    _payload = make_model_entry_payload
    def make_model_entry_payload(model_id):
        p = _payload(model_id)
        if model_id == "hy3-free":
            p["input_modes"] = Logged("p", p["input_modes"])
        return p
    _sync = sync_free_model_entries
    _calls = []
    def _spy(name, *args):
        LOG.append(f"spy {name}")
        return _real_check[0](name, *args)
    _real_check = []
    class _Rebinding(Logged):
        # Rebinds the run's `check` while its argument is computed.
        def __contains__(self, item):
            m = _sys.modules["scripts.uplink_audit"]
            _real_check.append(m.check)
            m.check = _spy
            return super().__contains__(item)
    def sync_free_model_entries(library):
        _calls.append(1)
        changed = _sync(library)
        return _Rebinding("up", changed) if len(_calls) == 1 else Logged("up2", changed)
    """

# Each row: a tag of the log, and what the module body logs under it.
ORDER_CASES = {
    "S1 payload: condition, then detail": ("p ", ["p ==", "p str"]),
    "S2 first sync: condition, then detail": ("up ", ["up in", "up str"]),
    "S2 second sync: condition, then detail": ("up2 ", ["up2 ==", "up2 str"]),
    "S6: return code, then error output": ("node.", ["node.returncode", "node.returncode ==", "node.stderr",
                                                      "node.stderr []"]),
    "S7: condition, then both tails in order": ("python.", [
        "python.stdout", "python.stdout in", "python.stdout", "python.stdout []", "python.stderr",
        "python.stderr []", "python.stdout[] +"]),
    # `check` is read before its arguments: the rebinding made while they
    # are computed reaches only the checks after it.
    "check looked up first": ("spy ", [f"spy {name}" for name in (S2_HY3_TEXT,)]),
}


@pytest.fixture(scope="module")
def order_log(tmp_path_factory, test_build):
    host = fresh_case()
    host.append(HUB, 'import sys\nif "order_log" in sys.modules:\n' + textwrap.indent(
        textwrap.dedent(ORDER_HUB), "    "))
    run = run_audit(tmp_path_factory.mktemp("order"), prelude=ORDER_PRELUDE,
                    post="report['log'] = LOG")
    assert run.error is None, run.stderr
    assert f"  PASS  {S2_SYNCED}" in run.lines
    return run.report["log"]


@pytest.mark.parametrize("case", ORDER_CASES)
def test_statements_evaluate_in_python_order(order_log, case):
    tag, expected = ORDER_CASES[case]
    entries = [e for e in order_log if e.startswith(tag)]
    assert entries[:len(expected)] == expected
    if tag != "spy ":
        assert entries == expected


# --- imports, file reads and the except clause -------------------------------------

def test_imports_are_made_as_import_statements_make_them(host, audit):
    run = audit(prelude="""
        import builtins
        IMPORTS = []
        _import = builtins.__import__
        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if isinstance(globals, dict) and globals.get("__name__") == "scripts.uplink_audit":
                own = globals is vars(sys.modules["scripts.uplink_audit"])
                IMPORTS.append([name, own, locals is globals, fromlist, type(fromlist).__name__, level])
            return _import(name, globals, locals, fromlist, level)
        builtins.__import__ = recording_import
        """, post="report['imports'] = IMPORTS")
    assert run.error is None, run.stderr
    plain = lambda name: [name, True, True, None, "NoneType", 0]
    names = lambda name, *fromlist: [name, True, True, list(fromlist), "tuple", 0]
    assert run.report["imports"] == [
        plain("sys"), plain("os"),
        names("core.free_model_hub", "get_model_meta", "make_model_entry_payload", "sync_free_model_entries",
              "_MODEL_META", "_DEFAULT_META"),
        names("types", "SimpleNamespace"),
        names("core.tool_dispatcher", "ToolDispatcher"),
        plain("openai"), plain("types"),
        names("core.llm", "LLMClient"),
        plain("subprocess"),
    ]


def test_files_are_read_through_the_module_open_and_dropped_at_once(host, audit):
    # A reader without close() does for the body's open(...).read(); the file
    # object goes right after the read, before the next statement runs.
    host.append(HUB, """
        import builtins as _builtins, sys as _sys
        EVENTS = []
        class _Reader:
            def __init__(self, path, encoding=None):
                EVENTS.append(f"open {path.rsplit('/', 1)[-1]} {encoding}")
                with _builtins.open(path, encoding=encoding) as fh:
                    self._text = fh.read()
            def read(self):
                EVENTS.append("read")
                return self._text
            def __del__(self):
                EVENTS.append("drop")
        if "scripts.uplink_audit" in _sys.modules:
            _sys.modules["scripts.uplink_audit"].open = _Reader
        """)
    run = audit(prelude="""
        import builtins
        _print = builtins.print
        def print(*args, **kwargs):
            hub = sys.modules.get("core.free_model_hub")
            if hub is not None:
                hub.EVENTS.append("print")
            _print(*args, **kwargs)
        builtins.print = print
        """, post="""
        events = sys.modules["core.free_model_hub"].EVENTS
        report["events"] = [e for i, e in enumerate(events) if e != "print" or (i and events[i - 1] == "drop")]
        """)
    assert run.error is None, run.stderr
    files = ["tool_dispatcher.py", "api_server.py", "admin-free-models.js"]
    assert run.report["events"] == [e for name in files for e in (f"open {name} utf-8", "read", "drop", "print")]


@pytest.mark.parametrize("import_error, outcome", [
    ("ModuleNotFoundError", None),
    ("LookupError", ["ModuleNotFoundError", "No module named 'openai'", None]),
    ("'not a class'", ["TypeError", "catching classes that do not inherit from BaseException is not allowed",
                       "ModuleNotFoundError"]),
])
def test_openai_import_handler_is_an_except_clause(host, audit, import_error, outcome):
    # Host code imported before S4 rebinds the run's ImportError.
    host.append("core/tool_dispatcher.py", f"""
        import sys as _sys
        if "scripts.uplink_audit" in _sys.modules:
            _sys.modules["scripts.uplink_audit"].ImportError = {import_error}
        """)
    run = audit(post="""
        report["context"] = None
        if err is not None and err.__context__ is not None:
            report["context"] = type(err.__context__).__name__
        """)
    if outcome is None:
        assert run.error is None, run.stderr
    else:
        assert [run.error["type"], run.error["message"], run.report["context"]] == outcome
        assert run.stdout.rstrip("\n").split("\n")[-1] == BANNER[4]
