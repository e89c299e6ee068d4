"""Stemming: chosen when a database is created and kept by the database whatever a later
open asks for. New databases made through quillfen's front ends (the Engine, the CLI, the
MCP server and the framework adapters) stem unless told not to; the native engine keeps
the plain tokenizer unless asked."""

from __future__ import annotations

import importlib.util
import json
import shutil
import subprocess
import sys
from pathlib import Path

import _quillfen_ext as ext
import pytest

from quillfen import Engine, cli
from quillfen.settings import DatabaseSettings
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
    assert ext.NativeEngine(":memory:", 2).stemming() is False


def _engine(path, stemming):
    Engine(path, 8, embedder="hashing", **stemming).close()


def _cli(path, stemming):
    notes = path.parent / "notes"
    notes.mkdir(exist_ok=True)
    (notes / "a.txt").write_text("Connected components of graphs.\n", encoding="utf-8")
    flag = {(): [], (True,): ["--stemming"], (False,): ["--no-stemming"]}[tuple(stemming.values())]
    assert cli.main(["ingest", str(notes), "--db", str(path), "--model", "hashing", "--dim", "8", *flag]) == 0


def _mcp(path, stemming):
    if importlib.util.find_spec("mcp") is None:
        pytest.skip("the MCP server needs the mcp extra")
    from quillfen.mcp_server import create_server

    create_server(path, "hashing", **stemming)


def _langchain(path, stemming):
    pytest.importorskip("langchain_core", reason="the LangChain adapter needs the langchain extra")
    from langchain_core.embeddings import DeterministicFakeEmbedding

    from quillfen.integrations.langchain import QuillfenVectorStore

    QuillfenVectorStore(DeterministicFakeEmbedding(size=8), path, **stemming).close()


def _llamaindex(path, stemming):
    pytest.importorskip("llama_index.core", reason="the LlamaIndex adapter needs the llamaindex extra")
    from quillfen.integrations.llamaindex import QuillfenVectorStore

    QuillfenVectorStore(path, dim=8, **stemming).close()


def stems(path) -> bool:
    """Whether the database at ``path`` stems, read without its embedder."""
    engine = ext.NativeEngine(str(path), DatabaseSettings.load(str(path)).dim, read_only=True)
    return engine.stemming()


FRONT_ENDS = {"engine": _engine, "cli": _cli, "mcp": _mcp, "langchain": _langchain, "llamaindex": _llamaindex}


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("stemming, expected", [({}, True), ({"stemming": True}, True), ({"stemming": False}, False)])
def test_new_databases_stem_unless_told_not_to(tmp_path, front_end, stemming, expected):
    path = tmp_path / "new.db"
    FRONT_ENDS[front_end](path, stemming)
    assert stems(path) is expected


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_an_existing_database_keeps_its_tokenizer(tmp_path, front_end):
    """A database made before stemming was the default (plain tokenizer) stays plain when
    a front end opens it with its defaults, and a stemmed one stays stemmed when told not to stem."""
    for made_with, opened_with in ((False, {}), (True, {"stemming": False})):
        path = tmp_path / f"made-{made_with}.db"
        FRONT_ENDS[front_end](path, {"stemming": made_with})
        FRONT_ENDS[front_end](path, opened_with)
        assert stems(path) is made_with


def test_engine_search_finds_other_forms_by_default(tmp_path):
    with Engine(tmp_path / "e.db", embedder="hashing", dim=32) as engine:
        engine.add_texts({"n1": "the swimmers swam in connected pools"})
        assert [hit.document_id for hit in engine.sparse("connection", k=3)] == ["n1"]
    with Engine(tmp_path / "p.db", embedder="hashing", dim=32, stemming=False) as engine:
        engine.add_texts({"n1": "the swimmers swam in connected pools"})
        assert engine.sparse("connection", k=3) == []


def test_cli_console_script_stems_by_default(tmp_path):
    assert SCRIPT, "the quillfen console script is not installed"
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "a.txt").write_text("Connected components of graphs.\n", encoding="utf-8")

    def run(*args):
        proc = subprocess.run([SCRIPT, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    run("ingest", "--db", "stemmed.db", "--model", "hashing", "--dim", "32", str(notes))
    run("ingest", "--db", "plain.db", "--model", "hashing", "--dim", "32", "--no-stemming", str(notes))
    assert json.loads(run("stats", "--db", "stemmed.db", "--json"))["stemming"] is True
    assert json.loads(run("stats", "--db", "plain.db", "--json"))["stemming"] is False
    assert "a.txt" in run("search", "--db", "stemmed.db", "--mode", "sparse", "connecting")
    assert "no results" in run("search", "--db", "plain.db", "--mode", "sparse", "connecting")
    assert cli.build_parser().parse_args(["mcp", "--no-stemming"]).stemming is False
    assert cli.build_parser().parse_args(["mcp"]).stemming is True
