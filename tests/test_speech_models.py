"""The speech models' status, and their download from a model hub."""

import pathlib

import pytest

from support.speech import PRESET

DOWNLOAD = "/asr/model/download"


@pytest.fixture
def daemon(idle_daemon, model_hub):
    idle_daemon.env["HF_ENDPOINT"] = model_hub.url
    return idle_daemon.start()


def ready_presets(daemon):
    return [item["preset"] for item in daemon.get("/asr/model/status").json["items"] if item["ready"]]


def download(daemon, query="", body=None):
    """The event that tells the outcome."""
    assert daemon.post(DOWNLOAD + query, body).json == {"accepted": True}
    finished = daemon.events.expect("asr_model_download_finished")
    changed = daemon.events.expect("data_changed", entity="asr_model")
    assert daemon.events.all()[-2:] == [finished, changed]
    return finished


def test_downloaded_preset_reads_as_ready_and_is_not_fetched_again(daemon, model_hub):
    sizes = {"bilingual_zh_en": 85, "en": 110, "zh": 75, "paraformer_zh_en": 70}
    assert daemon.get("/asr/model/status").json == {
        "feature_enabled": True,
        "items": [{"preset": preset, "ready": False, "approx_size_mb": size} for preset, size in sizes.items()]}

    finished = download(daemon, f"?preset={PRESET}")
    assert (finished["preset"], finished["ok"], finished.get("error")) == (PRESET, True, None)
    assert ready_presets(daemon) == [PRESET]

    requests = model_hub.requests.all()
    daemon.sql("UPDATE asr_settings SET preset = ?", PRESET)
    finished = download(daemon, body={"preset": "zh"})
    assert (finished["preset"], finished["ok"]) == (PRESET, True)
    assert model_hub.requests.all() == requests


def test_failed_download_says_why(daemon, model_hub):
    for preset, repository, file in [
        ("bilingual_zh_en", "zipformer-bilingual-zh-en-2023-02-20", "joiner-epoch-99-avg-1.int8.onnx"),
        ("zh", "paraformer-zh", "encoder.int8.onnx"),
        ("paraformer_zh_en", "paraformer-bilingual-zh-en", "encoder.int8.onnx"),
    ]:
        finished = download(daemon, f"?preset={preset}")
        assert (finished["preset"], finished["ok"]) == (preset, False)
        assert finished["error"] == f"backend error: download of {file} failed: the hub answered 404"
        request = model_hub.requests.all()[-1]
        assert request == f"HEAD /csukuangfj/sherpa-onnx-streaming-{repository}/resolve/main/{file}"
    assert ready_presets(daemon) == []

    model_hub.files["tokens.txt"] = b"<html>Sign in to this network</html>"
    assert download(daemon, f"?preset={PRESET}")["error"].endswith("line 1 is not a symbol and a number")


def test_refused_request_starts_nothing(daemon, model_hub):
    for query in "preset=", "preset=EN", "preset=en&preset=en":
        status, text = daemon.post(f"{DOWNLOAD}?{query}").said
        assert status == 400 and text.startswith("Failed to deserialize query string"), query

    daemon.sql("DROP TABLE asr_settings")
    assert daemon.post(DOWNLOAD).status == 500
    daemon.expect_log("failed to load ASR settings for download")

    assert download(daemon, f"?preset={PRESET}")["ok"]
    assert sum(event["kind"] == "asr_model_download_finished" for event in daemon.events.all()) == 1


def test_shutdown_abandons_a_download_and_leaves_no_part_of_it(daemon, model_hub):
    model_hub.flowing.clear()
    daemon.post(f"{DOWNLOAD}?preset={PRESET}")
    model_hub.requests.take(lambda request: request.startswith("GET"), "the download to begin")
    daemon.stop()
    assert [path for path in (daemon.home / ".cache").rglob("*") if not path.is_dir()] == []


@pytest.mark.parametrize("stand_in, reason", [("empty", "cannot load libcurl: "), ("foreign", "libcurl lacks curl_")])
def test_without_a_usable_libcurl_each_download_says_why_and_the_daemon_goes_on(
        idle_daemon, model_hub, tmp_path, stand_in, reason):
    """The HTTP library is loaded at the first request, from the library path as it is then."""
    folder = tmp_path / "lib"
    folder.mkdir()
    idle_daemon.env |= {"HF_ENDPOINT": model_hub.url, "LD_LIBRARY_PATH": str(folder)}
    daemon = idle_daemon.start()
    maps = pathlib.Path(f"/proc/{daemon.process.pid}/maps").read_text().splitlines()
    assert not [line for line in maps if "/libcurl" in line]
    stand_in_file = folder / "libcurl.so.4"
    if stand_in == "empty":
        stand_in_file.touch()
    else:
        stand_in_file.symlink_to(next(line.split()[-1] for line in maps if line.endswith("/libcrypto.so.3")))

    error = download(daemon, f"?preset={PRESET}")["error"]
    assert reason in error, error
    # A failed load stays failed, though the real library would now be found.
    stand_in_file.unlink()
    assert download(daemon, f"?preset={PRESET}")["error"] == error
    assert model_hub.requests.all() == []
    assert ready_presets(daemon) == []
