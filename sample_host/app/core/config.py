"""Configuration of the agent application, kept in one JSON file.

Library entries are loaded as attribute bags so that code handling them
works the same on loaded entries and on ones built in memory.
"""
import json
import os
from pathlib import Path
from types import SimpleNamespace

DEFAULT_CONFIG_PATH = Path(__file__).resolve().parent.parent / "data" / "config.json"

_ENTRY_DEFAULTS = {
    "name": "", "provider": "", "enabled": True, "input_modes": ["text"],
    "reasoning": False, "model": "", "base_url": "", "api_key": "",
    "api_type": "openai-completions", "max_tokens": 4096, "context_window": 32768,
}


def _entry_from_dict(d):
    values = {k: (list(v) if isinstance(v, list) else v) for k, v in _ENTRY_DEFAULTS.items()}
    values.update(d)
    return SimpleNamespace(**values)


class ConfigManager:
    """Loads the configuration once and writes it back on `save()`."""

    def __init__(self, path=None):
        self.path = Path(path) if path is not None else DEFAULT_CONFIG_PATH
        self.config = self.load()

    def load(self):
        try:
            raw = json.loads(self.path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raw = {}  # first start: nothing configured yet
        return SimpleNamespace(
            models_library=[_entry_from_dict(e) for e in raw.get("models_library", [])],
            gateway_models=list(raw.get("gateway_models", [])),
            gateway_base_url=raw.get("gateway_base_url", ""),
            gateway_api_key=raw.get("gateway_api_key", ""),
        )

    def save(self):
        cfg = self.config
        data = {
            "models_library": [vars(e) for e in cfg.models_library],
            "gateway_models": cfg.gateway_models,
            "gateway_base_url": cfg.gateway_base_url,
            "gateway_api_key": cfg.gateway_api_key,
        }
        self.path.parent.mkdir(parents=True, exist_ok=True)
        # Write beside and rename, so a crash never leaves half a config.
        tmp = self.path.with_suffix(self.path.suffix + ".tmp")
        tmp.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")
        os.replace(tmp, self.path)


class AppCore:
    """What the web layer needs of the application: its live configuration."""

    def __init__(self, config_mgr):
        self.config_mgr = config_mgr
        self.config = config_mgr.config
