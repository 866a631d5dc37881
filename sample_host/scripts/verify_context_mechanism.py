"""Regression checks of the context mechanism (core.context).

Prints one line per check and a RESULT line; exits 1 when a check failed.
"""
import copy
import re
import sys
from pathlib import Path

# The application root sits beside this directory; the working directory
# may be anything.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "app"))

from core.context import (IMAGE_TOKENS, MESSAGE_OVERHEAD, TRUNCATION_MARK, ContextWindow,  # noqa: E402
                          count_tokens, estimate_tokens, message_tokens, truncate_text)
from core.free_model_hub import make_model_entry_payload  # noqa: E402

PASS = 0
FAIL = []


def check(name, cond, detail=""):
    global PASS
    if cond:
        PASS += 1
        print(f"  PASS  {name}")
    else:
        FAIL.append(name)
        print(f"  FAIL  {name}  {detail}")


def msg(role, text, **extra):
    return {"role": role, "content": text, **extra}


def history(turns, size=400):
    """System prompt, then `turns` user/assistant pairs of about `size` chars each."""
    out = [msg("system", "You are a helpful agent.")]
    for i in range(turns):
        out.append(msg("user", f"question {i} " + "q" * size))
        out.append(msg("assistant", f"answer {i} " + "a" * size))
    return out


# Token estimation
check("empty text is 0 tokens", estimate_tokens("") == 0)
check("4 Latin chars are 1 token", estimate_tokens("abcd") == 1)
check("partial token rounds up", estimate_tokens("abcde") == 2)
check("CJK counts one token per char", estimate_tokens("上下文机制") == 5)
check("mixed Latin and CJK", estimate_tokens("abcd上下") == 3, estimate_tokens("abcd上下"))
longer = [estimate_tokens("x" * n) for n in range(0, 200, 7)]
check("estimate grows with length", longer == sorted(longer) and longer[-1] > longer[1])

# Message costs
check("message adds overhead", message_tokens(msg("user", "abcd")) == 1 + MESSAGE_OVERHEAD)
check("None content costs overhead only", message_tokens(msg("assistant", None)) == MESSAGE_OVERHEAD)
parts = [{"type": "text", "text": "abcdabcd"}, {"type": "image_url", "image_url": {"url": "x"}}]
check("image part has flat cost", message_tokens(msg("user", parts)) == MESSAGE_OVERHEAD + 2 + IMAGE_TOKENS)
call = {"role": "assistant", "content": None,
        "tool_calls": [{"id": "c1", "function": {"name": "read", "arguments": '{"p": "abcd"}'}}]}
check("tool call arguments are counted", message_tokens(call) > MESSAGE_OVERHEAD + 1)
h = history(3)
check("count is the sum of messages", count_tokens(h) == sum(message_tokens(m) for m in h))

# Window and budget
w = ContextWindow(1000, reserve_output=200)
check("budget is window minus reserve", w.budget == 800)
try:
    ContextWindow(100, reserve_output=100)
    check("reserve filling the window is refused", False, "no ValueError")
except ValueError:
    check("reserve filling the window is refused", True)
pw = ContextWindow.for_entry(make_model_entry_payload("hy3-free"))
check("window of a free model entry", (pw.context_window, pw.budget) == (131072, 131072 - 8192),
      (pw.context_window, pw.budget))

# Fitting a history that already fits
small = history(2, size=40)
r = w.fit(small)
check("fitting history is unchanged", r.messages == small)
check("fitting history drops nothing", r.dropped == 0 and not r.over_budget)

# Trimming
long_h = history(12)
snapshot = copy.deepcopy(long_h)
r = w.fit(long_h)
check("trimmed history fits the budget", r.tokens <= w.budget and count_tokens(long_h) > w.budget,
      (r.tokens, w.budget))
check("system message is kept", r.messages[0] == long_h[0])
check("latest user turn is kept", r.messages[-2:] == long_h[-2:])
check("oldest turn goes first", long_h[1] not in r.messages and long_h[-3] in r.messages)
idx = [long_h.index(m) for m in r.messages]
check("order is preserved", idx == sorted(idx))
pinned_h = history(12)
pinned_h[1]["pinned"] = True
r = w.fit(pinned_h)
check("pinned message survives trimming", pinned_h[1] in r.messages and pinned_h[2] not in r.messages)

# Tool results
big = "HEAD-" + "x" * 40000 + "-TAIL"
cut = truncate_text(big, 500)
check("long tool result fits its limit", estimate_tokens(cut) <= 500, estimate_tokens(cut))
check("truncation keeps head and tail", cut.startswith("HEAD-") and cut.endswith("-TAIL"))
omitted = re.search(r"\[(\d+) chars omitted\]", cut)
kept = len(cut) - len(TRUNCATION_MARK.format(omitted.group(1))) if omitted else -1
check("truncation says how much was cut", omitted is not None and int(omitted.group(1)) + kept == len(big),
      cut[:80])
tool_in = [msg("user", "go"), call, msg("tool", big, tool_call_id="c1"), msg("tool", "ok", tool_call_id="c1")]
tool_snapshot = copy.deepcopy(tool_in)
r = ContextWindow(100000, tool_result_limit=300).fit(tool_in)
check("fit truncates only long tool results",
      r.truncated == 1 and r.messages[2]["content"] == truncate_text(big, 300) and r.messages[3]["content"] == "ok",
      r.truncated)
check("caller's history is not mutated", long_h == snapshot and tool_in == tool_snapshot)

# A bulky call with a short result: dropping the call alone would fit, but
# a result without its call is rejected by the API.
bulky = {"role": "assistant", "content": None,
         "tool_calls": [{"id": "c2", "function": {"name": "write", "arguments": "w" * 4000}}]}
tool_h = [msg("system", "s"), bulky, msg("tool", "ok", tool_call_id="c2"),
          msg("assistant", "done"), msg("user", "next")]
r = w.fit(tool_h)
roles = [m["role"] for m in r.messages]
check("tool call leaves with its results", roles == ["system", "assistant", "user"], roles)

# Overflow and stability
huge = [msg("system", "s" * 8000), msg("user", "u" * 200)]
r = w.fit(huge)
check("protected overflow is reported, not dropped", r.over_budget and r.messages == huge, (r.tokens, r.dropped))
once = w.fit(history(12)).messages
check("fitting twice changes nothing more", w.fit(once).messages == once)

print()
print(f"RESULT: {PASS} pass, {len(FAIL)} fail")
if FAIL:
    sys.exit(1)
