"""Admin API of the agent application, with its static admin pages.

Run as `python -m web.api_server` from the application root.
"""
import json
import logging
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from core.config import AppCore, ConfigManager
from core.free_model_hub import _MODEL_META, free_model_id, make_model_entry_payload, sync_free_model_entries

log = logging.getLogger(__name__)
UI_DIR = Path(__file__).resolve().parent / "ui"


class ApiServer:
    def __init__(self, core, config_mgr, host="127.0.0.1", port=8765):
        self.core = core
        self.config_mgr = config_mgr
        self.address = (host, port)
        self._httpd = None

    def start(self):
        self._sync_free_models()
        handler = partial(_Handler, self, directory=str(UI_DIR))
        self._httpd = ThreadingHTTPServer(self.address, handler)
        log.info("admin API on http://%s:%d/", *self._httpd.server_address[:2])
        self._httpd.serve_forever()

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()

    def _sync_free_models(self):
        # Entries stored by older releases may claim capabilities their model
        # lacks (or miss new ones); fix them before anything uses them.
        _upgraded = sync_free_model_entries(self.core.config.models_library)
        if _upgraded:
            log.info("free model entries updated: %s", ", ".join(_upgraded))
            # Only then: an unchanged config is not rewritten on every start.
            self.config_mgr.save()
        return _upgraded

    def free_models(self):
        stored = {free_model_id(e) for e in self.core.config.models_library}
        rows = []
        for model_id in _MODEL_META:
            row = make_model_entry_payload(model_id)
            del row["api_key"]
            row["image_ok"] = "image" in row["input_modes"]
            row["in_library"] = model_id in stored
            rows.append(row)
        return rows


class _Handler(SimpleHTTPRequestHandler):
    def __init__(self, server_app, *args, **kwargs):
        self.server_app = server_app
        super().__init__(*args, **kwargs)

    def do_GET(self):
        if self.path.split("?", 1)[0] == "/api/free-models":
            body = json.dumps(self.server_app.free_models(), ensure_ascii=False).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


def main():
    logging.basicConfig(level=logging.INFO)
    config_mgr = ConfigManager()
    ApiServer(AppCore(config_mgr), config_mgr).start()


if __name__ == "__main__":
    main()
