"""Sparse search against Python sqlite3, hybrid and memory latency, opening with and
without the sidecar, and the peak memory of a process that opens and searches."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
import time

import numpy as np

from .common import FTS5_ONLY_SQL, SPARSE_SQL, Config, Dataset, Row, ext, percentile, sanitize_match, timed

K = 10


def run_sparse(cfg: Config, data: Dataset, main_db: str) -> list[Row]:
    section = "3 sparse search"
    open_s, engine = timed(lambda: ext().NativeEngine(main_db, cfg.dim))
    conn = sqlite3.connect(f"file:{main_db}?mode=ro", uri=True)
    texts = data.query_texts[:cfg.sparse_queries]
    # The first text search builds the BM25 index.
    first_s = timed(lambda: engine.search_sparse(texts[0], K))[0]
    # Same hits and scores from both sides, or the comparison is meaningless. The engine
    # orders equal scores by chunk id; the plain query leaves them in SQLite's order.
    for q in texts[:20]:
        mine = [(r.score, int(r.document_id)) for r in engine.search_sparse(q, K)]
        rows = conn.execute(SPARSE_SQL.replace(" LIMIT ?", ""), (sanitize_match(q),)).fetchall()
        # One chunk per document, numbered in ingestion order: document order is chunk id order.
        best = sorted(rows, key=lambda row: (row[3], int(row[0])))[:K]
        theirs = [(float(np.float32(row[3])), int(row[0])) for row in best]
        if mine != theirs:
            raise AssertionError(f"sparse results differ for {q!r}: {mine} vs {theirs}")

    calls = {
        "engine": lambda q: engine.search_sparse(q, K),
        "plain": lambda q: conn.execute(SPARSE_SQL, (sanitize_match(q), K)).fetchall(),
        "fts5": lambda q: conn.execute(FTS5_ONLY_SQL, (sanitize_match(q), K)).fetchall(),
    }
    lat: dict[str, list[float]] = {name: [] for name in calls}
    passes: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(3):  # interleaved passes
        for name, fn in calls.items():
            pass_start = time.perf_counter()
            for q in texts:
                start = time.perf_counter()
                fn(q)
                lat[name].append(time.perf_counter() - start)
            passes[name].append(time.perf_counter() - pass_start)
    conn.close()
    repeated = repeated_word_rows(engine, texts, section)
    n = len(texts)
    e, s = sorted(passes["engine"])[1], sorted(passes["plain"])[1]
    med = {name: percentile(v, 50) for name, v in lat.items()}
    p95 = {name: percentile(v, 95) for name, v in lat.items()}
    corpus = f"3-word queries, Zipf vocabulary of {cfg.vocabulary}, {cfg.n} chunks"
    return [
        Row(section, "engine search_sparse QPS (k 10)", n / e, "queries/s", "Python sqlite3, same MATCH + bm25",
            n / s, s / e, f"median pass: {e / n * 1e6:.0f} vs {s / n * 1e6:.0f} us/query; {corpus}"),
        Row(section, "search_sparse median latency (k 10)", med["engine"] * 1e3, "ms",
            "plain FTS5 query (join, then sort), Python sqlite3", med["plain"] * 1e3, med["engine"] / med["plain"],
            f"p95 {p95['engine'] * 1e3:.2f} vs {p95['plain'] * 1e3:.2f} ms (ratio {p95['engine'] / p95['plain']:.2f}); "
            f"goal <= 0.03x; {corpus}"),
        Row(section, "search_sparse median latency vs FTS5 alone", med["engine"] * 1e3, "ms",
            "rowid + bm25 ranked by FTS5, no join", med["fts5"] * 1e3, med["engine"] / med["fts5"],
            f"FTS5 alone p95 {p95['fts5'] * 1e3:.2f} ms"),
        Row(section, "first search_sparse after opening (builds the BM25 index)", first_s * 1e3, "ms",
            "opening the engine", open_s * 1e3, first_s / open_s,
            "once per engine; searches arriving during the build run the FTS5 query"),
        *repeated,
    ]


def repeated_word_rows(engine, texts: list[str], section: str) -> list[Row]:
    """A 64 KB query that repeats one word against a 3-word query, on the BM25 index and,
    with a filter that every chunk passes, on FTS5; medians of interleaved passes."""
    word = texts[0].split()[0]
    long_query = " ".join([word] * (65_536 // (len(word) + 1)))
    everything = ext().SearchFilter()
    everything.created_at_from = -(2**62)  # a filter: these searches take the FTS5 path
    rows = []
    for label, kwargs in (("", {}), (", filtered (FTS5)", {"filter": everything})):
        # Repeating a word scales its share of every score alike: the ranking is the word's own.
        alone = [r.document_id for r in engine.search_sparse(word, K, **kwargs)]
        if [r.document_id for r in engine.search_sparse(long_query, K, **kwargs)] != alone:
            raise AssertionError(f"the repeated-word query ranks otherwise than {word!r} alone{label}")
        times: dict[str, list[float]] = {"long": [], "short": []}
        for i in range(7):
            short = texts[1 + i % (len(texts) - 1)]
            times["long"].append(timed(lambda: engine.search_sparse(long_query, K, **kwargs))[0])
            times["short"].append(timed(lambda: engine.search_sparse(short, K, **kwargs))[0])
        med = {name: percentile(v, 50) * 1e3 for name, v in times.items()}
        rows.append(Row(section, f"64 KB query repeating one word{label}", med["long"], "ms",
                        "a 3-word query", med["short"], med["long"] / med["short"],
                        f"{long_query.count(' ') + 1:,} times {word!r}, {len(long_query):,} bytes; median of 7 "
                        "interleaved"))
    return rows


def run_latency(cfg: Config, data: Dataset, main_db: str) -> list[Row]:
    section = "4 hybrid / memory"
    engine = ext().NativeEngine(main_db, cfg.dim)
    n = min(cfg.latency_queries, len(data.query_texts))
    texts = data.query_texts[:n]
    vecs = [v.tolist() for v in data.query_vectors[:n]]
    calls = {
        "search_dense": lambda i: engine.search_dense(vecs[i], K),
        "search_sparse": lambda i: engine.search_sparse(texts[i], K),
        "search_hybrid": lambda i: engine.search_hybrid(texts[i], vecs[i], K),
        "search_explained": lambda i: engine.search_explained(texts[i], vecs[i], K),
        "search_memory (lambda 0.01)": lambda i: engine.search_memory(texts[i], vecs[i], K, 0.01),
    }
    lat: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(2):
        for i in range(n):
            for name, fn in calls.items():  # interleaved, so noise hits all alike
                start = time.perf_counter()
                fn(i)
                lat[name].append(time.perf_counter() - start)
    med = {name: percentile(v, 50) for name, v in lat.items()}
    rows = []
    for name, values in lat.items():
        rows.append(Row(section, f"{name} median latency", med[name] * 1e3, "ms",
                        note=f"p95 {percentile(values, 95) * 1e3:.3f} ms, {len(values)} calls, k 10"))
    both = med["search_dense"] + med["search_sparse"]
    rows.append(Row(section, "hybrid / (dense + sparse), medians", med["search_hybrid"] * 1e3, "ms",
                    "dense + sparse medians", both * 1e3, med["search_hybrid"] / both))
    rows.append(Row(section, "memory / hybrid, medians", med["search_memory (lambda 0.01)"] * 1e3, "ms",
                    "search_hybrid median", med["search_hybrid"] * 1e3,
                    med["search_memory (lambda 0.01)"] / med["search_hybrid"],
                    "the extra is the recency step (created_at of each fused hit)"))
    return rows


def run_open(cfg: Config, main_db: str) -> list[Row]:
    section = "5 opening"
    m = ext()
    sidecar = main_db + ".usearch"

    def open_once():
        start = time.perf_counter()
        engine = m.NativeEngine(main_db, cfg.dim)
        seconds = time.perf_counter() - start
        flag = engine.loaded_index_from_sidecar()
        del engine
        return seconds, flag

    with_sidecar = []
    for _ in range(3):
        seconds, flag = open_once()
        assert flag, "expected the index to load from the sidecar"
        with_sidecar.append(seconds)
    os.replace(sidecar, sidecar + ".aside")
    try:
        rebuild, flag = open_once()
        assert not flag, "expected a rebuild without the sidecar"
    finally:
        # The rebuild wrote a fresh sidecar; put back the original regardless.
        os.replace(sidecar + ".aside", sidecar)
    again, flag = open_once()
    assert flag, "sidecar restored"
    load = sorted(with_sidecar)[1]
    return [Row(section, "open with sidecar (median of 3)", load * 1e3, "ms", "open without sidecar (rebuild)",
                rebuild * 1e3, load / rebuild, f"{cfg.n} chunks; reopen after restore {again * 1e3:.1f} ms")]


# Peak RSS from VmHWM: ru_maxrss of a forked-and-exec'd child keeps the parent's
# high-water mark from before the exec on Linux, so it would report this harness's size.
CHILD = r"""
import json, resource, sys, time

def peak_kb():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

import _quillfen_ext as m
base = peak_kb()
db, dim, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == "search":
    import random
    rng = random.Random(1)
    engine = m.NativeEngine(db, dim)
    words = sys.argv[4].split()
    for _ in range(50):
        q = [rng.gauss(0, 1) for _ in range(dim)]
        engine.search_hybrid(" ".join(rng.sample(words, 3)), q, 10)
        engine.search_memory(" ".join(rng.sample(words, 3)), q, 10, 0.01)
print(json.dumps({"maxrss_kb": peak_kb(), "import_kb": base}))
"""


def run_memory(cfg: Config, data: Dataset, main_db: str) -> list[Row]:
    section = "6 memory"
    words = " ".join(sorted({w for q in data.query_texts[:50] for w in q.split()}))

    def child(mode: str) -> dict:
        out = subprocess.run([sys.executable, "-c", CHILD, main_db, str(cfg.dim), mode, words],
                             check=True, capture_output=True, text=True)
        return json.loads(out.stdout)

    searched = child("search")
    idle = child("import")
    raw = data.vectors.nbytes + sum(len(t.encode()) for t in data.texts)
    db_size = os.path.getsize(main_db) + sum(
        os.path.getsize(main_db + s) for s in ("-wal", ".usearch") if os.path.exists(main_db + s))
    peak = searched["maxrss_kb"] * 1024
    base = idle["maxrss_kb"] * 1024
    return [
        Row(section, "peak RSS, open + 100 searches (hybrid, memory)", peak / 2**20, "MiB", "raw vectors + texts", raw / 2**20,
            peak / raw, f"interpreter + module alone {base / 2**20:.0f} MiB; over that: "
            f"{(peak - base) / 2**20:.0f} MiB = {(peak - base) / raw:.2f}x raw; files on disk {db_size / 2**20:.0f} MiB"),
    ]
