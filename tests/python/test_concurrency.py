"""Many threads on one engine: searches run while batches are ingested."""

from __future__ import annotations

import collections
import random
import threading

import _quillfen_ext as ext
from support import make_document

DIM = 16
BATCHES = 24
PER_BATCH = 20


def batch(number, rng):
    return [
        make_document(
            f"b{number:02d}-d{i:02d}",
            [(f"common batch{number:02d} item{i}", [rng.uniform(-1, 1) for _ in range(DIM)])],
        )
        for i in range(PER_BATCH)
    ]


def batch_counts(results):
    return collections.Counter(r.document_id[:3] for r in results)


def test_searches_see_each_batch_entirely_or_not_at_all(tmp_path):
    engine = ext.NativeEngine(str(tmp_path / "shared.db"), DIM)
    rng = random.Random(5)
    batches = [batch(n, rng) for n in range(BATCHES)]
    errors = []
    partial = []
    done = threading.Event()

    def writer():
        try:
            for documents in batches:
                engine.add_documents(documents)
        except Exception as exc:  # noqa: BLE001 - recorded and asserted below
            errors.append(exc)
        finally:
            done.set()

    def reader(seed):
        local = random.Random(seed)
        try:
            while not done.is_set():
                query = [local.uniform(-1, 1) for _ in range(DIM)]
                total = BATCHES * PER_BATCH
                for results in (
                    engine.search_sparse("common", total),
                    engine.search_dense(query, total),
                    engine.search_hybrid("common", query, total),
                ):
                    counts = batch_counts(results)
                    partial.extend(c for c in counts.values() if c != PER_BATCH)
                if engine.chunk_count() % PER_BATCH:
                    partial.append("count")
        except Exception as exc:  # noqa: BLE001 - recorded and asserted below
            errors.append(exc)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    assert partial == []
    assert engine.chunk_count() == BATCHES * PER_BATCH
    assert set(batch_counts(engine.search_sparse("common", 10_000)).values()) == {PER_BATCH}


def test_parallel_searches_agree_with_sequential_ones(tmp_path):
    engine = ext.NativeEngine(str(tmp_path / "read.db"), DIM)
    rng = random.Random(11)
    for n in range(5):
        engine.add_documents(batch(n, rng))
    queries = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(20)]

    def run(q):
        return [(r.document_id, r.score) for r in engine.search_hybrid("common item3", q, 10)]

    expected = [run(q) for q in queries]
    results = {}

    def worker(t):
        results[t] = [run(q) for q in queries]

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results.values())
