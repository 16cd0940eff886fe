"""A tiny but real speech model, which hears tones as words, and a model hub that serves it."""

import contextlib
import hashlib
import http.server
import threading

from .audio import silence, tone
from .daemon import ROOT
from .waiting import Inbox

MODEL = ROOT / "asr/testing/tiny_model"
WORDS = {"low": 500, "mid": 1000, "high": 2000}

# It stands in for the preset "en".
PRESET = "en"
REPOSITORY = "csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-26"
FILES = {
    "encoder-epoch-99-avg-1-chunk-16-left-128.int8.onnx": MODEL / "encoder.onnx",
    "decoder-epoch-99-avg-1-chunk-16-left-128.onnx": MODEL / "decoder.onnx",
    "joiner-epoch-99-avg-1-chunk-16-left-128.int8.onnx": MODEL / "joiner.onnx",
    "tokens.txt": MODEL / "tokens.txt",
}


def speech(text):
    """`speech("low mid . high")`: a full stop is a pause that ends the utterance.

    The model never hears one word twice in a row, not even across a pause.
    """
    parts = (silence(1.5) if word == "." else tone(WORDS[word], 0.4) for word in text.split())
    return sum(parts, silence(0))


def install_model(directory):
    """Gives the body for `PUT /settings/asr` that makes calls use it."""
    directory.mkdir()
    for name, source in FILES.items():
        (directory / name).symlink_to(source)
    return {"enabled": True, "preset": PRESET, "model_overrides": {PRESET: str(directory)}}


class ModelHub(http.server.ThreadingHTTPServer):
    """Serves `files` as the preset's repository. A download waits while `flowing` is clear."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _HubHandler)
        self.url = f"http://127.0.0.1:{self.server_port}"
        self.files = {name: source.read_bytes() for name, source in FILES.items()}
        self.requests = Inbox()
        self.flowing = threading.Event()
        self.flowing.set()
        threading.Thread(target=self.serve_forever, args=(0.02,), daemon=True).start()

    def close(self):
        self.flowing.set()
        self.shutdown()
        self.server_close()


class _HubHandler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.server.requests.put(f"{self.command} {self.path}")
        content = self.server.files.get(self.path.rpartition("/")[2])
        if content is None or not self.path.startswith(f"/{REPOSITORY}/resolve/"):
            return self.send_error(404)
        self.send_response(200)
        self.send_header("X-Repo-Commit", "c" * 40)
        self.send_header("ETag", f'"{hashlib.sha256(content).hexdigest()}"')
        self.send_header("Content-Length", len(content))
        self.end_headers()
        if self.command == "GET":
            self.server.flowing.wait()
            with contextlib.suppress(ConnectionError):
                self.wfile.write(content)

    do_GET = do_HEAD

    def log_message(self, *_):
        pass
