import pytest

from support.client import ScriptedApi, write_control_file
from support.daemon import Daemon
from support.platform import Platform
from support.ports import release_ports


@pytest.fixture(autouse=True)
def _ports():
    yield
    release_ports()


@pytest.fixture
def idle_daemon(tmp_path):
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
