"""The ``threads`` keyword: parallel insertion into the dense index, at ingestion and
when the index is rebuilt at open, gives the same stored data and the same answers."""

from __future__ import annotations

import os
import random

import pytest

import _quillfen_ext as ext
import quillfen
from quillfen.engine import core_count
from support import make_document

DIM = 12


def _documents(count, seed=5):
    rng = random.Random(seed)
    return [make_document(f"doc-{i}", [(f"text {i} word{i % 7}", [rng.gauss(0, 1) for _ in range(DIM)])])
            for i in range(count)], rng


def test_parallel_ingestion_finds_every_chunk_under_its_own_id(tmp_path):
    docs, _ = _documents(600)
    db = str(tmp_path / "t.db")
    engine = ext.NativeEngine(db, DIM, threads=4)
    engine.add_documents(docs[:300], threads=4)
    engine.add_documents(docs[300:], threads=3)
    assert engine.chunk_count() == 600
    for doc in docs[::13]:
        hit = engine.search_dense(doc.chunks[0].embedding, 1)[0]
        assert hit.document_id == doc.document_id
        assert hit.score == pytest.approx(0.0, abs=1e-5)


def test_parallel_rebuild_at_open_answers_like_a_serial_one(tmp_path):
    docs, rng = _documents(800)
    db = str(tmp_path / "t.db")
    ext.NativeEngine(db, DIM).add_documents(docs)
    queries = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(30)]

    def rebuilt(threads):
        os.remove(db + ".usearch")
        engine = ext.NativeEngine(db, DIM, threads=threads)
        assert not engine.loaded_index_from_sidecar()
        return [[(h.document_id, h.score) for h in engine.search_dense(q, 5)] for q in queries]

    serial, parallel = rebuilt(1), rebuilt(4)
    same = sum(s[0] == p[0] for s, p in zip(serial, parallel))
    assert same >= len(queries) - 2  # approximate search: the same nearest hit within noise
    for hits in parallel:
        assert [score for _, score in hits] == sorted(score for _, score in hits)
    # The sidecar written by the parallel rebuild is adopted by a plain open.
    assert ext.NativeEngine(db, DIM).loaded_index_from_sidecar()


@pytest.mark.parametrize("threads", [0, -1, 2.5, "2"])
def test_bad_thread_counts_are_refused(threads):
    docs, _ = _documents(2)
    with pytest.raises((ValueError, TypeError), match="threads|incompatible"):
        ext.NativeEngine(":memory:", DIM, threads=threads)
    with pytest.raises((ValueError, TypeError), match="threads|incompatible"):
        ext.NativeEngine(":memory:", DIM).add_documents(docs, threads=threads)


@pytest.mark.parametrize("threads", [0, -1, 2.5, "2", True])
def test_engine_refuses_bad_thread_counts(threads):
    with pytest.raises(ValueError, match="threads"):
        quillfen.Engine(":memory:", DIM, threads=threads)


def test_engine_uses_the_core_count_by_default(tmp_path):
    assert core_count() >= 1
    with quillfen.Engine(":memory:", DIM) as engine:
        assert engine.threads == core_count()
    with quillfen.Engine(str(tmp_path / "a.db"), DIM, threads=2) as engine:
        assert engine.threads == 2
        engine.add_documents([{"id": "x", "texts": ["alpha"], "embeddings": [[1.0] * DIM]}])
        assert [h.document_id for h in engine.dense([1.0] * DIM, k=1)] == ["x"]
