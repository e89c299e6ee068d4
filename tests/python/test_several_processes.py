"""Several processes on one database file, each in a child process of its own."""

from __future__ import annotations

import json
import random
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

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


# Deletes, re-adds and replaces documents for a few seconds; each write of document i
# is its version v: the text names both, and the vector is drawn from (i, v).
CHURN = textwrap.dedent(
    """
    import random, sys, time
    import _quillfen_ext as ext
    path, seconds, count, dim = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    engine = ext.NativeEngine(path, dim)
    def document(i, version):
        rng = random.Random(i * 1000 + version)
        chunk = ext.DocumentChunkInput()
        chunk.text = f"common word{i} v{version}"
        chunk.embedding = [rng.uniform(-1.0, 1.0) for _ in range(dim)]
        doc = ext.DocumentInput()
        doc.document_id, doc.metadata, doc.chunks = f"d{i}", '{"i": %d}' % i, [chunk]
        return doc
    if seconds == 0:
        engine.add_documents([document(i, 0) for i in range(count)])
        sys.exit(0)
    rng, version, until = random.Random(7), 1, time.time() + seconds
    while time.time() < until:
        i = rng.randrange(count)
        if version % 3 == 0:
            engine.upsert_documents([document(i, version)])
        else:
            engine.delete_documents([f"d{i}"])
            engine.add_documents([document(i, version)])
        version += 1
    print(version - 1)
    """
)


def churn_vector(i: int, version: int, dim: int) -> list:
    rng = random.Random(i * 1000 + version)
    return [rng.uniform(-1.0, 1.0) for _ in range(dim)]


def cosine_distance(a, b) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / ((sum(x * x for x in a) * sum(y * y for y in b)) ** 0.5)


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read-only"])
def test_searches_answer_from_one_state_while_another_process_deletes_and_re_adds(tmp_path, read_only):
    path, count, dim = str(tmp_path / "churn.db"), 30, 8
    Engine(path, dim=dim).close()  # records the dimension for Engine(path) below
    subprocess.run([sys.executable, "-c", CHURN, path, "0", str(count), str(dim)], check=True)
    failures, searches = [], 0

    def check(hits, query=None):
        for hit in hits:
            prefix = f"common word{hit.document_id[1:]} v"
            if not hit.text.startswith(prefix):
                failures.append(f"{hit.document_id} holds {hit.text!r}")
            elif query is not None:
                version = int(hit.text[len(prefix):])
                expected = cosine_distance(query, churn_vector(int(hit.document_id[1:]), version, dim))
                if abs(expected - hit.score) > 0.05:
                    failures.append(f"{hit.document_id} v{version} at {hit.score}, its vector at {expected}")

    with Engine(path, read_only=read_only) as engine:
        writer = subprocess.Popen([sys.executable, "-c", CHURN, path, "3", str(count), str(dim)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rng = random.Random(3)
        some = {"i": {"$gte": 10}}
        while writer.poll() is None:
            query = [rng.uniform(-1.0, 1.0) for _ in range(dim)]
            text = f"common word{rng.randrange(count)}"
            try:
                check(engine.dense(query, k=5), query)
                check(engine.dense(query, k=5, where=some), query)
                check(engine.sparse(text, k=5))
                check(engine.sparse(text, k=5, where=some))
                check(engine.hybrid(text, query, k=5))
                check(engine.memory(text, query, k=5, decay=0.1, where=some))
                check(engine.explain(text, query, k=5, decay=0.1))
                searches += 1
            except Exception as exc:  # noqa: BLE001 - every failure is reported below
                failures.append(f"{type(exc).__name__}: {exc}")
        out, err = writer.communicate()
    assert writer.returncode == 0, err
    assert int(out) > 10 and searches > 10
    assert not failures, f"{len(failures)} of {searches} searches failed, the first: {failures[0]}"
