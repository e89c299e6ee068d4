"""Ingestion: add_documents throughput in batches of 1, 100 and 10,000 on a file
database, the sidecar rewrite's share, against plain sqlite3 plus a bare usearch index."""

from __future__ import annotations

import os
import sqlite3
import time

import numpy as np

from .common import Config, Dataset, Row, ext, make_documents, remove_database

SECTION = "1 ingestion"

SCHEMA = [
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "CREATE TABLE IF NOT EXISTS documents (document_id TEXT PRIMARY KEY, metadata TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chunks (chunk_id INTEGER PRIMARY KEY, document_id TEXT NOT NULL REFERENCES "
    "documents(document_id), chunk_index INTEGER NOT NULL, text TEXT NOT NULL, start_token INTEGER NOT NULL, "
    "end_token INTEGER NOT NULL, embedding BLOB NOT NULL, created_at INTEGER NOT NULL, "
    "last_accessed_at INTEGER NOT NULL)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text)",
]


def engine_ingest(path: str, cfg: Config, texts, vectors, batch: int) -> dict:
    """Times add_documents over all chunks in `batch`-sized calls; after each call
    (outside the timed span) times add_documents([]), which only rewrites the sidecar."""
    m = ext()
    remove_database(path)
    engine = m.NativeEngine(path, cfg.dim)
    batches = [make_documents(texts[i:i + batch], vectors[i:i + batch], first_id=i)
               for i in range(0, len(texts), batch)]
    ingest_s = 0.0
    sidecar_s = 0.0
    for documents in batches:
        start = time.perf_counter()
        engine.add_documents(documents)
        ingest_s += time.perf_counter() - start
        start = time.perf_counter()
        engine.add_documents([])
        sidecar_s += time.perf_counter() - start
    assert engine.chunk_count() == len(texts), "chunk count after ingestion"
    del engine
    return {"seconds": ingest_s, "sidecar_seconds": sidecar_s, "calls": len(batches)}


def insert_rows(conn: sqlite3.Connection, rows: list, now: int) -> None:
    """Stores (document id, chunk id, text, embedding bytes) rows in one transaction."""
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO documents (document_id, metadata) VALUES (?, '')", [(r[0],) for r in rows])
    conn.executemany(
        "INSERT INTO chunks (chunk_id, document_id, chunk_index, text, start_token, end_token, embedding, "
        "created_at, last_accessed_at) VALUES (?, ?, 0, ?, 0, 0, ?, ?, ?)",
        [(r[1], r[0], r[2], r[3], now, now) for r in rows])
    conn.executemany("INSERT INTO chunks_fts (rowid, text) VALUES (?, ?)", [(r[1], r[2]) for r in rows])
    conn.execute("COMMIT")


def baseline_ingest(path: str, cfg: Config, texts, vectors, batch: int) -> dict:
    """The same rows through Python's sqlite3 (one transaction per batch) and the same
    vectors into a bare usearch index saved after every batch, as the engine does."""
    from usearch.index import Index

    remove_database(path)
    conn = sqlite3.connect(path, isolation_level=None)
    for statement in SCHEMA:
        conn.execute(statement)
    index = Index(ndim=cfg.dim, metric="cos", connectivity=16, expansion_add=128, expansion_search=64)
    now = int(time.time())
    rows = [(str(i), i + 1, texts[i], vectors[i].tobytes()) for i in range(len(texts))]
    seconds = 0.0
    for lo in range(0, len(rows), batch):
        part = rows[lo:lo + batch]
        keys = np.arange(lo + 1, lo + 1 + len(part), dtype=np.uint64)
        start = time.perf_counter()
        insert_rows(conn, part, now)
        index.add(keys, vectors[lo:lo + len(part)], threads=1)
        index.save(path + ".usearch")
        seconds += time.perf_counter() - start
    conn.close()
    return {"seconds": seconds}


def run(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    rows: list[Row] = []
    plans = [
        (1, cfg.batch1_calls),
        (100, min(cfg.batch100_chunks, cfg.n)),
        (10_000, cfg.n),
    ]
    scratch = os.path.join(workdir, "ingest_scratch.db")
    base_path = os.path.join(workdir, "ingest_baseline.db")
    for batch, count in plans:
        texts, vectors = data.texts[:count], data.vectors[:count]
        target = main_db if batch == 10_000 else scratch
        got = engine_ingest(target, cfg, texts, vectors, batch)
        base = baseline_ingest(base_path, cfg, texts, vectors, batch)
        rate = count / got["seconds"]
        base_rate = count / base["seconds"]
        rows.append(Row(SECTION, f"add_documents, batch {batch} ({count} chunks, {got['calls']} calls)", rate,
                        "chunks/s", "sqlite3 + bare usearch (saved per batch)", base_rate, rate / base_rate,
                        f"engine {got['seconds']:.2f} s vs baseline {base['seconds']:.2f} s"))
        per_call = got["seconds"] / got["calls"]
        save = got["sidecar_seconds"] / got["calls"]
        rows.append(Row(SECTION, f"sidecar rewrite alone, batch {batch}: add_documents([]) per call", save * 1e3, "ms",
                        "add_documents per call", per_call * 1e3, save / per_call,
                        "ratio = sidecar share of an ingest call (timed separately, after each call)"))
    remove_database(scratch)
    remove_database(base_path)
    return rows
