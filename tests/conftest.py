import contextlib
import itertools

import pytest

from support.baresip import Baresip
from support.client import ScriptedApi, write_control_file
from support.daemon import Daemon
from support.history import History
from support.kamailio import Kamailio
from support.line import Line
from support.platform import Platform
from support.ports import release_ports
from support.private_dns import PrivateDns, relocated
from support.private_routes import PrivateRoutes
from support.sip_peer import SipPeer
from support.sound_card import SoundCard
from support.speech import ModelHub, install_model


def pytest_collection_modifyitems(items):
    items[:] = map(relocated, items)


@pytest.fixture(autouse=True)
def _ports():
    yield
    release_ports()


@pytest.fixture
def idle_daemon(tmp_path, peers):
    """A daemon that is not started yet. Unless the test has ended it, it must survive and shut down in order."""
    daemon = Daemon(tmp_path / "home")
    yield daemon
    if daemon.process:
        try:
            if daemon.process.returncode is None:
                daemon.stop()
            assert " ERROR tarnvel_base" not in daemon.log_text, "an exception escaped a task"
        finally:
            print(daemon.log_text)


@pytest.fixture
def daemon(idle_daemon):
    return idle_daemon.start()


@pytest.fixture
def history(daemon):
    daemon.sql("UPDATE cloud_sync_settings SET enabled = 0")
    return History(daemon)


@pytest.fixture
def platform():
    """The stand-in for the cloud platform. `platform.sign_in(daemon)` brings the two together."""
    with Platform() as platform:
        yield platform


@pytest.fixture
def scripted_api(idle_daemon):
    """What the client commands of `idle_daemon` find in the daemon's place."""
    with ScriptedApi() as api:
        write_control_file(idle_daemon.data_dir, api.bind)
        yield api


@pytest.fixture
def peers():
    """Ends what the fixtures below have started, once the daemon has taken its leave of them."""
    with contextlib.ExitStack() as stack:
        yield stack


@pytest.fixture
def kamailio(peers, tmp_path):
    provider = Kamailio(tmp_path / "kamailio")
    peers.callback(provider.stop)
    return provider.start()


@pytest.fixture
def baresip(peers, kamailio, tmp_path):
    """`baresip("bob", codec="opus", says=tone(1000), auto_answer=True)` is a phone registered with `kamailio`."""
    numbers = itertools.count()

    def start(user, provider=kamailio, **how):
        phone = Baresip(tmp_path / f"baresip{next(numbers)}", provider, user, **how)
        peers.callback(phone.stop)
        return phone.wait_registered()

    return start


@pytest.fixture
def sip_peer(peers):
    """`sip_peer("carol")` is a new scripted peer; `sip_peer("eve", host="127.0.0.2")` one on another address."""
    return lambda *user, **how: peers.enter_context(SipPeer(*user, **how))


@pytest.fixture
def sound_card(peers):
    """Add its `env` to the daemon's."""
    return peers.enter_context(contextlib.closing(SoundCard())).plug_in()


@pytest.fixture
def phone(idle_daemon, sound_card):
    """A running daemon with a microphone and a speaker."""
    idle_daemon.env |= sound_card.env
    return idle_daemon.start()


@pytest.fixture
def peer(sip_peer):
    """The scripted peer that is both the provider of `line` and the far end of its calls."""
    return sip_peer("bob")


@pytest.fixture
def line(phone, peer):
    """Registered with `peer` as alice."""
    line = Line(phone, peer)
    line.expect_state("registered")
    return line


@pytest.fixture
def private_dns(peers, tmp_path):
    dns = PrivateDns(tmp_path)
    peers.callback(dns.stop)
    return dns


@pytest.fixture
def private_routes(peers):
    """Routes that the test may take away and give back; see `PrivateRoutes`."""
    routes = PrivateRoutes()
    peers.callback(routes.mend_all)
    return routes


@pytest.fixture
def speech_settings(tmp_path):
    """The settings that have calls transcribed by the tiny model."""
    return install_model(tmp_path / "model")


@pytest.fixture
def model_hub(peers):
    return peers.enter_context(contextlib.closing(ModelHub()))
