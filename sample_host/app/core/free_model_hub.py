"""Free models offered through the keyless gateway, and their stored entries.

The gateway's model list says nothing about what each model accepts, so the
capabilities live here and stored library entries are brought in line with
them (`sync_free_model_entries`), in both directions.
"""
import copy

FREE_PROVIDER = "opencode-free"
FREE_ID_PREFIX = "free_"
# Stand-in address; reaches no server.
FREE_GATEWAY_BASE_URL = "https://free-gateway.invalid/zen/v1"

_MODEL_META = {
    # Answers 200 for image parts but silently drops them: text only.
    "hy3-free": {"name": "Hy3", "input_modes": ["text"], "reasoning": False,
                 "context_window": 131072, "max_tokens": 8192},
    "nemotron-3-ultra-free": {"name": "Nemotron 3 Ultra", "input_modes": ["text"],
                              "reasoning": True, "context_window": 131072,
                              "max_tokens": 8192},
    "laguna-s-2.1-free": {"name": "Laguna S 2.1", "input_modes": ["text"],
                          "reasoning": False, "context_window": 65536,
                          "max_tokens": 8192},
    # Upstream answers 403 as soon as a request carries an image.
    "muse-spark-1.2-contributor-free": {"name": "Muse Spark 1.2", "input_modes": ["text"],
                                        "reasoning": False, "context_window": 32768,
                                        "max_tokens": 4096},
    "kestrel-vl-2-free": {"name": "Kestrel VL 2", "input_modes": ["text", "image"],
                          "reasoning": False, "context_window": 65536,
                          "max_tokens": 4096},
}

# Unknown models are assumed text-only: sending an image to a model that
# cannot read it fails far more confusingly than not offering the option.
_DEFAULT_META = {"name": "", "input_modes": ["text"], "reasoning": False,
                 "context_window": 32768, "max_tokens": 4096}


def get_model_meta(model_id):
    """Metadata of a free model (a copy: callers may not edit the table)."""
    return copy.deepcopy(_MODEL_META.get(model_id, _DEFAULT_META))


def make_model_entry_payload(model_id):
    """The library entry the admin page stores when a free model is added."""
    meta = get_model_meta(model_id)
    return {
        "id": FREE_ID_PREFIX + model_id,
        "name": meta["name"] or model_id,
        "provider": FREE_PROVIDER,
        "model": model_id,
        "base_url": FREE_GATEWAY_BASE_URL,
        "api_key": "",
        "api_type": "openai-completions",
        "enabled": True,
        "input_modes": meta["input_modes"],
        "reasoning": meta["reasoning"],
        "max_tokens": meta["max_tokens"],
        "context_window": meta["context_window"],
    }


def free_model_id(entry):
    """The model id behind a free-model entry, or None for any other entry."""
    entry_id = getattr(entry, "id", None)
    if getattr(entry, "provider", None) != FREE_PROVIDER or not isinstance(entry_id, str):
        return None
    if not entry_id.startswith(FREE_ID_PREFIX):
        return None
    return entry_id[len(FREE_ID_PREFIX):]


def sync_free_model_entries(library):
    """Align stored free-model entries with the table; returns changed ids.

    Entries are changed in place. Capabilities are both removed and added,
    so entries written by older releases converge. Models missing from the
    table are left alone: the gateway may list models this release does not
    know yet, and guessing would downgrade them.
    """
    changed = []
    for entry in library:
        model_id = free_model_id(entry)
        meta = _MODEL_META.get(model_id) if model_id is not None else None
        if meta is None:
            continue
        dirty = False
        modes = list(meta["input_modes"])
        if getattr(entry, "input_modes", None) != modes:
            entry.input_modes = modes
            dirty = True
        reasoning = bool(meta.get("reasoning", False))
        if getattr(entry, "reasoning", None) is not reasoning:
            entry.reasoning = reasoning
            dirty = True
        if dirty and entry.id not in changed:
            changed.append(entry.id)
    return changed
