import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from harness import REPO, SERVICE_USER, NotifySocket, Vault, free_port, sanitized

sys.path.insert(0, str(REPO / "tools" / "operator-sim"))

from sim import OperatorSim  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


def _failed(request) -> bool:
    return any(getattr(getattr(request.node, "report_" + w, None), "failed", False) for w in ("setup", "call"))


@pytest.fixture
def sim():
    """The operator's server, listening."""
    server = OperatorSim().start()
    yield server
    server.stop()


@pytest.fixture
def dead_port():
    """A port on which nothing listens: connections are refused."""
    return free_port()


def _vault(request, tmp_path, port):
    vault = Vault(tmp_path / "root", port)
    yield vault
    if vault.running:
        try:
            vault.stop()
        except AssertionError:
            vault.kill()
    reports = vault.sanitizer_reports() if sanitized() else []
    if _failed(request) or reports:
        for number, path in enumerate(vault.runs, start=1):
            print("---- taxvault log, run %d ----" % number)
            print("\n".join(path.read_text(encoding="utf-8", errors="replace").splitlines()[-150:]))
    if reports:
        pytest.fail("sanitizer reports: %s" % "; ".join(reports), pytrace=False)


@pytest.fixture
def vault(request, tmp_path, sim):
    """An installation of the service talking to the simulator (not started)."""
    yield from _vault(request, tmp_path, sim.port)


@pytest.fixture
def user_vault(request, sim):
    """An installation whose data folder belongs to SERVICE_USER, mode 0700, as the package makes it."""
    if os.geteuid() != 0:
        pytest.skip("runs the service as another user")
    # Outside pytest's own temporary folder, which only root may enter.
    base = Path(tempfile.mkdtemp(prefix="taxvault-owner-"))
    os.chmod(base, 0o711)
    account = pwd.getpwnam(SERVICE_USER)
    try:
        for vault in _vault(request, base, sim.port):
            os.chown(vault.data_dir, account.pw_uid, account.pw_gid)
            os.chmod(vault.data_dir, 0o700)
            yield vault
    finally:
        shutil.rmtree(base)


@pytest.fixture
def notify():
    """$NOTIFY_SOCKET's other end, as systemd holds it."""
    manager = NotifySocket()
    yield manager
    manager.socket.close()


@pytest.fixture
def offline_vault(request, tmp_path, dead_port):
    """An installation whose operator port refuses connections (not started)."""
    yield from _vault(request, tmp_path, dead_port)


@pytest.fixture
def make_sim():
    """Starts simulators on demand (for a server that comes back on a known port)."""
    started = []

    def make(port: int = 0, **kwargs) -> OperatorSim:
        server = OperatorSim(port=port, **kwargs).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


class SmallDisk:
    """A file system of its own under the data folder, filled up on demand."""

    def __init__(self, path: Path):
        self.path = path
        self.filler = path / "filler"

    def leave(self, room: int) -> None:
        """Takes all the free space but `room` bytes."""
        info = os.statvfs(self.path)
        taken = info.f_bavail * info.f_frsize - room
        with open(self.filler, "wb") as filler:
            if taken > 0:
                os.posix_fallocate(filler.fileno(), 0, taken)

    def clear(self) -> None:
        self.filler.unlink()


@pytest.fixture
def small_disk(vault):
    """The data folder on a small file system of its own (the tests run as root)."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", str(vault.data_dir)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("no file system can be mounted here: %s" % (mounted.stderr.strip() or mounted.returncode))
    yield SmallDisk(vault.data_dir)
    if vault.running:
        vault.kill()  # its files are on the disk
    subprocess.run(["umount", str(vault.data_dir)], check=True)
