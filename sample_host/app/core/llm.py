"""Chat client over an OpenAI-compatible endpoint, built lazily."""

# The SDK refuses to build a client without a key. Keyless gateways get this
# dummy instead, and the Authorization header is blanked so it never leaves.
_KEYLESS_PLACEHOLDER = "keyless"


class LLMClient:
    def __init__(self, provider, model, base_url="", api_key="",
                 api_type="openai-completions", max_tokens=4096, context_window=32768):
        self.provider = provider
        self.model = model
        self.base_url = base_url
        self.api_key = api_key
        self.api_type = api_type
        self.max_tokens = max_tokens
        self.context_window = context_window
        self._client = None

    def __repr__(self):
        # Never show the key, not even in tracebacks or logs.
        return f"LLMClient(provider={self.provider!r}, model={self.model!r})"

    def _ensure_client(self):
        if self._client is not None:
            return self._client
        if self.api_type != "openai-completions":
            raise ValueError(f"unsupported api_type {self.api_type!r} for {self.model!r}")
        # Imported here: the SDK is optional and heavy, and only needed once a
        # request is really made.
        from openai import AsyncOpenAI
        kwargs = {"base_url": self.base_url or None, "api_key": self.api_key}
        if not self.api_key:
            kwargs["api_key"] = _KEYLESS_PLACEHOLDER
            kwargs["default_headers"] = {"Authorization": ""}
        self._client = AsyncOpenAI(**kwargs)
        return self._client

    async def chat(self, messages, **options):
        """Sends `messages`; returns the text of the first choice."""
        client = self._ensure_client()
        options.setdefault("max_tokens", self.max_tokens)
        resp = await client.chat.completions.create(model=self.model, messages=messages, **options)
        return resp.choices[0].message.content or ""
