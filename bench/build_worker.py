"""One measurement of one quillfen build, for the "builds" section (bench/builds.py).

Run as a script by the interpreter of the build to measure, in a fresh process each
time, so that a filter's or the BM25 index's first use really is the first:

    python build_worker.py PHASE DATA_DIR DB

PHASE is "create" (the search database, once per build), "ingest" (a fresh database,
timed) or "search" (first BM25 build, sparse and dense medians, filters' first and
cached use). DATA_DIR holds texts.json, vectors.f32 and queries.f32 written by the
driver. Prints one JSON object. Needs only the standard library and the build's
_quillfen_ext and quillfen.filters, so that an older build can run it unchanged.
"""

from __future__ import annotations

import array
import json
import os
import statistics
import sys
import time

BUCKETS = 100
SHARES = (10, 50, 100)  # percent of the chunks a filter allows
INGEST_BATCH = 10_000


def load(data_dir: str):
    with open(os.path.join(data_dir, "meta.json")) as f:
        meta = json.load(f)
    with open(os.path.join(data_dir, "texts.json")) as f:
        texts = json.load(f)
    dim = meta["dim"]

    def rows(name: str):
        values = array.array("f")
        with open(os.path.join(data_dir, name), "rb") as f:
            values.frombytes(f.read())
        return [values[i:i + dim].tolist() for i in range(0, len(values), dim)]

    return meta, texts, rows("vectors.f32"), rows("queries.f32")


def documents(ext, texts, vectors, first: int, count: int) -> list:
    out = []
    for i in range(first, first + count):
        chunk = ext.DocumentChunkInput()
        chunk.text = texts[i]
        chunk.embedding = vectors[i]
        chunk.created_at_unix_seconds = 1_000_000 + i
        document = ext.DocumentInput()
        document.document_id = str(i)
        document.metadata = '{"bucket": %d, "name": "chunk %d"}' % (i % BUCKETS, i)
        document.chunks = [chunk]
        out.append(document)
    return out


def remove(db: str) -> None:
    for suffix in ("", "-wal", "-shm", ".usearch", ".usearch.tmp", ".quillfen.json"):
        try:
            os.remove(db + suffix)
        except FileNotFoundError:
            pass


def ingest(ext, texts, vectors, dim: int, db: str, count: int) -> float:
    """Seconds to store `count` chunks in batches of INGEST_BATCH."""
    remove(db)
    engine = ext.NativeEngine(db, dim)
    documents_per_batch = [documents(ext, texts, vectors, lo, min(INGEST_BATCH, count - lo))
                           for lo in range(0, count, INGEST_BATCH)]
    start = time.perf_counter()
    for batch in documents_per_batch:
        engine.add_documents(batch)
    seconds = time.perf_counter() - start
    del engine
    return seconds


def ingest_with_the_python_api(texts, vectors, dim: int, db: str, count: int) -> float:
    """The same through quillfen.Engine with its defaults, closed at the end (a build
    that saves the index at checkpoints saves it then)."""
    from quillfen import Engine

    remove(db)
    engine = Engine(db, dim)
    batches = [[{"id": str(i), "texts": [texts[i]], "embeddings": [vectors[i]]}
                for i in range(lo, min(count, lo + INGEST_BATCH))] for lo in range(0, count, INGEST_BATCH)]
    start = time.perf_counter()
    for batch in batches:
        engine.add_documents(batch)
    engine.close()
    return time.perf_counter() - start


def main() -> None:
    phase, data_dir, db = sys.argv[1:4]
    import _quillfen_ext as ext
    from quillfen.filters import compile_filter

    meta, texts, vectors, queries = load(data_dir)
    dim = meta["dim"]
    out: dict = {"sqlite": ext.sqlite_version() if hasattr(ext, "sqlite_version") else None}
    if phase == "create":
        ingest(ext, texts, vectors, dim, db, len(texts))
        # The first filter on a database file adds an index of chunks by document; made
        # here so that the filters' first use below measures the filter alone.
        engine = ext.NativeEngine(db, dim)
        engine.search_dense(queries[0], 10, filter=compile_filter({"bucket": {"$gte": BUCKETS}}, None))
    elif phase == "ingest":
        count = meta["ingest_chunks"]
        out["ingest_chunks_per_s"] = count / ingest(ext, texts, vectors, dim, db, count)
        out["engine_ingest_chunks_per_s"] = count / ingest_with_the_python_api(texts, vectors, dim, db, count)
        remove(db)
    elif phase == "search":
        engine = ext.NativeEngine(db, dim)
        query_texts = meta["query_texts"]
        start = time.perf_counter()
        engine.search_sparse(query_texts[0], 10)
        out["first_sparse_ms"] = (time.perf_counter() - start) * 1e3
        sparse, dense = [], []
        for text, vector in zip(query_texts, queries):
            t0 = time.perf_counter()
            engine.search_sparse(text, 10)
            t1 = time.perf_counter()
            engine.search_dense(vector, 10)
            t2 = time.perf_counter()
            sparse.append(t1 - t0)
            dense.append(t2 - t1)
        out["sparse_median_ms"] = statistics.median(sparse) * 1e3
        out["dense_median_ms"] = statistics.median(dense) * 1e3
        for share in SHARES:
            condition = compile_filter({"bucket": {"$lt": share * BUCKETS // 100}}, None)
            start = time.perf_counter()
            engine.search_dense(queries[0], 10, filter=condition)
            out[f"filter_{share}_first_ms"] = (time.perf_counter() - start) * 1e3
            cached = []
            for vector in queries[1:51]:
                t0 = time.perf_counter()
                engine.search_dense(vector, 10, filter=condition)
                cached.append(time.perf_counter() - t0)
            out[f"filter_{share}_cached_ms"] = statistics.median(cached) * 1e3
    else:
        raise SystemExit(f"unknown phase {phase!r}")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
