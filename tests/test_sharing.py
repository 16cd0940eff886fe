"""Sharing a recording through the stand-in platform, and the local mirror of the share."""

import uuid
from dataclasses import dataclass

import pytest

from support.platform import SEEN_AT

SHARE = "* /api/voice/recordings/*/share"
READY = {"signed_in": True, "data_owned": True, "cloud_sync_on": True, "uploaded": True}
NO_RECORDING = (404, "no recording for this call")


@dataclass
class Recording:
    id: str
    share_path: str


def add_recording(daemon, owner, uploaded=True):
    """The rows of a recorded call that cloud sync has dealt with, or else will leave alone for want of an owner."""
    call_id, recording_id = str(uuid.uuid4()), str(uuid.uuid4())
    daemon.sql("""INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us,
                      disposition, end_reason, owner_account_id, synced_at)
                  VALUES (?1, ?1, 'inbound', 'bob', ?2, 0, ?2, 0, 'answered', 'hangup_local', ?3, ?2)""",
               call_id, SEEN_AT, owner and owner.id)
    daemon.sql("""INSERT INTO artifacts (id, call_id, kind, file_path, media_type, size_bytes, sample_rate, channels,
                      duration_ms, created_at_us, created_at_rfc3339, synced_at)
                  VALUES (?, ?, 'recording', 'call.wav', 'audio/wav', 4, 8000, 2, 0, 0, ?, ?)""",
               recording_id, call_id, SEEN_AT, SEEN_AT if uploaded else None)
    if uploaded:
        owner.audio[recording_id] = b"RIFF"
    return Recording(recording_id, f"/calls/{call_id}/share")


def mirrored(daemon, platform, recording):
    """The share state while the platform cannot be asked."""
    platform.drop(SHARE)
    state = daemon.get(recording.share_path).json
    daemon.expect_log("get_recording_share failed; using local mirror")
    return state


@pytest.fixture
def ada(daemon, platform):
    return platform.sign_in(daemon)


@pytest.fixture
def recording(daemon, ada):
    return add_recording(daemon, ada)


def test_share_replace_and_revoke(daemon, platform, ada, recording):
    assert daemon.get(recording.share_path).json == {"visibility": "private", **READY}

    controls = dict(party_masking="partial", show_transcript=True, show_audio=False, allow_download=True,
                    default_mute_local=False, default_mute_remote=True)
    invited = ["bob@example.test"]
    answer = daemon.post(recording.share_path, dict(
        visibility="restricted", invited_emails=invited, expires_at="2030-01-01T00:00:00Z", **controls)).json
    assert platform.received(SHARE)[-1].json() == dict(
        recordingSourceId=recording.id, visibility="restricted", invitedEmails=invited, partyMasking="partial",
        showTranscript=True, showAudio=False, allowDownload=True, defaultMuteLocal=False, defaultMuteRemote=True,
        expiresAt="2030-01-01T00:00:00Z")
    link = dict(visibility="restricted", share_url=ada.shares[recording.id]["shareUrl"], shared_at=SEEN_AT)
    assert list(answer.items()) == list((link | controls).items())
    state = link | {"invited_emails": invited} | controls | READY
    assert mirrored(daemon, platform, recording) == state
    assert list(daemon.get(recording.share_path).json.items()) == list(state.items())

    for visibility, emails in [("restricted", []), ("public", invited)]:
        answer = daemon.post(recording.share_path, {"visibility": visibility, "invited_emails": emails}).json
        assert platform.received(SHARE)[-1].json() == {"recordingSourceId": recording.id, "visibility": visibility}
        assert mirrored(daemon, platform, recording) == answer | READY

    assert daemon.delete(recording.share_path).json == {"deleted": True}
    assert ada.shares == {}
    assert mirrored(daemon, platform, recording) == {"visibility": "private", **READY}

    daemon.stop()
    daemon.events.wait_closed()
    changes = [event["entity"] for event in daemon.events.all() if event["entity"] != "platform_session"]
    assert changes == ["recordings", "calls"] * 4


def test_the_platform_has_the_last_word(daemon, platform, ada, recording):
    link = {"visibility": "public", "token": "t", "shareUrl": "https://link.test", "sharedAt": SEEN_AT}
    view = {"visibility": "public", "share_url": "https://link.test", "shared_at": SEEN_AT}
    platform.answer_with(SHARE, 200, link | {"showAudio": False})
    shared = daemon.post(recording.share_path, {"visibility": "public", "party_masking": "full", "show_audio": True})
    assert shared.json == view | {"party_masking": "full", "show_audio": False}

    private = {"visibility": "private"}
    for on_platform, answered, kept in [
        ({"visibility": "restricted"}, {"visibility": "restricted"}, shared.json),
        ({"visibility": "everyone"}, shared.json, shared.json),
        (link | {"invitedEmails": []}, view | {"invited_emails": []}, view),
        (private, private, private),
    ]:
        ada.shares[recording.id] = on_platform
        assert daemon.get(recording.share_path).json == answered | READY
        assert mirrored(daemon, platform, recording) == kept | READY


def test_a_refusal_changes_nothing(daemon, platform, recording):
    before = daemon.post(recording.share_path, {"visibility": "public"}).json
    missing = f"/calls/{uuid.uuid4()}/share"
    unclaimed = add_recording(daemon, None, uploaded=False).share_path
    restricted = {"visibility": "restricted"}
    for method, path, body, answer in [
        ("POST", missing, {"visibility": "private"},
         (400, "visibility must be 'restricted' or 'public', got 'private'")),
        ("POST", missing, restricted, NO_RECORDING),
        ("GET", missing, None, NO_RECORDING),
        ("DELETE", missing, None, NO_RECORDING),
        ("POST", unclaimed, restricted, (409, "recording hasn't finished uploading yet")),
        ("GET", unclaimed, None, NO_RECORDING),
        ("POST", recording.share_path, restricted | {"party_masking": "Full"},
         (400, "party_masking must be 'full', 'partial', or 'none', got 'Full'")),
    ]:
        assert daemon.request(method, path, body).said == answer
    assert daemon.post(recording.share_path, {}).status == 422
    assert len(platform.received(SHARE)) == 1

    platform.answer_with(SHARE, 401, times=2)
    assert daemon.post(recording.share_path, restricted).said == (502, "couldn't reach Tarnvel to share this recording")
    assert "Unauthorized { url: " in daemon.expect_log("share_recording failed on the platform")
    assert daemon.delete(recording.share_path).said == (502, "couldn't reach Tarnvel to stop sharing")

    daemon.sql("UPDATE cloud_sync_settings SET enabled = 0")
    assert daemon.post(recording.share_path, restricted).said == (409, "turn on cloud sync to share recordings")
    assert mirrored(daemon, platform, recording) == before | READY | {"cloud_sync_on": False}
    assert daemon.delete(recording.share_path).json == {"deleted": True}


def test_a_mirror_that_cannot_be_written_fails_nothing(daemon, recording):
    daemon.sql("CREATE TRIGGER frozen BEFORE UPDATE ON artifacts BEGIN SELECT RAISE(FAIL, 'frozen'); END")
    shared = daemon.post(recording.share_path, {"visibility": "public"}).json
    daemon.expect_log("set_recording_share mirror write failed")
    assert daemon.get(recording.share_path).json == shared | READY
    daemon.expect_log("share-state cache refresh failed")
    assert daemon.delete(recording.share_path).json == {"deleted": True}
    daemon.expect_log("clear_recording_share mirror write failed")


def test_a_share_is_its_owners_alone(daemon, platform, recording):
    public = {"visibility": "public"}
    shared = daemon.post(recording.share_path, public).json
    hidden = {"visibility": "private", **READY, "data_owned": False}

    daemon.delete("/platform/session")
    assert daemon.get(recording.share_path).json == hidden | {"signed_in": False}
    assert daemon.post(recording.share_path, public).said == (
        409, "sign in to your Tarnvel account to share recordings")
    assert daemon.delete(recording.share_path).said == (409, "sign in to your Tarnvel account to manage sharing")

    platform.sign_in(daemon, "grace")
    assert daemon.get(recording.share_path).json == hidden
    assert daemon.post(recording.share_path, public).said == NO_RECORDING
    assert daemon.delete(recording.share_path).said == NO_RECORDING
    assert len(platform.received(SHARE)) == 1

    platform.sign_in(daemon, "ada")
    assert mirrored(daemon, platform, recording) == shared | READY
