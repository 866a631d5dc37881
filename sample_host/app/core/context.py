"""Keeps a conversation within a model's context window.

Token counts are estimates (no tokenizer ships with the application): about
four characters per token for Latin text, one per CJK character. Trimming
drops the oldest turns first, but never system messages, pinned messages or
the latest user turn, and never splits a tool call from its results.
"""
import copy
import math

MESSAGE_OVERHEAD = 4  # role and separators, per message
IMAGE_TOKENS = 765    # flat cost of one image part
TRUNCATION_MARK = "\n…[{} chars omitted]…\n"


def _is_wide(ch):
    o = ord(ch)
    return (0x3040 <= o <= 0x30FF or 0x3400 <= o <= 0x4DBF or 0x4E00 <= o <= 0x9FFF
            or 0xAC00 <= o <= 0xD7AF or 0xF900 <= o <= 0xFAFF or 0xFF00 <= o <= 0xFFEF)


def estimate_tokens(text):
    if not text:
        return 0
    wide = sum(1 for ch in text if _is_wide(ch))
    return wide + math.ceil((len(text) - wide) / 4)


def message_tokens(msg):
    content = msg.get("content")
    if isinstance(content, list):
        n = 0
        for part in content:
            n += IMAGE_TOKENS if part.get("type") == "image_url" else estimate_tokens(part.get("text", ""))
    else:
        n = estimate_tokens(content or "")
    for call in msg.get("tool_calls") or ():
        fn = call.get("function", {})
        n += estimate_tokens(fn.get("name", "")) + estimate_tokens(fn.get("arguments", ""))
    return MESSAGE_OVERHEAD + n


def count_tokens(messages):
    return sum(message_tokens(m) for m in messages)


def truncate_text(text, max_tokens):
    """Keeps the head and the tail of `text` so it fits `max_tokens`."""
    if estimate_tokens(text) <= max_tokens:
        return text
    lo, hi = 0, len(text)
    best = None
    while lo <= hi:  # largest kept length that still fits, mark included
        keep = (lo + hi) // 2
        tail = text[len(text) - keep // 2:] if keep // 2 else ""
        cand = text[:keep - keep // 2] + TRUNCATION_MARK.format(len(text) - keep) + tail
        if estimate_tokens(cand) <= max_tokens:
            best, lo = cand, keep + 1
        else:
            hi = keep - 1
    return best if best is not None else text[:max_tokens]


class FitResult:
    def __init__(self, messages, dropped, truncated, budget):
        self.messages = messages
        self.dropped = dropped
        self.truncated = truncated
        self.tokens = count_tokens(messages)
        self.over_budget = self.tokens > budget


class ContextWindow:
    def __init__(self, context_window, reserve_output=4096, tool_result_limit=2000):
        if reserve_output >= context_window:
            raise ValueError("reserve_output leaves no room for the prompt")
        self.context_window = context_window
        self.reserve_output = reserve_output
        self.tool_result_limit = tool_result_limit

    @classmethod
    def for_entry(cls, entry):
        """Window of a library entry (attribute bag or payload mapping)."""
        get = entry.get if isinstance(entry, dict) else lambda k: getattr(entry, k)
        return cls(get("context_window"), reserve_output=get("max_tokens"))

    @property
    def budget(self):
        return self.context_window - self.reserve_output

    def fit(self, messages):
        msgs, truncated = [], 0
        for m in messages:
            m = copy.deepcopy(m)  # the caller's history stays as it was
            if m.get("role") == "tool" and isinstance(m.get("content"), str):
                short = truncate_text(m["content"], self.tool_result_limit)
                if short != m["content"]:
                    m["content"], truncated = short, truncated + 1
            msgs.append(m)

        last_user = max((i for i, m in enumerate(msgs) if m.get("role") == "user"), default=-1)
        units, i = [], 0  # an assistant tool call and its results go together
        while i < len(msgs):
            j = i + 1
            if msgs[i].get("tool_calls"):
                while j < len(msgs) and msgs[j].get("role") == "tool":
                    j += 1
            units.append(list(range(i, j)))
            i = j

        def protected(unit):
            return any(msgs[k].get("role") == "system" or msgs[k].get("pinned")
                       or 0 <= last_user <= k for k in unit)

        keep = set(range(len(msgs)))
        total = count_tokens(msgs)
        dropped = 0
        for unit in units:
            if total <= self.budget:
                break
            if protected(unit):
                continue
            for k in unit:
                keep.discard(k)
                total -= message_tokens(msgs[k])
                dropped += 1
        return FitResult([m for k, m in enumerate(msgs) if k in keep], dropped, truncated, self.budget)
