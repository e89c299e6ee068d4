"""Several processes on one database file, each in a child process of its own."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import _quillfen_ext as ext
from quillfen import Engine

SCRIPT = shutil.which("quillfen", path=str(Path(sys.executable).parent)) or shutil.which("quillfen")

# Each child waits for a shared start time, so that all of them open and write at once.
CHILD = textwrap.dedent(
    """
    import sys, time
    import _quillfen_ext as ext
    path, start, name = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    while time.time() < start:
        time.sleep(0.001)
    engine = ext.NativeEngine(path, 4)
    doc = ext.DocumentInput()
    doc.document_id = name
    chunk = ext.DocumentChunkInput()
    chunk.text = "written by " + name
    chunk.embedding = [1.0, float(len(name)), 0.0, 0.5]
    doc.chunks = [chunk]
    engine.add_documents([doc])
    """
)


def start_children(count, argv_for):
    start = time.time() + 1.0
    return [
        subprocess.Popen([sys.executable, "-c", *argv_for(i, start)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for i in range(count)
    ]


def finish(children):
    results = [(child.wait(timeout=120), child.stderr.read()) for child in children]
    for child in children:
        child.stdout.close()
        child.stderr.close()
    return results


def test_concurrent_first_opens_and_writes_of_a_new_database_all_succeed(tmp_path):
    path = str(tmp_path / "new.db")
    children = start_children(6, lambda i, start: [CHILD, path, str(start), f"child-{i}"])
    for returncode, stderr in finish(children):
        assert returncode == 0, stderr
    engine = ext.NativeEngine(path, 4)
    assert engine.chunk_count() == 6
    assert sorted(r.document_id for r in engine.search_sparse("written", 10)) == [f"child-{i}" for i in range(6)]


def test_a_long_lived_engine_sees_another_process_commit_and_saves_a_matching_sidecar(tmp_path):
    path = str(tmp_path / "shared.db")
    engine = ext.NativeEngine(path, 4)
    doc = ext.DocumentInput()
    doc.document_id = "mine"
    chunk = ext.DocumentChunkInput()
    chunk.text = "my own words"
    chunk.embedding = [0.0, 0.0, 1.0, 0.0]
    doc.chunks = [chunk]

    (returncode, stderr), = finish(start_children(1, lambda i, start: [CHILD, path, str(time.time()), "elsewhere"]))
    assert returncode == 0, stderr
    query = [1.0, 9.0, 0.0, 0.5]
    assert [r.document_id for r in engine.search_dense(query, 1)] == ["elsewhere"]

    engine.add_documents([doc])
    expected = [(r.document_id, r.score) for r in engine.search_dense(query, 5)]
    del engine
    reopened = ext.NativeEngine(path, 4)
    assert reopened.loaded_index_from_sidecar()
    assert [(r.document_id, r.score) for r in reopened.search_dense(query, 5)] == expected


def test_concurrent_ingest_runs_all_finish_and_store_every_file_once(tmp_path):
    assert SCRIPT, "the quillfen console script is not installed"
    notes = tmp_path / "notes"
    notes.mkdir()
    # More files than one ingest batch holds, so that the runs interleave their batches.
    for i in range(150):
        (notes / f"note-{i:03}.txt").write_text(f"note number {i} about topic{i % 7} " * (1 + i % 5))
    children = [
        subprocess.Popen([SCRIPT, "--db", "shared.db", "ingest", "notes", "--window", "16", "--overlap", "4"],
                         cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(4)
    ]
    for returncode, stderr in finish(children):
        assert returncode == 0, stderr

    with Engine(str(tmp_path / "shared.db")) as engine:
        ids = engine.document_ids()
        assert ids == sorted(f"notes/note-{i:03}.txt" for i in range(150))
        expected_chunks = sum(len(ext.chunk_text(p.read_text(), 16, 4)) for p in notes.iterdir())
        assert len(engine) == expected_chunks
        # Every file is found by the dense side, once.
        for i in (0, 73, 149):
            text = (notes / f"note-{i:03}.txt").read_text()
            hits = engine.dense(engine.embed(ext.chunk_text(text, 16, 4)[0].text), k=3)
            assert hits[0].document_id == f"notes/note-{i:03}.txt"
    stats = json.loads(subprocess.run([SCRIPT, "--db", "shared.db", "stats", "--json"], cwd=tmp_path,
                                      capture_output=True, text=True, check=True).stdout)
    assert stats["documents"] == 150 and stats["chunks"] == expected_chunks
