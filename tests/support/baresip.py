"""A real phone, driven through its control socket.

It sends no RTP while it holds a call, offers telephone events at 8000 Hz only, and knows neither session timers
nor Replaces: those take a `SipPeer`.
"""

import contextlib
import json
import socket
import struct
import threading

from .audio import Listener, Sound, silence
from .ports import free_port
from .program import Program
from .waiting import PATIENCE, Inbox

# Without its channel count, Opus is not found and the call quietly runs on PCMU.
CODECS = {"pcmu": ("PCMU", 8000), "pcma": ("PCMA", 8000), "opus": ("opus/48000/1", 48000)}
RTP_PORTS = 16
WAV_HEADER = struct.Struct("<24xI16x")

CONFIG = """\
sip_listen        127.0.0.1:{sip_port}
net_interface     127.0.0.1
rtp_ports         {rtp_ports[0]}-{rtp_ports[1]}
ctrl_tcp_listen   127.0.0.1:{control_port}
statmode_default  off
audio_source      {source}
audio_player      {player}
audio_alert       none,none
ausrc_srate       {rate}
ausrc_channels    1
auplay_srate      48000
auplay_channels   1
snd_path          {directory}
opus_stereo       no
opus_sprop_stereo no
opus_bitrate      28000
opus_inbandfec    yes
opus_application  voip
module_path       /usr/lib/baresip/modules
module            g711.so
module            opus.so
{modules}
{extra}
module_tmp        account.so
module_app        menu.so
module_app        ctrl_tcp.so
"""


class Baresip(Listener):
    """Registered with the provider. In each call it repeats the sound `says`, from the start.

    Given a `sound_card`, it talks and listens through that in place of `says`; `extra` lines go into its
    configuration.
    """

    def __init__(self, directory, provider, user, codec="pcmu", says=None, auto_answer=False, sound_card=None,
                 extra=""):
        self.uri = provider.uri(user)
        self.events = Inbox()
        self._directory = directory
        self._responses = Inbox()
        self._control = None
        # It also listens on the port above its SIP port.
        sip_port, self._control_port, rtp_port = free_port(2), free_port(), free_port(RTP_PORTS)

        directory.mkdir()
        codec, rate = CODECS[codec]
        self.rtp_ports = range(rtp_port + 1, rtp_port + RTP_PORTS - 1)
        if sound_card:
            # The card resamples, so one rate serves every codec.
            devices, modules, rate = ("alsa,default", "alsa,default"), ["alsa"], 48000
        else:
            # It hangs up when it has nothing more to say.
            (says or silence()).at_rate(rate).endless().write(directory / "voice.wav")
            devices, modules = (f"aufile,{directory}/voice.wav", "aubridge,nil"), ["aufile", "aubridge", "sndfile"]
        (directory / "config").write_text(CONFIG.format(
            directory=directory, sip_port=sip_port, control_port=self._control_port, rate=rate,
            rtp_ports=(self.rtp_ports[0], self.rtp_ports[-1]), source=devices[0], player=devices[1],
            modules="\n".join(f"module            {name}.so" for name in modules), extra=extra))
        (directory / "accounts").write_text(
            f"<{self.uri}>;auth_pass={provider.password};regint=600;audio_codecs={codec}"
            f";answermode={'auto' if auto_answer else 'manual'}\n")
        self.program = Program("stdbuf", "-oL", "baresip", "-4", "-f", directory,
                               env=sound_card.env if sound_card else None)
        self.program.name = user

    def wait_registered(self):
        # It says so on the control socket before anybody can be connected there.
        self.program.expect_log("200 OK")
        self._control = socket.create_connection(("127.0.0.1", self._control_port))
        threading.Thread(target=self._read_netstrings, daemon=True).start()
        return self

    def _read_netstrings(self):
        with contextlib.suppress(OSError), self._control, self._control.makefile("rb") as stream:
            while size := b"".join(iter(lambda: stream.read(1).strip(b":"), b"")):
                message = json.loads(stream.read(int(size) + 1)[:-1], strict=False)
                (self._responses if "response" in message else self.events).put(message)
        self._responses.close()
        self.events.close()

    def stop(self):
        """It vanishes, without a BYE."""
        self.program.kill()
        (self._directory / "voice.wav").unlink(missing_ok=True)

    def command(self, name, parameters=""):
        body = json.dumps({"command": name, "params": parameters}).encode()
        self._control.sendall(b"%d:%s," % (len(body), body))
        response = self._responses.take(bool, f"the response to {name}")
        assert response["ok"], f"{name}: {response['data']}"
        return response["data"]

    def expect(self, kind, timeout=PATIENCE):
        """CALL_INCOMING, CALL_RINGING, CALL_ESTABLISHED, CALL_REMOTE_SDP, CALL_TRANSFER, CALL_CLOSED, ..."""
        return self.events.take(lambda event: event.get("type") == kind, f"{kind} at {self.uri}", timeout)

    def dial(self, uri):
        self.command("dial", uri)

    def answer(self):
        """Waits for a call to ring, and for it to be connected."""
        self.expect("CALL_INCOMING")
        self.command("accept")
        self.expect("CALL_ESTABLISHED")

    def reject(self):
        """Waits for a call to ring, and says 486."""
        self.expect("CALL_INCOMING")
        self.hang_up()

    def hang_up(self):
        """Also cancels a call that still rings."""
        self.command("hangup")

    def press(self, keys):
        self.command("sndcode", keys)

    def expect_keys(self, keys):
        heard = "".join(self.expect("CALL_DTMF_START")["param"] for _ in keys)
        assert heard == keys, f"heard the keys {heard}"

    def hold(self):
        self.command("hold")

    def resume(self):
        self.command("resume")

    def transfer(self, uri):
        self.command("transfer", uri)

    def heard(self):
        """The decoded audio of its latest call, at 48000 Hz for Opus and at 8000 Hz otherwise.

        It ends at the call's first hold.
        """
        dumps = sorted(self._directory.glob("dump-*-dec.wav"))
        data = dumps[-1].read_bytes() if dumps else b""
        if len(data) < WAV_HEADER.size:
            return silence(0)
        # The header's lengths are written only when the call ends.
        return Sound.from_bytes(data[WAV_HEADER.size:], *WAV_HEADER.unpack_from(data))
