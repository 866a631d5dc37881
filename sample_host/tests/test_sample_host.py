"""Behaviour of the sample host beyond what the acceptance run exercises."""
import json
import sys
import time
import types
from pathlib import Path
from types import SimpleNamespace as NS

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "app"))

from core import free_model_hub as hub  # noqa: E402
from core.config import AppCore, ConfigManager  # noqa: E402
from core.llm import LLMClient  # noqa: E402
from core.tool_dispatcher import ToolDispatcher  # noqa: E402
from web.api_server import ApiServer  # noqa: E402


def free(model, modes, reasoning=False):
    return NS(id="free_" + model, provider="opencode-free", input_modes=modes, reasoning=reasoning)


@pytest.mark.parametrize("entry, changed, modes", [
    (free("kestrel-vl-2-free", ["text"]), ["free_kestrel-vl-2-free"], ["text", "image"]),
    (free("hy3-free", ("text",)), ["free_hy3-free"], ["text"]),
    (free("hy3-free", ["text"]), [], ["text"]),
    (free("unknown-free", ["text", "image"]), [], ["text", "image"]),
    (NS(id="hy3-free", provider="opencode-free", input_modes=["text", "image"], reasoning=False),
     [], ["text", "image"]),
    (NS(id="free_hy3-free", provider="custom", input_modes=["text", "image"], reasoning=False),
     [], ["text", "image"]),
], ids=["adds-image", "tuple-normalised", "in-line", "unknown-model", "no-prefix", "not-free-provider"])
def test_sync_both_directions_and_scope(entry, changed, modes):
    assert hub.sync_free_model_entries([entry]) == changed
    assert entry.input_modes == modes and type(entry.input_modes) is type(modes)


def test_sync_clears_reasoning_a_model_lacks():
    entry = free("hy3-free", ["text"], reasoning=1)
    assert hub.sync_free_model_entries([entry]) == ["free_hy3-free"]
    assert entry.reasoning is False


def test_metadata_copies_do_not_leak_into_the_table():
    for got in (hub.get_model_meta("hy3-free")["input_modes"],
                hub.get_model_meta("no-such-model")["input_modes"],
                hub.make_model_entry_payload("hy3-free")["input_modes"]):
        got.append("image")
    assert hub._MODEL_META["hy3-free"]["input_modes"] == ["text"]
    assert hub._DEFAULT_META["input_modes"] == ["text"]


def write_config(path, **data):
    path.write_text(json.dumps(data), encoding="utf-8")
    return path


VISION = {"id": "file-vision", "provider": "custom", "input_modes": ["text", "image"], "model": "fv"}


@pytest.mark.parametrize("age, expected", [(-999, "cached-vision"), (10, "cached-vision"),
                                           (ToolDispatcher._VISION_ENTRY_CM_TTL + 1, "file-vision")])
def test_cache_is_trusted_only_within_its_window(tmp_path, monkeypatch, age, expected):
    monkeypatch.setattr(ToolDispatcher, "_config_path", write_config(tmp_path / "c.json", models_library=[VISION]))
    cached = NS(models_library=[NS(id="cached-vision", provider="custom", input_modes=["image"])])
    monkeypatch.setattr(ToolDispatcher, "_vision_entry_cm", cached)
    monkeypatch.setattr(ToolDispatcher, "_vision_entry_cm_loaded_at", time.time() - age)
    assert ToolDispatcher._discover_vision_entry().id == expected
    # A reload becomes the new cache, so the next call does not read the file again.
    assert ToolDispatcher._vision_entry_cm_loaded_at > time.time() - ToolDispatcher._VISION_ENTRY_CM_TTL


@pytest.mark.parametrize("library, gateway_models, expected", [
    ([VISION], ["acme-vl-7b"], ("custom", "fv")),
    ([], ["plain-chat", "acme-vl-7b", "gpt-4o"], ("gateway", "acme-vl-7b")),
    ([], ["plain-chat", "vlad-13b"], None),
])
def test_resolution_chain_falls_back_to_gateway_names(tmp_path, monkeypatch, library, gateway_models, expected):
    monkeypatch.setattr(ToolDispatcher, "_config_path", write_config(
        tmp_path / "c.json", models_library=library, gateway_models=gateway_models))
    monkeypatch.setattr(ToolDispatcher, "_vision_entry_cm", None)
    client = ToolDispatcher()._resolve_vision_client()
    assert (client and (client.provider, client.model)) == expected


@pytest.fixture
def fake_openai(monkeypatch):
    module = types.ModuleType("openai")
    module.AsyncOpenAI = lambda **kw: NS(kw=kw)
    monkeypatch.setitem(sys.modules, "openai", module)


@pytest.mark.parametrize("api_key, sent_key, headers", [
    ("", "keyless", {"Authorization": ""}),
    ("sk-test", "sk-test", None),
])
def test_client_blanks_authorization_only_when_keyless(fake_openai, api_key, sent_key, headers):
    client = LLMClient("p", "m", base_url="https://x.invalid/v1", api_key=api_key)
    kw = client._ensure_client().kw
    assert (kw["api_key"], kw.get("default_headers")) == (sent_key, headers)
    assert client._ensure_client() is client._client  # built once
    assert "sk-test" not in repr(client)


@pytest.mark.parametrize("modes, saved", [(["text", "image"], True), (["text"], False)])
def test_server_saves_config_only_after_a_change(tmp_path, modes, saved):
    path = tmp_path / "config.json"
    mgr = ConfigManager(path)
    mgr.config.models_library.append(free("hy3-free", modes))
    ApiServer(AppCore(mgr), mgr)._sync_free_models()
    assert path.exists() is saved
    if saved:
        assert ConfigManager(path).config.models_library[0].input_modes == ["text"]
