"""Stemming: chosen when a database is created, through the native engine, the Engine
API and the CLI, and kept by the database whatever a later open asks for."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import _quillfen_ext as ext
import pytest

from quillfen import Engine
from support import make_document

SCRIPT = shutil.which("quillfen", path=str(Path(sys.executable).parent)) or shutil.which("quillfen")


@pytest.mark.parametrize("created_with", [False, True])
def test_native_engine_keeps_the_tokenizer_it_was_created_with(tmp_path, created_with):
    path = str(tmp_path / "s.db")
    engine = ext.NativeEngine(path, 2, stemming=created_with)
    engine.add_documents([make_document("a", [("runners were running", [1.0, 0.0])])])
    assert engine.stemming() is created_with
    del engine
    for reopened_with in (False, True):
        again = ext.NativeEngine(path, 2, stemming=reopened_with)
        assert again.stemming() is created_with
        hits = [hit.document_id for hit in again.search_sparse("runs", 5)]
        assert hits == (["a"] if created_with else [])
        del again
    reader = ext.NativeEngine(path, 2, read_only=True)
    assert reader.stemming() is created_with


def test_engine_api_stemming(tmp_path):
    with Engine(tmp_path / "e.db", embedder="hashing", dim=32, stemming=True) as engine:
        engine.add_texts({"n1": "the swimmers swam in connected pools"})
        assert engine.stemming
        assert [hit.document_id for hit in engine.sparse("connection", k=3)] == ["n1"]
    with Engine(tmp_path / "e.db") as engine:
        assert engine.stemming
    with Engine(":memory:", dim=4) as plain:
        assert not plain.stemming


def test_cli_ingest_with_stemming(tmp_path):
    assert SCRIPT, "the quillfen console script is not installed"
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "a.txt").write_text("Connected components of graphs.\n", encoding="utf-8")

    def run(*args):
        proc = subprocess.run([SCRIPT, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    run("ingest", "--db", "stemmed.db", "--model", "hashing", "--dim", "32", "--stemming", str(notes))
    run("ingest", "--db", "plain.db", "--model", "hashing", "--dim", "32", str(notes))
    assert json.loads(run("stats", "--db", "stemmed.db", "--json"))["stemming"] is True
    assert json.loads(run("stats", "--db", "plain.db", "--json"))["stemming"] is False
    found = run("search", "--db", "stemmed.db", "--mode", "sparse", "connecting")
    assert "a.txt" in found
