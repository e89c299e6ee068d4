"""Section "edits": filtered dense search against an exact filtered scan, the cost of
deletes and upserts, memory search against hybrid search, and the dense index over
many delete and insert cycles."""

from __future__ import annotations

import os
import sqlite3
import statistics
import time

import numpy as np

from .common import Config, Dataset, Row, ext, percentile

SECTION = "9 edits"
BUCKETS = 1000
SELECTIVITIES = (0.001, 0.01, 0.1, 0.5, 1.0)


def documents(texts, vectors, first: int, created_at: int = 1_000_000) -> list:
    """One document per chunk, metadata {"bucket": position % 1000}."""
    m = ext()
    out = []
    for offset, (text, vector) in enumerate(zip(texts, vectors)):
        i = first + offset
        chunk = m.DocumentChunkInput()
        chunk.text = text
        chunk.embedding = vector.tolist()
        chunk.created_at_unix_seconds = created_at + i
        doc = m.DocumentInput()
        doc.document_id = str(i)
        doc.metadata = '{"bucket": %d}' % (i % BUCKETS)
        doc.chunks = [chunk]
        out.append(doc)
    return out


def unit_rows(vectors: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors / np.where(norms == 0, 1, norms)


def exact_top(units: np.ndarray, ids: np.ndarray, query: np.ndarray, k: int) -> set:
    if len(ids) == 0:
        return set()
    scores = units[ids] @ (query / np.linalg.norm(query))
    top = np.argsort(-scores, kind="stable")[:k]
    return {int(ids[t]) for t in top}


def per_call(fn, repeats: int) -> list[float]:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def run(cfg: Config, data: Dataset, workdir: str) -> list[Row]:
    from quillfen.filters import compile_filter

    m = ext()
    rows: list[Row] = []
    path = os.path.join(workdir, "edits.db")
    engine = m.NativeEngine(path, cfg.dim)
    start = time.perf_counter()
    for lo in range(0, cfg.n, 10_000):
        engine.add_documents(documents(data.texts[lo:lo + 10_000], data.vectors[lo:lo + 10_000], lo))
    ingest_per_chunk = (time.perf_counter() - start) / cfg.n

    units = unit_rows(data.vectors.astype(np.float64))
    buckets = np.arange(cfg.n) % BUCKETS
    queries = data.query_vectors[: min(cfg.queries, 200)]
    k = 10

    # Filtered dense search: recall against an exact scan of the allowed chunks, and
    # latency against the unfiltered search, interleaved query by query.
    for share in SELECTIVITIES:
        limit = max(1, int(round(share * BUCKETS)))
        allowed = np.nonzero(buckets < limit)[0]
        condition = compile_filter({"bucket": {"$lt": limit}}, None)
        recalls, plain, filtered = [], [], []
        first = per_call(lambda: engine.search_dense(queries[0].tolist(), k, filter=condition), 1)[0]
        for q in queries:
            v = q.tolist()
            t0 = time.perf_counter()
            engine.search_dense(v, k)
            t1 = time.perf_counter()
            hits = engine.search_dense(v, k, filter=condition)
            t2 = time.perf_counter()
            plain.append(t1 - t0)
            filtered.append(t2 - t1)
            truth = exact_top(units, allowed, q, k)
            got = {int(h.document_id) for h in hits}
            recalls.append(len(got & truth) / max(1, min(k, len(truth))))
        mp, mf = statistics.median(plain), statistics.median(filtered)
        rows.append(Row(SECTION, f"filtered dense recall@10, {share:.1%} of {cfg.n:,} allowed",
                        statistics.mean(recalls), "recall", "exact filtered scan", 1.0, statistics.mean(recalls),
                        f"{len(allowed):,} allowed chunks; min recall {min(recalls):.2f}"))
        rows.append(Row(SECTION, f"filtered dense latency, {share:.1%} allowed", mf * 1e3, "ms",
                        "unfiltered dense search", mp * 1e3, mf / mp,
                        f"p95 {percentile(filtered, 95) * 1e3:.2f} ms; goal <= 2x; the filter's first use "
                        f"(allowed ids read from the table, then cached) {first * 1e3:.0f} ms"))

    rows.extend(long_list(engine, queries, data.query_texts[: len(queries)], k))

    # Memory search against hybrid search; before this change each fused hit's
    # creation time was read by (document_id, chunk_index), which no index serves:
    # replayed here with the same statement per hit.
    lookup = sqlite3.connect(path)
    texts = data.query_texts[: len(queries)]
    hybrid, memory, replay = [], [], []
    for i, (q, text) in enumerate(zip(queries, texts)):
        v = q.tolist()
        if i % 2:  # alternate which search runs first, so neither always meets warm caches
            t0 = time.perf_counter()
            engine.search_memory(text, v, k, 0.1)
            memory.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        fused = engine.search_hybrid(text, v, k)
        t1 = time.perf_counter()
        if i % 2 == 0:
            engine.search_memory(text, v, k, 0.1)
            memory.append(time.perf_counter() - t1)
        t2 = time.perf_counter()
        # Each replayed lookup reads the whole table: a few queries give the median.
        for hit in fused if i < 20 else ():
            lookup.execute("SELECT created_at FROM chunks WHERE document_id = ? AND chunk_index = ?",
                           (hit.document_id, hit.chunk_index)).fetchone()
        t3 = time.perf_counter()
        hybrid.append(t1 - t0)
        if i < 20:
            replay.append((t1 - t0) + (t3 - t2))
    lookup.close()
    mh = statistics.median(hybrid)
    rows.append(Row(SECTION, "memory search latency (k=10)", statistics.median(memory) * 1e3, "ms", "hybrid search",
                    mh * 1e3, statistics.median(memory) / mh, "creation times read by the statements that find "
                    "the hits; goal <= 1.1x"))
    rows.append(Row(SECTION, "memory search as before: hybrid + a lookup per hit (replayed)",
                    statistics.median(replay) * 1e3, "ms", "hybrid search", mh * 1e3, statistics.median(replay) / mh,
                    "the per-hit (document_id, chunk_index) statement the memory search ran until now"))

    # Deletes and upserts. The sidecar write alone: an empty ingestion rewrites it.
    sidecar = per_call(lambda: engine.add_documents([]), 3)
    rows.append(Row(SECTION, "sidecar write (whole index)", statistics.median(sidecar) * 1e3, "ms", "", None, None,
                    f"{os.path.getsize(path + '.usearch') / 2**20:.0f} MiB file; every delete and upsert pays it"))
    rng = np.random.default_rng(cfg.seed)
    next_id = cfg.n
    victims = iter(rng.permutation(cfg.n))
    for batch in (1, 10, 100):
        ids = [str(next(victims)) for _ in range(batch)]
        t = per_call(lambda: engine.delete_documents(ids), 1)[0]
        rows.append(Row(SECTION, f"delete {batch} document(s) of 1 chunk", t / batch * 1e3, "ms/chunk",
                        "ingestion per chunk (bulk)", ingest_per_chunk * 1e3, (t / batch) / ingest_per_chunk,
                        f"{t * 1e3:.0f} ms per call, sidecar write included"))
    for batch in (1, 10, 100):
        ids = [str(next(victims)) for _ in range(batch)]
        fresh = documents(data.texts[:batch], data.vectors[:batch] + 0.01, 0)
        for doc, doc_id in zip(fresh, ids):
            doc.document_id = doc_id
        t = per_call(lambda: engine.upsert_documents(fresh), 1)[0]
        rows.append(Row(SECTION, f"upsert {batch} document(s) of 1 chunk", t / batch * 1e3, "ms/chunk",
                        "ingestion per chunk (bulk)", ingest_per_chunk * 1e3, (t / batch) / ingest_per_chunk,
                        f"{t * 1e3:.0f} ms per call"))
    del engine

    rows.extend(cycles(cfg, data, workdir, next_id))
    rows.extend(churn(cfg, workdir))
    return rows


def long_list(engine, queries, texts, k: int) -> list[Row]:
    """A $in of 100,000 values (ten buckets among values no document holds) against the
    $in of just those ten, which allows the same chunks: compiling it, its first use by a
    dense search (the allowed ids read from the table), and sparse searches, which
    evaluate it in SQL each time. Passes interleaved."""
    from quillfen.filters import compile_filter

    wanted = list(range(10))
    wheres = {"long": {"bucket": {"$in": [BUCKETS + i for i in range(100_000 - len(wanted))] + wanted}},
              "short": {"bucket": {"$in": wanted}}}
    compile_s = {name: per_call(lambda: compile_filter(where, None), 3) for name, where in wheres.items()}
    condition = {name: compile_filter(where, None) for name, where in wheres.items()}
    first = {name: per_call(lambda: engine.search_dense(queries[0].tolist(), k, filter=c), 1)[0]
             for name, c in condition.items()}
    expected = [h.document_id for h in engine.search_sparse(texts[0], k, filter=condition["short"])]
    if [h.document_id for h in engine.search_sparse(texts[0], k, filter=condition["long"])] != expected:
        raise AssertionError("the long $in allows other chunks than the short one")
    sparse = {name: [] for name in wheres}
    for text in texts[:50]:
        for name, c in condition.items():
            sparse[name].append(per_call(lambda: engine.search_sparse(text, k, filter=c), 1)[0])
    ms = {name: statistics.median(v) * 1e3 for name, v in sparse.items()}
    cs = {name: statistics.median(v) * 1e3 for name, v in compile_s.items()}
    return [
        Row(SECTION, "$in of 100,000 values: first filtered dense search", first["long"] * 1e3, "ms",
            "the same chunks by a $in of 10", first["short"] * 1e3, first["long"] / first["short"],
            f"the filter's first use (allowed ids read from the table); compile_filter {cs['long']:.0f} vs "
            f"{cs['short']:.2f} ms"),
        Row(SECTION, "$in of 100,000 values: filtered sparse search", ms["long"], "ms",
            "the same chunks by a $in of 10", ms["short"], ms["long"] / ms["short"],
            f"median of {len(sparse['long'])} queries, interleaved; the list is one bound JSON array, read "
            "once per search"),
    ]


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def cycles(cfg: Config, data: Dataset, workdir: str, first_new: int) -> list[Row]:
    """Deletes 10% of a collection and inserts as many new chunks, ten times over."""
    m = ext()
    n = min(cfg.n, 20_000)
    path = os.path.join(workdir, "cycles.db")
    engine = m.NativeEngine(path, cfg.dim)
    engine.add_documents(documents(data.texts[:n], data.vectors[:n], 0))
    rng = np.random.default_rng(cfg.seed + 1)
    live = {i: data.vectors[i] for i in range(n)}
    queries = data.query_vectors[:100]
    spare = data.vectors[n:] if cfg.n > n else data.vectors[::-1]

    def recall() -> float:
        ids = np.array(sorted(live))
        units = unit_rows(np.stack([live[i] for i in ids]).astype(np.float64))
        total = 0.0
        for q in queries:
            scores = units @ (q / np.linalg.norm(q))
            truth = {int(ids[t]) for t in np.argsort(-scores)[:10]}
            total += len({int(h.document_id) for h in engine.search_dense(q.tolist(), 10)} & truth) / 10
        return total / len(queries)

    start_recall, start_rss = recall(), resident_mib()
    new_id = max(first_new, n)
    took = []
    for cycle in range(10):
        doomed = rng.choice(sorted(live), size=n // 10, replace=False)
        t0 = time.perf_counter()
        engine.delete_documents([str(i) for i in doomed])
        took.append(time.perf_counter() - t0)
        for i in doomed:
            del live[int(i)]
        picks = rng.integers(len(spare), size=n // 10)
        vectors = spare[picks] + 0.05 * rng.standard_normal((len(picks), cfg.dim), dtype=np.float32)
        docs = documents(["x"] * len(picks), vectors, new_id)
        engine.add_documents(docs)
        for j, v in enumerate(vectors):
            live[new_id + j] = v
        new_id += len(picks)
    end_recall, end_rss = recall(), resident_mib()
    size = os.path.getsize(path + ".usearch")
    del engine
    reopened = m.NativeEngine(path, cfg.dim)
    adopted = reopened.loaded_index_from_sidecar()
    return [
        Row(SECTION, f"dense recall@10 after 10 cycles of deleting and inserting 10% ({n:,} chunks)", end_recall,
            "recall", "before the cycles", start_recall, end_recall / start_recall,
            f"insertions take new slots; deleted slots stay (in memory and the sidecar) until more than 1 per 4 live, "
            f"then a compaction drops them; "
            f"reopen adopts the sidecar: {adopted}"),
        Row(SECTION, "resident memory after the cycles", end_rss, "MiB", "before the cycles", start_rss,
            end_rss / start_rss, f"sidecar {size / 2**20:.1f} MiB; delete of {n // 10:,} documents "
            f"{statistics.median(took) * 1e3:.0f} ms median"),
    ]


def churn(cfg: Config, workdir: str) -> list[Row]:
    """Recall@10 after many upserts of the same documents (each a new vector under the
    same id), of the live index, of the index reopened from its sidecar and of one
    rebuilt from the same rows. 32-dimensional Gaussian vectors: a set where a fresh
    graph's recall is about 0.98, so that a loss shows."""
    m = ext()
    documents, upserts, batch, dim = (500, 2000, 50, 32) if cfg.mode == "smoke" else (5000, 20_000, 100, 32)
    rng = np.random.default_rng(cfg.seed + 2)
    path = os.path.join(workdir, "churn.db")
    current = rng.standard_normal((documents, dim)).astype(np.float32)
    engine = m.NativeEngine(path, dim)
    engine.add_documents(documents_of(range(documents), current))
    started = time.perf_counter()
    for _ in range(upserts // batch):
        ids = rng.choice(documents, size=batch, replace=False)
        current[ids] = rng.standard_normal((batch, dim)).astype(np.float32)
        engine.upsert_documents(documents_of(ids, current[ids]))
    per_upsert = (time.perf_counter() - started) / upserts
    queries = rng.standard_normal((1000, dim)).astype(np.float32)
    units = unit_rows(current.astype(np.float64))
    truth = [set(np.argsort(-(units @ (q / np.linalg.norm(q))))[:10].tolist()) for q in queries]

    def recall(searched) -> float:
        found = sum(len({int(h.document_id) for h in searched.search_dense(q.tolist(), 10)} & t)
                    for q, t in zip(queries, truth))
        return found / (10 * len(queries))

    live = recall(engine)
    del engine
    reopened_engine = m.NativeEngine(path, dim)
    adopted = reopened_engine.loaded_index_from_sidecar()
    reopened = recall(reopened_engine)
    del reopened_engine
    os.remove(path + ".usearch")
    rebuilt = recall(m.NativeEngine(path, dim))
    label = f"{upserts:,} upserts of {documents:,} documents ({dim} dims, batches of {batch})"
    goal = "goal: gap to the rebuild at most 0.01"
    return [
        Row(SECTION, f"dense recall@10 after {label}, live", live, "recall", "rebuild of the same rows", rebuilt,
            live / rebuilt, f"gap {rebuilt - live:+.4f}; {goal}; {per_upsert * 1e3:.2f} ms per upsert, "
            f"sidecar write included; 1,000 queries"),
        Row(SECTION, f"dense recall@10 after {label}, reopened from the sidecar", reopened, "recall",
            "rebuild of the same rows", rebuilt, reopened / rebuilt,
            f"gap {rebuilt - reopened:+.4f}; {goal}; sidecar adopted: {adopted}"),
    ]


def documents_of(ids, vectors) -> list:
    """One document per id (the id as a decimal string), one chunk each."""
    m = ext()
    out = []
    for i, vector in zip(ids, vectors):
        chunk = m.DocumentChunkInput()
        chunk.text = f"document {int(i)}"
        chunk.embedding = vector.tolist()
        doc = m.DocumentInput()
        doc.document_id = str(int(i))
        doc.metadata = ""
        doc.chunks = [chunk]
        out.append(doc)
    return out
