import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from servers import Servers, Tls, port_in_use, port_lock, wait_port  # noqa: E402
from support import Release, launcher_path, under_wine  # noqa: E402


def pytest_configure(config):
    # Files the launcher creates get the permission bits it asks for, less the
    # usual mask of 022: the same on every machine.
    os.umask(0o022)


def pytest_report_header(config):
    return f"launcher: {launcher_path()}" + (" (under Wine)" if under_wine() else "")


@pytest.fixture(scope="session", autouse=True)
def launcher_binary():
    path = launcher_path()
    if not os.path.isfile(path):
        pytest.exit(f"no launcher at {path}: build it and set LAUNCHER", returncode=2)
    return path


@pytest.fixture(scope="session", autouse=True)
def exclusive_port(launcher_binary):
    """One run of the suite at a time on this machine: they share the port and
    the name of the CA in the trust store."""
    with port_lock():
        yield


@pytest.fixture(scope="session")
def tls(exclusive_port, tmp_path_factory):
    """A throwaway CA in the system trust store for the whole run."""
    material = Tls(tmp_path_factory.mktemp("tls")).make()
    try:
        material.trust()
        yield material
    finally:
        material.untrust()


@pytest.fixture
def game(tmp_path):
    """The game folder: the launcher's working directory."""
    folder = tmp_path / "game"
    folder.mkdir()
    return folder


@pytest.fixture
def release(tmp_path):
    return Release(tmp_path / "server")


@pytest.fixture
def servers(tls, tmp_path):
    manager = Servers(tls, tmp_path / "servers")
    try:
        yield manager
    finally:
        manager.stop()


@pytest.fixture
def nginx(servers, release):
    return servers.nginx(release.root)


@pytest.fixture
def fault(servers, release):
    return servers.fault(release.root)


@pytest.fixture
def no_server():
    """Nothing answers on the launcher's port."""
    wait_port(False)
    assert not port_in_use()
