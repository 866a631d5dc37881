"""What the acceptance run prints, built from its check names and the host's
own model table, so each test states only how its case differs from a run
where everything passes."""

BANNER = {
    1: "=== S1. 源码/单元级 ===",
    2: "=== S2. sync_free_model_entries 存量同步(双向) ===",
    3: "=== S3. analyze-image 视觉条目发现 ===",
    4: "=== S4. entry\u2192LLMClient 构建(opencode-free keyless) ===",
    5: "=== S5. api_server 启动同步接线 ===",
    6: "=== S6. 前端 JS 语法 ===",
    7: "=== S7. 旧回归(上下文机制) ===",
}

S1_HY3 = "hy3-free 纯文本(200但剥图)"
S1_NEMO = "nemotron/laguna 纯文本"
S1_DEFAULT = "默认 meta 含 input_modes"
S1_PAYLOAD = "payload hy3 纯文本"
S1_API_TYPE = "payload api_type 保持 completions"
S1_MUSE = "payload muse 仍纯文本(上游403)"


def meta_check(slug):
    return "meta[" + format(slug) + "] 有 input_modes"


S2_SYNCED = "hy3 条目被同步(回退为纯文本)"
S2_HY3_TEXT = "hy3 现为纯文本"
S2_NEMO = "nemotron 同步 reasoning=True"
S2_OTHER = "非 free 条目不动"
S2_IDEM = "幂等(二次同步不再报升级)"
S2 = [S2_SYNCED, S2_HY3_TEXT, S2_NEMO, S2_OTHER, S2_IDEM]

S3_HAS_ENTRY = "解析链含 _discover_vision_entry"
S3_ORDER = "条目发现先于网关正则(在解析链中)"
S3_BUILD = "_build_vlm_client_from_entry 存在"
S3_TEXT_FREE = "纯文本 free 条目不算视觉(正确忽略)"
S3_PAID = "paid 视觉条目优先且跳过 disabled"
S3_NONE = "无视觉条目\u2192None(回退旧链)"
S3 = [S3_HAS_ENTRY, S3_ORDER, S3_BUILD, S3_TEXT_FREE, S3_PAID, S3_NONE]

S4_PROVIDER = "client provider=opencode-free"
S4_BUILT = "keyless 客户端构建成功"
S4_AUTH = "(stub) 空Authorization头部传递"

S5_CALL = "启动时调用 sync_free_model_entries"
S5_SAVE = "有变更才 save"
S5 = [S5_CALL, S5_SAVE]

S6_SYNTAX = "admin-free-models.js 语法OK"
S6_BADGE = "徽标用 image_ok/input_modes"
S6_TIP = "visionTip 接入 title"
S6 = [S6_SYNTAX, S6_BADGE, S6_TIP]

S7_RESULT = "30项上下文回归全绿"


def sections(meta_keys, fake_openai=True):
    """Check names per section, in the order the run makes them."""
    s4 = [S4_PROVIDER, S4_BUILT] + ([S4_AUTH] if fake_openai else [])
    return {
        1: [S1_HY3, S1_NEMO, S1_DEFAULT] + [meta_check(k) for k in meta_keys]
           + [S1_PAYLOAD, S1_API_TYPE, S1_MUSE],
        2: list(S2), 3: list(S3), 4: s4, 5: list(S5), 6: list(S6), 7: [S7_RESULT],
    }


def transcript(meta_keys, *, fails=None, fake_openai=True):
    """Every line of a run that ends by its summary.

    `fails` maps a check name to the detail its fail line shows; every other
    check passes. A name that occurs twice fails both times.
    """
    fails = dict(fails or {})
    plan = sections(meta_keys, fake_openai)
    known = {n for names in plan.values() for n in names}
    assert set(fails) <= known, f"not a check of this run: {set(fails) - known}"
    lines, failed, passed = [], [], 0
    for number, names in plan.items():
        lines.append(BANNER[number])
        for name in names:
            if name in fails:
                failed.append(name)
                lines.append(f"  FAIL  {name}  {fails[name]}")
            else:
                passed += 1
                lines.append(f"  PASS  {name}")
    lines += ["", f"RESULT: {passed} pass, {len(failed)} fail"]
    lines += [f"  FAILED: {name}" for name in failed]
    return lines


def upto(lines, line, more=0):
    """The lines up to the first `line` (included), and `more` after it."""
    return lines[:lines.index(line) + 1 + more]


def text(lines):
    return "".join(line + "\n" for line in lines)


# A debug build of the interpreter shows ResourceWarnings by default. The run
# reads three files with open(...).read(), as its Python form does, leaving
# each to be closed when dropped: there each one is reported once, in this
# order, with the line that tracemalloc is off.
RESOURCE_WARNINGS_SHOWN = hasattr(__import__("sys"), "gettotalrefcount")
UNCLOSED_FILES = ["core/tool_dispatcher.py", "web/api_server.py", "web/ui/admin/admin-free-models.js"]
_UNCLOSED = __import__("re").compile(
    r"[^\n]*: ResourceWarning: unclosed file <_io\.TextIOWrapper name='([^']*)' mode='r' encoding='utf-8'>\n"
    r"ResourceWarning: Enable tracemalloc to get the object allocation traceback\n")


def stderr_of_a_run(host, stderr):
    """`stderr` less the run's expected ResourceWarnings, which must all be there."""
    named = [m.group(1) for m in _UNCLOSED.finditer(stderr)]
    expected = [str(host.app / rel) for rel in UNCLOSED_FILES] if RESOURCE_WARNINGS_SHOWN else []
    assert named == expected, stderr
    return _UNCLOSED.sub("", stderr)
