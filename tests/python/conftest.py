"""Shared fixtures: engines and mock model files."""

from __future__ import annotations

import importlib.util
import os
import pathlib
import socket

import pytest

import _quillfen_ext as ext
from support import MOCK_HEADER, make_document, unit

# Read by Ray when it is first imported: no usage statistics, and every node address on
# loopback (otherwise Ray looks up this machine's own interface address).
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"


def pytest_addoption(parser):
    if importlib.util.find_spec("pytest_asyncio") is None:
        # pyproject.toml sets pytest-asyncio's options for the framework tests, which are
        # skipped where the frameworks (and so pytest-asyncio) are not installed.
        parser.addini("asyncio_mode", "unused: pytest-asyncio is not installed")
        parser.addini("asyncio_default_fixture_loop_scope", "unused: pytest-asyncio is not installed")


@pytest.fixture
def write_model(tmp_path: pathlib.Path):
    """Writes a model file with the given content and returns its path as a str."""

    def write(content: str, name: str = "model.txt") -> str:
        path = tmp_path / name
        path.write_bytes(content.encode())
        return str(path)

    return write


@pytest.fixture
def mock_model(write_model):
    """Path of a valid mock model file for the given dimension."""

    def for_dim(dim: int) -> str:
        return write_model(f"{MOCK_HEADER}\ndim={dim}\n", name=f"mock-{dim}.model")

    return for_dim


@pytest.fixture
def corpus_engine():
    """An in-memory engine of dimension 4 holding three small documents."""
    engine = ext.NativeEngine(":memory:", 4)
    engine.add_documents(
        [
            make_document("alpha", [("the quick brown fox", unit(4, 0)), ("jumps over the dog", unit(4, 1))]),
            make_document("beta", [("a lazy dog sleeps", unit(4, 2))]),
            make_document("gamma", [("quick thinking wins", [0.5, 0.5, 0.0, 0.0])]),
        ]
    )
    return engine


def _real_models_dir() -> pathlib.Path:
    from quillfen.embedders.models import models_dir

    return models_dir()


#: Where the user's installed models are, read before any test hides them.
REAL_MODELS_DIR = _real_models_dir()


@pytest.fixture(autouse=True)
def no_installed_models(tmp_path_factory, monkeypatch):
    """Every test sees an empty model folder, so installed models never change what a test does."""
    monkeypatch.setenv("QUILLFEN_MODELS_DIR", str(tmp_path_factory.mktemp("models")))
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")


@pytest.fixture(autouse=True)
def no_network(monkeypatch):
    """Tests never reach another machine: connecting anywhere but this host fails the test."""
    original = socket.socket.connect

    def guarded(sock, address):
        host = address[0] if isinstance(address, tuple) else address
        if sock.family == socket.AF_UNIX or host in ("localhost", "::1") or str(host).startswith("127."):
            return original(sock, address)
        raise AssertionError(f"a test tried to connect to {address!r}")

    monkeypatch.setattr(socket.socket, "connect", guarded)


@pytest.fixture
def installed_default_model() -> pathlib.Path:
    """The folder of the installed default model; the test is skipped when it is not installed."""
    from quillfen.embedders.models import DEFAULT_MODEL

    folder = REAL_MODELS_DIR / DEFAULT_MODEL
    if not (folder / "model.onnx").is_file():
        pytest.skip(f"the default model is not installed (quillfen models --install {DEFAULT_MODEL})")
    return folder


@pytest.fixture(scope="session")
def ray_cluster():
    """One local Ray cluster for the whole run: a head and two worker nodes of one CPU
    each, a small object store, no dashboard, no usage statistics, no token
    authentication, every address on loopback. Ended by the processes it started
    (never ``ray stop``, which would end every Ray process of the machine), also when
    a test fails. Skips where Ray is not installed (Python < 3.10)."""
    pytest.importorskip("ray", reason="the cluster tests need the ray extra (Python 3.10+)")
    from quillfen.cluster import LocalCluster

    cluster = LocalCluster(workers=2, cpus=1, object_store_mb=80)
    try:
        import ray.data

        ray.data.DataContext.get_current().enable_progress_bars = False
        yield cluster
    finally:
        cluster.shutdown()
