"""Runs the agent's tools; here, the one that needs a vision model."""
import re
import time

from core.config import ConfigManager
from core.free_model_hub import FREE_PROVIDER
from core.llm import LLMClient


class ToolDispatcher:
    # Configuration used to resolve vision models, shared by all dispatchers:
    # re-reading the file on every image would be wasteful, but edits made
    # in the admin page must show up soon.
    _vision_entry_cm = None
    _vision_entry_cm_loaded_at = 0.0
    _VISION_ENTRY_CM_TTL = 30.0
    _config_path = None

    # Older heuristic: gateway model names that announce vision support.
    _VISION_MODEL_RE = re.compile(r"(?:^|[-_/.])(?:vl|vision|omni|4o)(?:$|[-_/.])", re.IGNORECASE)

    def __init__(self):
        self._tools = {"analyze-image": self.analyze_image}

    async def dispatch(self, name, args):
        tool = self._tools.get(name)
        if tool is None:
            raise KeyError(f"unknown tool {name!r}")
        return await tool(**args)

    async def analyze_image(self, image_url, prompt="Describe this image."):
        client = self._resolve_vision_client()
        if client is None:
            raise RuntimeError("no vision-capable model is configured")
        messages = [{"role": "user", "content": [
            {"type": "text", "text": prompt},
            {"type": "image_url", "image_url": {"url": image_url}},
        ]}]
        return await client.chat(messages)

    def _resolve_vision_client(self):
        """Resolution chain: library entries first, then gateway model names."""
        entry = self._discover_vision_entry()
        if entry is not None:
            return self._build_vlm_client_from_entry(entry)
        model = self._discover_vision_model()
        if model is not None:
            cm = self._vision_config()
            return LLMClient(provider="gateway", model=model,
                             base_url=getattr(cm, "gateway_base_url", ""),
                             api_key=getattr(cm, "gateway_api_key", ""))
        return None

    @classmethod
    def _vision_config(cls):
        now = time.time()
        cm = cls._vision_entry_cm
        if cm is None or now - cls._vision_entry_cm_loaded_at > cls._VISION_ENTRY_CM_TTL:
            cm = ConfigManager(cls._config_path).config
            cls._vision_entry_cm = cm
            cls._vision_entry_cm_loaded_at = now
        return cm

    @classmethod
    def _discover_vision_entry(cls):
        """Enabled library entry that accepts images, paid ones preferred.

        Free models are rate-limited and slower, so they serve only when no
        paid vision entry is configured.
        """
        free_choice = None
        for entry in getattr(cls._vision_config(), "models_library", None) or []:
            if not getattr(entry, "enabled", True):
                continue
            if "image" not in (getattr(entry, "input_modes", None) or ()):
                continue
            if getattr(entry, "provider", None) != FREE_PROVIDER:
                return entry
            if free_choice is None:
                free_choice = entry
        return free_choice

    @classmethod
    def _discover_vision_model(cls):
        """First gateway model whose name looks like a vision model, or None."""
        for model_id in getattr(cls._vision_config(), "gateway_models", None) or []:
            if cls._VISION_MODEL_RE.search(model_id):
                return model_id
        return None

    @staticmethod
    def _build_vlm_client_from_entry(entry):
        return LLMClient(
            provider=entry.provider,
            model=entry.model,
            base_url=getattr(entry, "base_url", ""),
            api_key=getattr(entry, "api_key", ""),
            api_type=getattr(entry, "api_type", "openai-completions"),
            max_tokens=getattr(entry, "max_tokens", 4096),
            context_window=getattr(entry, "context_window", 32768),
        )
