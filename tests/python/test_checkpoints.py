"""quillfen.Engine saves its index file at checkpoints by default: writes count what the
file lacks, close() saves it, and a process that ends first loses nothing."""

from __future__ import annotations

import sqlite3
import subprocess
import sys
import textwrap

import pytest

from quillfen import Engine

DIM = 16


def tables(path) -> set:
    with sqlite3.connect(path) as db:
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def test_writes_wait_for_a_checkpoint_and_close_saves(tmp_path):
    db = tmp_path / "notes.db"
    with Engine(db, DIM, embedder="hashing") as engine:
        engine.add_texts({f"n{i}": f"note number {i}" for i in range(200)})
        engine.checkpoint()
        saved = (tmp_path / "notes.db.usearch").read_bytes()
        engine.add_texts({"late": "a late note"})
        engine.delete(["n3"])
        assert engine.unsaved_changes == 2  # below 1% of 200: nothing saved yet
        assert (tmp_path / "notes.db.usearch").read_bytes() == saved
    assert {"chunk_changes", "chunk_changes_state"} <= tables(db)
    with Engine(db) as reopened:
        assert reopened.loaded_index_from_sidecar and reopened.unsaved_changes == 0
        assert [hit.document_id for hit in reopened.search("late note", k=1)] == ["late"]
        assert "n3" not in {hit.document_id for hit in reopened.search("note number 3", k=200, mode="dense")}


def test_saving_after_every_write_keeps_the_database_as_it_was(tmp_path):
    db = tmp_path / "plain.db"
    with Engine(db, DIM, embedder="hashing", checkpoints=False) as engine:
        engine.add_texts({"a": "alpha"})
        assert engine.unsaved_changes == 0
    assert "chunk_changes" not in tables(db)


def test_a_killed_process_loses_nothing(tmp_path):
    db = tmp_path / "killed.db"
    with Engine(db, DIM, embedder="hashing") as engine:
        engine.add_texts({"first": "the first note"})
    script = textwrap.dedent(f"""
        import os
        from quillfen import Engine
        engine = Engine({str(db)!r})
        engine.add_texts({{"second": "the second note"}})
        engine.delete(["first"])
        os._exit(0)  # ends without closing: nothing saved
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    with Engine(db) as reopened:
        assert reopened.loaded_index_from_sidecar  # the older file, brought level
        assert reopened.unsaved_changes == 0  # taken in, and saved at once: more than 1% of the index
        assert [hit.document_id for hit in reopened.search("note", k=5, mode="dense")] == ["second"]
        assert [hit.document_id for hit in reopened.search("note", k=5, mode="sparse")] == ["second"]


@pytest.mark.parametrize("name, value", [("checkpoint_share", -1), ("checkpoint_seconds", float("nan")),
                                         ("checkpoint_share", float("inf")), ("checkpoint_seconds", True)])
def test_settings_are_checked(tmp_path, name, value):
    with pytest.raises(ValueError, match=name):
        Engine(tmp_path / "x.db", DIM, embedder="hashing", **{name: value})
