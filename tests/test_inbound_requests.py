"""What reaches a line from outside its calls: who may ring it, and what it refuses to carry out."""

import contextlib
import re
import socket
import time

import pytest

from support.line import Call, Line, connect
from support.sip_call import SDP
from support.sip_message import Message, address_of, new_token, parameter
from support.waiting import until

STRANGER, PROVIDER, POOL = "127.0.0.3", "127.0.0.2", "127.0.0.4"
ALLOW = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE"
OFFER = f"v=0\r\no=- 1 1 IN IP4 {STRANGER}\r\ns=-\r\nc=IN IP4 {STRANGER}\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
# What a caller may choose of a call's stored and published texts: a display name and an address of 256 bytes each.
FEW_HUNDRED = 600
# As long as a datagram allows.
CHOSEN_FROM = f'"{"n" * 60_000}" <sip:{"u" * 2_000}@127.0.0.1>'


def without_line_parameter(contact):
    """The contact that the line registered, as anyone who guesses its address and port would write it."""
    assert parameter(contact, "line"), contact
    return re.sub(r";line=[^;>]*", "", contact)


def nothing_arrives(sock):
    sock.settimeout(1)
    with pytest.raises(TimeoutError):
        sock.recv(65536)


def ringing_calls(daemon):
    return [event for event in daemon.events.all() if event["kind"] == "incoming_call"]


@pytest.fixture
def provider(sip_peer):
    """The line's registrar and the far end of its calls, on an address of its own."""
    return sip_peer("bob", host=PROVIDER)


@pytest.fixture
def provided_line(phone, provider):
    line = Line(phone, provider)
    line.expect_state("registered")
    return line


def test_a_storm_of_calls_from_a_stranger_rings_nothing_while_the_provider_gets_through(
        phone, provided_line, provider):
    contact = provider.bindings["alice"]
    target, destination = without_line_parameter(contact), address_of(contact)
    offer = provider.new_request("INVITE", target, SDP, OFFER)
    with socket.socket(type=socket.SOCK_DGRAM) as stranger:
        stranger.bind((STRANGER, 0))
        via = f"SIP/2.0/UDP {STRANGER}:{stranger.getsockname()[1]};branch=z9hG4bK"
        # A method of the stranger's choosing is quoted in a few hundred bytes.
        odd = provider.new_request("X" * 8000, target, {"Via": f"{via}odd"})
        stranger.sendto(bytes(odd), destination)
        # The provider's OPTIONS shows that each burst has been read, not lost to a full socket.
        for burst in range(30):
            for n in range(50):
                stranger.sendto(bytes(offer.changed({"Via": f"{via}{burst}x{n}", "Call-ID": new_token()})),
                                destination)
            assert provider.request("OPTIONS", contact).response().status == 200
            if burst == 15:
                far = provider.dial("alice")
                call = provided_line.incoming().answer()
                far.connected()
        nothing_arrives(stranger)

    far.hang_up()
    call.ended("hangup_remote")
    assert [event["id"] for event in ringing_calls(phone)] == [call.id]
    assert [row["id"] for row in phone.get("/calls").json["items"]] == [call.id]
    assert {entry["call_id"] for entry in phone.get("/logs").json["entries"]} <= {None, call.id}
    warning = phone.expect_log("request from outside the provider dropped")
    assert f"source={STRANGER}:" in warning and "WARN" in warning
    assert f"method={'X' * 256}… not_logged=0" in warning and len(warning) < 1024
    assert phone.log_text.count("request from outside the provider dropped") == 1


def read_through(peer, contact):
    """All that the provider sent before has been read once its OPTIONS is answered. A burst may have filled the
    line's socket, so another is sent whenever one goes unanswered for a second, as a phone would repeat it."""
    for _ in range(30):
        with contextlib.suppress(TimeoutError):
            assert peer.request("OPTIONS", contact).response(timeout=1).status == 200
            return
    raise TimeoutError("the provider's OPTIONS went unanswered")


def test_what_an_admitted_source_sends_over_and_over_is_logged_once(phone, line, peer):
    call, far = connect(line, peer)
    contact = peer.bindings["alice"]
    plain = OFFER.replace(STRANGER, "127.0.0.1")
    # Each as the provider's address may send it as often as it likes, or a caller that it relays, or the far end.
    destination = address_of(contact)

    def outside(method, headers, body=""):
        return lambda: peer.begin(peer.new_request(method, contact, headers, body), destination)

    floods = [
        ("inbound INVITE offers no codec we speak; answered 488",
         outside("INVITE", SDP, plain.replace("RTP/AVP 0", "RTP/AVP" + " 3" * 20_000))),
        ("peer BYE matched no live dialog — call will not tear down from this BYE",
         outside("BYE", {"To": f"<{contact}>;tag={new_token()}"})),
        ("inbound INVITE has no usable SDP offer; skipping", outside("INVITE", SDP, "v=0\r\n" + "x" * 20_000)),
        ("inbound INVITE lacked the headers a dialog requires", outside("INVITE", SDP | {"From": f"<{peer.uri()}>"},
                                                                         plain)),
        ("ignoring malformed Session-Expires header: invalid Session-Expires interval",
         lambda: far.request("UPDATE", {"Session-Expires": "x" * 20_000})),
        ("inbound REFER (being transferred) not supported — declining 501",
         lambda: far.request("REFER", {"Refer-To": f"<{peer.uri('carol')}>"})),
        ("could not answer session refresh re-INVITE",
         lambda: far.request("INVITE", SDP, far.media.sdp().replace("RTP/AVP", "RTP/SAVP" + "x" * 20_000))),
    ]
    for line_text, send_one in floods:
        before = len(phone.log.all())
        for _ in range(30):
            for _ in range(50):
                send_one()
            read_through(peer, contact)
        meanwhile = phone.log.all()[before:]
        assert sum(len(line) + 1 for line in meanwhile) < 100 << 10, line_text
        assert all(len(line) < 2 << 10 for line in meanwhile), line_text
        assert sum(f" {line_text} " in line + " " for line in meanwhile) == 1, line_text

    assert [event["id"] for event in phone.get("/calls/live").json] == [call.id]
    assert far.hang_up().status == 200
    call.ended("hangup_remote")
    assert [event["id"] for event in ringing_calls(phone)] == []


def size_of(text):
    return len(text.encode())


def longest_stored(daemon):
    """In bytes: the longest party of a call, and the longest summary and event of the activity log."""
    [longest] = daemon.sql("SELECT (SELECT max(length(CAST(party AS BLOB))) FROM calls),"
                           " (SELECT max(length(CAST(summary AS BLOB))) FROM events),"
                           " (SELECT max(length(CAST(detail_json AS BLOB))) FROM events)")
    return longest


def test_a_callers_name_and_address_are_kept_in_a_few_hundred_bytes_and_a_real_one_whole(phone, line, peer):
    real = "Zoë Ångström-Łukasiewicz 张伟"
    for chosen, party in [(CHOSEN_FROM, None), (f'"{real}" <sip:zoe@127.0.0.1>', f"{real} <sip:zoe@127.0.0.1>")]:
        far = peer.dial("alice", headers={"From": f"{chosen};tag={new_token()}"})
        rung = phone.events.expect("incoming_call", account_id=line.id)
        call = Call(phone, rung["id"])
        answer = phone.get("/calls/live")
        [live] = answer.json
        far.cancel().response(200)
        row = call.ended("missed")
        texts = [rung["from"], live["party"], row["party"]]
        if party:
            assert texts == [party] * 3
            assert f"Incoming call from {party}" in [entry["summary"] for entry in phone.get("/logs").json["entries"]]
        else:
            assert all(size_of(text) < FEW_HUNDRED and text.startswith("n" * 200) for text in texts), texts
            assert rung["from"] == f"{'n' * 256}… <sip:{'u' * 252}…>"
            assert size_of(answer.text) < 2 * FEW_HUNDRED
            print(f"incoming_call from {size_of(rung['from'])} bytes, /calls/live {size_of(answer.text)} bytes")

    party, summary, event = longest_stored(phone)
    assert party < FEW_HUNDRED and summary < FEW_HUNDRED and event < 2 * FEW_HUNDRED


def test_ten_seconds_of_calls_with_names_of_60_kb_from_the_provider_take_a_few_megabytes(phone, line, peer):
    contact = peer.bindings["alice"]
    destination = address_of(contact)

    def database_size():
        return sum(file.stat().st_size for file in phone.data_dir.glob("tarnvel.db*"))

    offer = peer.new_request("INVITE", contact, SDP | {"From": f"{CHOSEN_FROM};tag=a"},
                             OFFER.replace(STRANGER, "127.0.0.1"))
    before = database_size()
    with socket.socket(type=socket.SOCK_DGRAM) as provider:
        # The provider's address, which anyone can write on a datagram.
        provider.bind(("127.0.0.1", 0))
        via = f"SIP/2.0/UDP 127.0.0.1:{provider.getsockname()[1]};branch=z9hG4bK"
        began = time.monotonic()
        while time.monotonic() - began < 10:
            for _ in range(20):
                invite = offer.changed({"Via": via + new_token(), "Call-ID": new_token()})
                provider.sendto(bytes(invite), destination)
                provider.sendto(bytes(invite.sibling("CANCEL")), destination)
            assert all(size_of(call["party"]) < FEW_HUNDRED for call in phone.get("/calls/live").json)
            read_through(peer, contact)
    # A burst may have overflowed the line's socket, and a call whose CANCEL was lost rings on until it is turned away.
    for ringing in phone.get("/calls/live").json:
        assert Call(phone, ringing["id"]).act("reject") == (202, "rejected")
    until(lambda: phone.get("/calls/live").json == [], "the end of every call")
    [(calls,)] = phone.sql("SELECT count(*) FROM calls")
    grown = database_size() - before
    print(f"{calls} calls grew the database by {grown} bytes, {grown // max(calls, 1)} for each")
    # A sanitizer's build takes a few dozen calls in 10 s, where the release takes over a thousand; what each row holds
    # tells below.
    assert calls > 20 and grown < 20 << 20
    assert all(size_of(event["from"]) < FEW_HUNDRED for event in ringing_calls(phone))
    party, summary, event = longest_stored(phone)
    print(f"longest party {party}, summary {summary}, event {event} bytes")
    assert party < FEW_HUNDRED and summary < FEW_HUNDRED and event < 2 * FEW_HUNDRED


def test_each_call_that_the_far_end_ends_is_logged(phone, line, peer):
    for _ in range(2):
        call, far = connect(line, peer)
        assert far.hang_up().status == 200
        call.ended("hangup_remote")
        phone.expect_log("peer BYE — firing call termination")
    assert phone.log_text.count("peer BYE — firing call termination") == 2


def test_a_malformed_session_timer_is_logged_in_the_words_of_its_kind_with_the_value_cut(phone, line, peer):
    far = peer.dial("alice", headers={"Session-Expires": "90", "Min-SE": "x" * 20_000})
    line.incoming().answer()
    far.connected()
    warning = phone.expect_log("ignoring malformed Min-SE header")
    assert warning.endswith(f" WARN tarnvel_sip::session_timer: ignoring malformed Min-SE header {'x' * 256}…: "
                            "invalid digit found in string not_logged=0")
    far.request("UPDATE", {"Session-Expires": "+" + "1" * 20_000}).response()
    warning = phone.expect_log("ignoring malformed Session-Expires header")
    assert warning.endswith(": ignoring malformed Session-Expires header: invalid Session-Expires interval "
                            f"+{'1' * 222}… not_logged=0")
    assert far.hang_up().status == 200


def test_one_accounts_flood_holds_back_no_line_of_another(phone, sip_peer):
    providers = [sip_peer("bob"), sip_peer("carol")]
    lines = [Line(phone, provider) for provider in providers]
    for line in lines:
        line.expect_state("registered")
    kind = "inbound INVITE has no usable SDP offer; skipping"
    for count, provider in [(300, providers[0]), (1, providers[1])]:
        contact = provider.bindings["alice"]
        for n in range(count):
            provider.begin(provider.new_request("INVITE", contact, SDP, f"v=0\r\n{n}"), address_of(contact))
        read_through(provider, contact)
        phone.expect_log(kind)
    assert phone.log_text.count(kind) == 2


def test_a_call_routed_to_the_registered_contact_rings_from_any_address(phone, provided_line, provider, sip_peer):
    contact = provider.bindings["alice"]
    pool = sip_peer("bob", host=POOL)
    guessed = pool.dial(without_line_parameter(contact))
    far = pool.dial(contact)
    call = provided_line.incoming()
    assert far.invite.response(180).status == 180
    call.answer()
    far.connected().hang_up()
    call.ended("hangup_remote")
    assert [event["id"] for event in ringing_calls(phone)] == [call.id]
    assert not [message for message in pool.received.all() if message["Call-ID"] == guessed.call_id]


def test_a_provider_that_sends_from_another_srv_target_rings_the_line(daemon, private_dns, sip_peer):
    provider, other = sip_peer("bob", host=PROVIDER), sip_peer("carol", host=POOL)
    private_dns.serve({"a.rig.test": PROVIDER, "b.rig.test": POOL},
                      srv=[("_sip._udp.rig.test", "a.rig.test", provider.port, 10),
                           ("_sip._udp.rig.test", "b.rig.test", other.port, 20)])
    line = Line(daemon, provider, domain="rig.test", port=None)
    line.expect_state("registered")
    far = other.dial(without_line_parameter(provider.bindings["alice"]))
    call = line.incoming()
    assert call.act("reject") == (202, "rejected")
    assert far.invite.response().status == 486
    call.ended("rejected_local")


def test_an_offer_we_cannot_speak_is_refused_before_it_rings(phone, line, peer):
    plain = OFFER.replace(STRANGER, "127.0.0.1")
    for offer in plain.replace("RTP/AVP 0", "RTP/AVP 3 18"), plain.replace("RTP/AVP", "RTP/SAVP"):
        far = peer.dial("alice", sdp=offer)
        assert far.invite.response().status == 488
        assert [response.status for response in far.invite.responses.all()] == [100, 488]
    # The first of them is logged; the next would be within the minute.
    assert "payload_types=3 18 profile=RTP/AVP " in phone.expect_log(
        "inbound INVITE offers no codec we speak; answered 488")

    far = peer.dial("alice")
    call = line.incoming()
    assert call.act("reject") == (202, "rejected")
    call.ended("rejected_local")
    assert [event["id"] for event in ringing_calls(phone)] == [call.id]
    assert [row["id"] for row in phone.get("/calls").json["items"]] == [call.id]


def test_a_request_we_cannot_carry_out_is_refused_and_changes_nothing(phone, line, peer):
    call, far = connect(line, peer)
    contact = peer.bindings["alice"]
    body = far.media.sdp()

    def invite(**headers):
        return peer.new_request("INVITE", contact, SDP | headers, body)

    def claiming(length):
        request = invite()
        request.claimed_length = length
        return request

    cases = [
        (claiming("-1"), "400 Bad Request: malformed Content-Length", {}),
        (claiming("twelve"), "400 Bad Request: malformed Content-Length", {}),
        (claiming(len(body) + 1), "400 Bad Request: body shorter than its Content-Length", {}),
        (invite(**{"Call-ID": ["one", "two"]}), "400 Bad Request: more than one Call-ID", {}),
        (invite(From=[f"<{peer.uri()}>;tag=a", f"<{peer.uri()}>;tag=b"]), "400 Bad Request: more than one From", {}),
        (invite(CSeq="1 OPTIONS"), "400 Bad Request: CSeq method differs from the request line's", {}),
        (invite(Require="timer, 100rel, gruu"), "420 Bad Extension", {"Unsupported": "100rel, gruu"}),
        (invite(**{"Content-Type": "text/plain"}), "415 Unsupported Media Type", {"Accept": "application/sdp"}),
        (invite(Accept="text/html"), "406 Not Acceptable", {}),
        (peer.new_request("NOVEL", contact), "501 Not Implemented", {"Allow": ALLOW}),
    ]
    for request, status_line, headers in cases:
        response = peer.begin(request, address_of(contact)).response()
        assert response.first_line == f"SIP/2.0 {status_line}", request
        assert {name: response[name] for name in headers} == headers
    broken_bye = far.request("BYE", {"Max-Forwards": [70, 69]}).response()
    assert broken_bye.first_line == "SIP/2.0 400 Bad Request: more than one Max-Forwards"
    # Its number is not kept as the far end's last, so its BYE below still ends the call.
    beyond = far.request("INFO", sequence=2**31).response()
    assert beyond.first_line == "SIP/2.0 400 Bad Request: CSeq number of 2^31 or more"

    assert [event["id"] for event in phone.get("/calls/live").json] == [call.id]
    assert [event["id"] for event in ringing_calls(phone)] == []
    assert far.hang_up().status == 200
    call.ended("hangup_remote")
    assert [row["id"] for row in phone.get("/calls").json["items"]] == [call.id]


def test_what_the_line_does_not_carry_out_is_not_answered_as_done(phone, line, peer):
    contact = peer.bindings["alice"]
    elsewhere = re.sub(r"^sip:", "mailto:", contact)
    cases = [
        ("REGISTER", contact, "405 Method Not Allowed", ALLOW),
        ("SUBSCRIBE", contact, "405 Method Not Allowed", ALLOW),
        ("PUBLISH", contact, "405 Method Not Allowed", ALLOW),
        ("MESSAGE", contact, "405 Method Not Allowed", ALLOW),
        ("PRACK", contact, "481 Call/Transaction Does Not Exist", None),
        ("OPTIONS", contact, "200 OK", ALLOW),
        ("NOTIFY", contact, "200 OK", None),
        ("OPTIONS", elsewhere, "416 Unsupported URI Scheme", None),
        ("MESSAGE", elsewhere, "405 Method Not Allowed", ALLOW),
    ]
    for method, uri, status_line, allow in cases:
        response = peer.begin(peer.new_request(method, uri, {"Event": "presence"}), address_of(contact)).response()
        assert (response.first_line, response["Allow"]) == (f"SIP/2.0 {status_line}", allow), (method, uri)

    call, far = connect(line, peer)
    assert far.request("MESSAGE", {"Content-Type": "text/plain"}, "hello").response().status == 405
    assert far.request("PRACK").response().status == 481
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def by_another_road(peer, far):
    copy = far.invite.request.changed({"Via": peer._new_via()})
    return peer.begin(copy, far.invite.destination).response()


def test_a_copy_of_an_invite_by_another_road_rings_nothing(phone, line, peer):
    far = peer.dial("alice")
    call = line.incoming()
    assert by_another_road(peer, far).status == 482
    call.answer()
    far.connected()
    assert by_another_road(peer, far).status == 482
    assert far.hang_up().status == 200
    call.ended("hangup_remote")
    assert [event["id"] for event in ringing_calls(phone)] == [call.id]
    assert [row["id"] for row in phone.get("/calls").json["items"]] == [call.id]


def rejected(call, far):
    assert call.act("reject") == (202, "rejected")
    assert far.invite.response().status >= 400


def cancelled(call, far):
    assert far.cancel().response().status == 200
    assert far.invite.response().status == 487


def answered_and_hung_up(call, far):
    call.answer()
    far.connected()
    assert far.hang_up().status == 200


@pytest.mark.parametrize("first_ends", [rejected, cancelled, answered_and_hung_up])
def test_a_copy_of_an_invite_that_comes_after_the_first_has_its_answer_rings_nothing(phone, line, peer, first_ends):
    far = peer.dial("alice")
    call = line.incoming()
    first_ends(call, far)
    call.ended()
    time.sleep(0.2)
    assert by_another_road(peer, far).status == 482
    assert [event["id"] for event in ringing_calls(phone)] == [call.id]
    assert [row["id"] for row in phone.get("/calls").json["items"]] == [call.id]
