"""The extension's own SQLite beside Python's sqlite3 module: one process, one file.

The engine runs the SQLite compiled into the extension; Python's sqlite3 module runs
the system's. Both may have the same database file open at once, and the file stays
what an older stock SQLite reads and writes.
"""

from __future__ import annotations

import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import _quillfen_ext as ext
from support import make_document

PINNED = Path(__file__).resolve().parents[2] / "third_party" / "sqlite" / "VERSION"

# Counts and checks the file in a fresh process, with Python's sqlite3.
CHECK = textwrap.dedent(
    """
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1])
    print(db.execute("SELECT COUNT(*) FROM documents").fetchone()[0],
          db.execute("SELECT COUNT(*) FROM app_notes").fetchone()[0],
          db.execute("PRAGMA integrity_check").fetchone()[0])
    """
)


def version_tuple(text: str) -> tuple:
    return tuple(int(part) for part in text.split("."))


def add(engine, name: str) -> None:
    chunk = (f"note {name} about tea", [1.0, 0.5, 0.0, float(len(name))])
    engine.add_documents([make_document(name, [chunk], '{"name": "%s"}' % name)])


def seen_by_another_process(path) -> list:
    done = subprocess.run([sys.executable, "-c", CHECK, str(path)], capture_output=True, text=True, check=True)
    return done.stdout.split()


def test_the_extension_runs_its_own_recent_sqlite():
    version = ext.sqlite_version()
    assert version_tuple(version) >= (3, 46), version
    if PINNED.is_file():
        assert version == PINNED.read_text().strip()


def test_python_sqlite3_reads_and_writes_the_file_while_the_engine_has_it_open(tmp_path):
    path = tmp_path / "shared.db"
    engine = ext.NativeEngine(str(path), 4)
    add(engine, "a")
    with sqlite3.connect(path) as other:
        assert other.execute("SELECT document_id FROM documents").fetchall() == [("a",)]
        other.execute("CREATE TABLE app_notes (body TEXT)")
        other.execute("INSERT INTO app_notes VALUES ('from the application')")
    other.close()
    # Had Python's close taken the file for its own (checkpointing and deleting the log
    # the engine still writes to), this write would reach no other process.
    add(engine, "b")
    assert [hit.document_id for hit in engine.search_sparse("tea", 5)] == ["a", "b"]
    assert seen_by_another_process(path) == ["2", "1", "ok"]
    del engine
    assert seen_by_another_process(path) == ["2", "1", "ok"]


def test_a_write_through_python_sqlite3_makes_the_engine_wait(tmp_path):
    path = tmp_path / "locked.db"
    engine = ext.NativeEngine(str(path), 4)
    add(engine, "first")
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("CREATE TABLE app_notes (body TEXT)")
    other.execute("BEGIN IMMEDIATE")
    other.execute("INSERT INTO app_notes VALUES ('held')")
    finished = []
    writer = threading.Thread(target=lambda: (add(engine, "second"), finished.append(time.monotonic())))
    started = time.monotonic()
    writer.start()
    time.sleep(0.5)
    assert not finished, "the engine wrote while another library held the write lock"
    other.execute("COMMIT")
    writer.join(timeout=10)
    other.close()
    assert finished and finished[0] - started >= 0.5
    del engine
    assert seen_by_another_process(path) == ["2", "1", "ok"]


def test_the_file_holds_nothing_an_older_sqlite_cannot_read(tmp_path):
    path = tmp_path / "portable.db"
    engine = ext.NativeEngine(str(path), 4)
    for name in ("a", "b", "c"):
        add(engine, name)
    engine.delete_documents(["b"])
    del engine
    header = path.read_bytes()[:100]
    assert header[18:20] == b"\x02\x02", "write-ahead logging, readable since SQLite 3.7.0"
    assert int.from_bytes(header[44:48], "big") <= 4, "schema format 4 at most"
    with sqlite3.connect(path) as stock:
        # FTS5's own format version 4: no FTS5 option newer releases store elsewhere.
        assert stock.execute("SELECT v FROM chunks_fts_config WHERE k = 'version'").fetchone() == (4,)
        assert stock.execute("SELECT DISTINCT typeof(metadata) FROM documents").fetchall() == [("text",)]
        assert stock.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        stock.execute("INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')")
        assert stock.execute("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'tea' ORDER BY rowid").fetchall() \
            == [(1,), (3,)]
    stock.close()
    engine = ext.NativeEngine(str(path), 4)
    assert sorted(hit.document_id for hit in engine.search_sparse("tea", 5)) == ["a", "c"]


@pytest.mark.skipif(sqlite3.sqlite_version_info >= (3, 46), reason="the system's SQLite is as new as the pinned one")
def test_the_two_libraries_are_distinct():
    assert version_tuple(ext.sqlite_version()) > sqlite3.sqlite_version_info
