"""Index building on several threads: one add_documents call of the whole collection
with threads = cores against hnswlib's add_items on all cores plus the SQLite insert,
and opening without a sidecar (a rebuild) with threads = cores against one thread."""

from __future__ import annotations

import os
import sqlite3
import time

import numpy as np

from .common import Config, Dataset, Row, ext, make_documents, remove_database
from .ingest import SCHEMA, insert_rows

SECTION = "10 parallel build"


def cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def engine_build(path: str, cfg: Config, data: Dataset, threads: int) -> float:
    """Seconds of one add_documents call holding every chunk (documents built beforehand)."""
    remove_database(path)
    engine = ext().NativeEngine(path, cfg.dim, threads=threads)
    documents = make_documents(data.texts, data.vectors)
    start = time.perf_counter()
    engine.add_documents(documents, threads=threads)
    seconds = time.perf_counter() - start
    assert engine.chunk_count() == len(data.texts)
    del engine
    remove_database(path)
    return seconds


def sqlite_insert(path: str, data: Dataset) -> float:
    """Seconds to store the same rows with Python's sqlite3 in one transaction (rows built beforehand)."""
    remove_database(path)
    conn = sqlite3.connect(path, isolation_level=None)
    for statement in SCHEMA:
        conn.execute(statement)
    now = int(time.time())
    rows = [(str(i), i + 1, data.texts[i], data.vectors[i].tobytes()) for i in range(len(data.texts))]
    start = time.perf_counter()
    insert_rows(conn, rows, now)
    seconds = time.perf_counter() - start
    conn.close()
    remove_database(path)
    return seconds


def hnswlib_build(cfg: Config, data: Dataset, threads: int) -> float:
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=cfg.dim)
    index.init_index(max_elements=len(data.vectors), ef_construction=128, M=16, random_seed=cfg.seed)
    start = time.perf_counter()
    index.add_items(data.vectors, np.arange(len(data.vectors)), num_threads=threads)
    return time.perf_counter() - start


def open_rebuild(main_db: str, cfg: Config, threads: int) -> float:
    """Seconds to open `main_db` with no sidecar beside it; the rebuild's sidecar is removed again."""
    sidecar = main_db + ".usearch"
    start = time.perf_counter()
    engine = ext().NativeEngine(main_db, cfg.dim, threads=threads)
    seconds = time.perf_counter() - start
    assert not engine.loaded_index_from_sidecar(), "expected a rebuild without the sidecar"
    del engine
    os.remove(sidecar)
    return seconds


def run(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    n = cores()
    scratch = os.path.join(workdir, "build_scratch.db")
    parallel = engine_build(scratch, cfg, data, n)
    hnsw = hnswlib_build(cfg, data, n)
    insert = sqlite_insert(scratch, data)
    serial = engine_build(scratch, cfg, data, 1)
    size = f"{len(data.texts)} x {cfg.dim}"
    rows = [
        Row(SECTION, f"add_documents, one call, threads {n}", parallel, "s",
            f"hnswlib add_items ({n} threads) + sqlite3 insert", hnsw + insert, parallel / (hnsw + insert),
            f"{size}; hnswlib {hnsw:.1f} s + sqlite3 {insert:.1f} s; the engine also writes its sidecar; goal <= 1.0x"),
        Row(SECTION, f"add_documents, one call, threads {n} vs threads 1", parallel, "s",
            "the same call with threads 1", serial, parallel / serial, size),
    ]

    sidecar = main_db + ".usearch"
    os.replace(sidecar, sidecar + ".aside")
    try:
        rebuild_parallel = open_rebuild(main_db, cfg, n)
        rebuild_serial = open_rebuild(main_db, cfg, 1)
    finally:
        os.replace(sidecar + ".aside", sidecar)
    rows.append(Row(SECTION, f"open without sidecar (rebuild), threads {n}", rebuild_parallel, "s",
                    "the same open with threads 1", rebuild_serial, rebuild_parallel / rebuild_serial,
                    f"{cfg.n} chunks x {cfg.dim}"))
    return rows
