"""The installation's settings, what it can do, and the operations that a release refuses."""

import pytest

from support.daemon import EXECUTABLE, PROVISIONED
from support.tables import BAD_JSON, BAD_SHAPE, NOT_JSON, changes, check, refusing, unreadable

# The path, the name in the log, what a new installation holds, and something else.
RECORDS = [
    ("audio", "audio", dict(input_id=None, output_id=None, dtmf_sidetone=True),
     dict(input_id="", output_id=" hw:Käse ", dtmf_sidetone=False)),
    ("recording", "recording", dict(enabled=True), dict(enabled=False)),
    ("telemetry", "telemetry", dict(user_enabled=True), dict(user_enabled=False)),
    ("cloud-sync", "cloud-sync", dict(enabled=True), dict(enabled=False)),
    ("automation", "automation", dict(enabled=False), dict(enabled=True)),
    ("asr", "ASR", dict(enabled=False, preset="bilingual_zh_en", model_overrides={}),
     dict(enabled=True, preset="zh", model_overrides={"en": "/models/en"})),
]


def entity(path):
    return f"{path.replace('-', '_')}_settings"


def test_each_record_is_stored_announced_and_kept_when_its_write_fails(daemon):
    for path, name, seed, other in RECORDS:
        get, put = f"GET /settings/{path}", f"PUT /settings/{path}"
        check(daemon, [(get, 200, seed), (put, other, 200, other), (put, other, 200, other)])
        with refusing(daemon, "INSERT", entity(path)):
            check(daemon, [(put, seed, 500, "disk trouble")])
        daemon.expect_log(f"failed to save {name} settings")
        with unreadable(daemon, entity(path)):
            check(daemon, [(get, 500, "no such table")])
        daemon.expect_log(f"failed to load {name} settings")
    assert changes(daemon) == [entity(path) for path, *_ in RECORDS for _ in range(2)]
    check(daemon.start(), [(f"GET /settings/{path}", 200, other) for path, _, _, other in RECORDS])


def test_a_body_that_does_not_fit_changes_nothing(daemon):
    asr = dict(enabled=True, preset="en")
    check(daemon, [
        ("PUT /settings/recording", {}, 422, BAD_SHAPE + "missing field `enabled` at line 1 column 2"),
        ("PUT /settings/recording", [], 422, BAD_SHAPE + "invalid length 0"),
        ("PUT /settings/recording", b'{"enabled": false} x', 400, BAD_JSON),
        ("PUT /settings/recording", 415, NOT_JSON),
        ("PUT /settings/telemetry", {"enabled": False}, 422, BAD_SHAPE + "missing field `user_enabled`"),
        ("PUT /settings/automation", {"enabled": 1}, 422, BAD_SHAPE + "invalid type"),
        ("PUT /settings/automation", b'{"enabled":true,"enabled":true}', 422, BAD_SHAPE + "duplicate field `enabled`"),
        ("PUT /settings/audio", {"input_id": "mic", "dtmf_sidetone": None}, 422, BAD_SHAPE),
        ("PUT /settings/asr", {"enabled": True}, 422, BAD_SHAPE + "missing field `preset`"),
        ("PUT /settings/asr", asr | {"preset": "EN"}, 422, BAD_SHAPE + "unknown variant `EN`"),
        *[("PUT /settings/asr", asr | {"model_overrides": bad}, 422, BAD_SHAPE)
          for bad in (None, {"fr": "x"}, {"en": None})],
        *[(f"GET /settings/{path}", 200, seed) for path, _, seed, _ in RECORDS],
    ])
    assert changes(daemon) == []


def test_a_body_replaces_the_whole_record_and_is_answered_in_its_plain_form(daemon):
    check(daemon, [
        ("PUT /settings/audio", ["mic"], 200, dict(input_id="mic", output_id=None, dtmf_sidetone=True)),
        ("PUT /settings/audio", {"note": 1}, 200, dict(input_id=None, output_id=None, dtmf_sidetone=True)),
        ("PUT /settings/asr", b'{"model_overrides":{"zh":"a","en":"b","zh":"c"},"preset":{"en":null},"enabled":true}',
         200, dict(enabled=True, preset="en", model_overrides=dict(en="b", zh="c"))),
        ("PUT /settings/asr", [False, "zh"], 200, dict(enabled=False, preset="zh", model_overrides={})),
    ])


@pytest.mark.parametrize("executable, switch, built_in, forced_off, active", [
    (PROVISIONED, "1", True, False, True),
    (PROVISIONED, " OFF ", True, True, False),
    (EXECUTABLE, "1", False, False, False),
])
def test_telemetry_is_active_only_when_build_environment_and_user_agree(
        idle_daemon, executable, switch, built_in, forced_off, active):
    def expect(user_enabled):
        check(daemon, [("GET /telemetry/status", 200, dict(
            dsn_baked_in=built_in, env_forced_off=forced_off, user_enabled=user_enabled,
            active_this_session=active and user_enabled))])

    idle_daemon.env |= {"TV_TELEMETRY": switch, "http_proxy": "http://127.0.0.1:9"}
    daemon = idle_daemon.start(executable=executable)
    expect(user_enabled=True)
    daemon.put("/settings/telemetry", {"user_enabled": False})
    expect(user_enabled=False)
    daemon.put("/settings/telemetry", {"user_enabled": True})
    with unreadable(daemon, "telemetry_settings"):
        expect(user_enabled=False)
    daemon.expect_log("failed to read telemetry settings — counting them as off")


def test_the_sound_devices_are_listed_as_they_are_at_the_moment(sound_card, idle_daemon):
    def capabilities(inputs, outputs):
        def entries(names):
            return [dict(id=name, label=name, is_default=name == "default") for name in names]

        return dict(source="local-device", inputs=entries(inputs), outputs=entries(outputs))

    idle_daemon.env |= sound_card.env
    daemon = idle_daemon.start()
    plugged_in = capabilities(["default", "test_mic"], ["default", "test_speaker"])
    check(daemon, [("GET /audio/capabilities", 200, plugged_in)])
    sound_card.unplug()
    check(daemon, [("GET /audio/capabilities", 200, capabilities([], []))])


def test_the_development_operations_are_refused(daemon):
    def disabled(name):
        return 404, f"{name} endpoint disabled in release builds"

    check(daemon, [
        ("POST /telemetry/test", b"[[", *disabled("test")),
        ("POST /debug/clear-call-history", b"[[", *disabled("clear-call-history")),
    ])
    for name, key, value in ("reset-sync", "resources", ["calls"]), ("factory-reset", "wipe_asr_models", True):
        request = f"POST /debug/{name}"
        check(daemon, [
            (request, *disabled(name)),
            (request, b"[[", {"Content-Type": None}, *disabled(name)),
            (request, {}, *disabled(name)),
            (request, {key: value}, *disabled(name)),
            (request, b"", 400, BAD_JSON),
            (request, {key: 5}, 422, BAD_SHAPE),
            (request, {}, {"Content-Type": "text/plain"}, 415, NOT_JSON),
        ])
    assert changes(daemon) == []
