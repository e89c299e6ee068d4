"""Engine(path, read_only=True): searches an existing database and writes nothing."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import _quillfen_ext as ext
from quillfen import Engine

SCRIPT = shutil.which("quillfen", path=str(Path(sys.executable).parent)) or shutil.which("quillfen")
NOBODY = 65534


@pytest.fixture
def database(tmp_path):
    path = tmp_path / "notes.db"
    with Engine(path, dim=16, embedder="hashing") as engine:
        engine.add_texts({"tea": "green tea at eighty degrees", "coffee": "espresso at nine bar"})
    return path


def snapshot(folder: Path):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def every_mode(engine):
    # No decay: a memory score with decay moves with the clock between the two opens.
    return [engine.search("tea", k=2, mode=mode, decay=0.0) for mode in ("dense", "sparse", "hybrid", "memory")]


def test_searches_like_a_writable_engine_and_leaves_every_file_alone(database):
    with Engine(database) as writable:
        expected = every_mode(writable)
    before = snapshot(database.parent)
    with Engine(database, read_only=True) as engine:
        assert engine.read_only and engine.embedder == "hashing" and engine.dim == 16
        assert every_mode(engine) == expected
        assert engine.document_ids() == ["coffee", "tea"]
    after = snapshot(database.parent)
    # SQLite's shared-memory file for readers may come and go; the database, its
    # sidecar and the settings file do not change.
    after.pop("notes.db-shm", None), before.pop("notes.db-shm", None)
    after.pop("notes.db-wal", None), before.pop("notes.db-wal", None)
    assert after == before


def test_creates_no_file_but_the_log_and_shared_memory_that_sqlite_readers_need(database):
    folder = database.parent
    before = snapshot(folder)
    assert not {"notes.db-wal", "notes.db-shm"} & set(before)  # the writer removed them as it closed
    with Engine(database, read_only=True) as engine:
        engine.search("tea", k=1)
    after = snapshot(folder)
    assert set(after) - set(before) <= {"notes.db-wal", "notes.db-shm"}
    assert after.get("notes.db-wal", b"") == b""
    assert {name: data for name, data in after.items() if name in before} == before
    # While a writer has the database open, both exist already: nothing is created.
    with Engine(database) as writer:
        writer.search("tea", k=1)
        present = sorted(os.listdir(folder))
        with Engine(database, read_only=True) as engine:
            engine.search("tea", k=1)
            assert sorted(os.listdir(folder)) == present


@pytest.mark.parametrize(
    "write",
    [
        lambda e: e.add_document("new", ["new text"]),
        lambda e: e.add_documents([]),
        lambda e: e.add_texts({"new": "new text"}),
    ],
    ids=["add_document", "add_documents of nothing", "add_texts"],
)
def test_every_write_raises_and_stores_nothing(database, write):
    with Engine(database, read_only=True) as engine:
        with pytest.raises(RuntimeError, match="opened read-only"):
            write(engine)
        assert len(engine) == 2


def test_needs_a_database_file(tmp_path):
    with pytest.raises(ValueError, match="database file"):
        Engine(":memory:", dim=4, read_only=True)
    with pytest.raises(ValueError, match="read-only engine needs a database file"):
        ext.NativeEngine(":memory:", 4, read_only=True)
    missing = tmp_path / "missing.db"
    with pytest.raises(RuntimeError, match="failed to open database"):
        Engine(missing, dim=4, read_only=True)
    assert not missing.exists() and list(tmp_path.iterdir()) == []


def unprivileged(command, folder):
    """``command`` run so that it cannot write ``folder`` (root writes anywhere, so as
    another user); skips when that cannot be arranged here."""
    prefix = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root without setpriv to drop privileges")
        prefix = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    # The command-line tool also needs its dependencies, which may live where the
    # interpreter's owner alone can read them.
    if prefix and subprocess.run([*prefix, sys.executable, "-c", "import quillfen.cli"], capture_output=True).returncode:
        pytest.skip("the unprivileged user cannot run this interpreter or import quillfen's CLI from it")
    probe = subprocess.run([*prefix, sys.executable, "-c", f"open({str(folder / 'probe')!r}, 'w')"],
                           capture_output=True)
    if probe.returncode == 0:
        os.unlink(folder / "probe")
        pytest.skip("the folder stays writable for the child")
    return [*prefix, *command]


@pytest.fixture
def shared_folder():
    """A folder outside pytest's private temporary tree, which other users can reach."""
    folder = Path(tempfile.mkdtemp(prefix="quillfen-read-only-"))
    folder.chmod(0o755)
    yield folder
    folder.chmod(0o755)
    shutil.rmtree(folder)


def test_cli_searches_a_database_in_a_directory_it_cannot_write(shared_folder):
    assert SCRIPT, "the quillfen console script is not installed"
    folder = shared_folder
    database = folder / "notes.db"
    with Engine(database, dim=16, embedder="hashing") as engine:
        engine.add_texts({"tea": "green tea at eighty degrees", "coffee": "espresso at nine bar"})
    for path in folder.iterdir():
        path.chmod(0o444)
    before = snapshot(folder)
    folder.chmod(0o555)
    try:
        search, stats = (
            subprocess.run(unprivileged([SCRIPT, "--db", str(database), *args], folder), capture_output=True,
                           text=True, timeout=120)
            for args in (["search", "green tea", "--json", "-k", "1"], ["stats", "--json"])
        )
    finally:
        folder.chmod(0o755)
    assert search.returncode == 0, search.stderr
    assert '"document_id": "tea"' in search.stdout
    assert stats.returncode == 0, stats.stderr
    assert '"documents": 2' in stats.stdout
    assert snapshot(folder) == before
