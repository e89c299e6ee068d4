"""Section "writes": a memory written one note at a time, through the Python API's
default (the index file saved at checkpoints).

Rows: add, upsert and delete of one one-chunk document against a dense search
(interleaved call by call), with the same writes saving the index file every time
(`checkpoints=False`, the behaviour before checkpoints) beside them; the first dense +
sparse search after another connection's one-chunk commit against the same searches
with nothing to catch up; opening after a process was killed with 1,000 unsaved
chunks against a clean open and against a rebuild.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import textwrap
import time
from contextlib import nullcontext

import numpy as np

from .common import Config, Dataset, Row, engine_with_chunks, percentile, remove_database, sidecar_aside

SECTION = "12 small writes"
CALLS = {"smoke": 30, "quick": 200, "full": 200, "scale": 100}
SAVING_CALLS = {"smoke": 5, "quick": 20, "full": 10, "scale": 3}
CATCH_UPS = {"smoke": 10, "quick": 40, "full": 40, "scale": 20}
UNSAVED_SHARE = 0.01  # of the chunks: 1,000 at 100,000


def one_chunk(data: Dataset, i: int, document_id: str, shift: float) -> dict:
    j = i % len(data.texts)
    return {"id": document_id, "texts": [data.texts[j]], "embeddings": data.vectors[j:j + 1] + shift}


def first_delete_seconds(engine) -> float:
    """Seconds of the first delete on a database just built by ingestion, here of an id
    that is not stored: it builds the index of chunks by document once (filters and
    later deletes and upserts use it), at a cost that grows with the table."""
    start = time.perf_counter()
    engine.delete(["no such document"])
    return time.perf_counter() - start


def write_latencies(engine, data: Dataset, calls: int, rng: np.random.Generator, tag: str) -> dict:
    """Per-call seconds of a dense search and of each single-document write, interleaved.
    Call it after first_delete_seconds, so that no write pays for the one-time index."""
    times: dict[str, list[float]] = {"dense": [], "add": [], "upsert": [], "delete": []}
    n = len(data.texts)
    queries = data.query_vectors
    for i in range(calls):
        ops = {
            "dense": lambda: engine.dense(queries[i % len(queries)], 10),
            "add": lambda: engine.add_documents([one_chunk(data, i, f"{tag}-new-{i}", 0.01)]),
            "upsert": lambda: engine.upsert_documents([one_chunk(data, int(rng.integers(n)),
                                                                 str(int(rng.integers(n))), 0.02)]),
            "delete": lambda: engine.delete([str(int(rng.integers(n)))]),
        }
        for name, op in ops.items():
            start = time.perf_counter()
            op()
            times[name].append(time.perf_counter() - start)
    return times


def catch_up_latencies(path: str, data: Dataset, rounds: int) -> dict:
    """Dense + sparse search pairs: with nothing to catch up, and first after another
    connection committed a one-chunk add, upsert or delete."""
    from quillfen import Engine

    reader, writer = Engine(path), Engine(path)
    queries, texts = data.query_vectors, data.query_texts
    n = len(data.texts)
    out: dict[str, list[float]] = {"plain": [], "add": [], "upsert": [], "delete": []}

    def search(i: int) -> float:
        start = time.perf_counter()
        reader.dense(queries[i % len(queries)], 10)
        reader.sparse(texts[i % len(texts)], 10)
        return time.perf_counter() - start

    search(0)  # the first text search builds the BM25 index
    writes = {
        "add": lambda i: writer.add_documents([one_chunk(data, i, f"other-{i}", 0.03)]),
        "upsert": lambda i: writer.upsert_documents([one_chunk(data, i, f"other-{i}", 0.04)]),
        "delete": lambda i: writer.delete([str((i * 7919) % n)]),
    }
    for i in range(rounds):
        for name, write in writes.items():
            out["plain"].append(search(i))
            write(i)
            out[name].append(search(i))
    writer.close()
    reader.close()
    return out


KILLED_WRITER = textwrap.dedent("""
    import os, sys
    import numpy as np
    from quillfen import Engine
    path, count, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    engine = Engine(path, checkpoint_share=1e9, checkpoint_seconds=1e9)
    rng = np.random.default_rng(11)
    for i in range(count):
        engine.add_documents([{"id": f"unsaved-{i}", "texts": [f"unsaved note {i}"],
                               "embeddings": rng.standard_normal((1, dim)).astype(np.float32)}])
    os.kill(os.getpid(), 9)
""")


def open_after_kill(path: str, cfg: Config, unsaved: int) -> dict:
    """Open times: after a writer was killed with `unsaved` chunks its sidecar lacks; the
    same database with a sidecar holding everything (a copy whose engine saved it); and
    without a sidecar (a rebuild). Passes interleaved; every open is read-only, so that
    none saves and each pass meets the same files."""
    from quillfen import Engine

    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, path, str(unsaved), str(cfg.dim)])
    if done.returncode != -9:
        raise RuntimeError(f"the killed writer ended with {done.returncode}")
    clean = path + ".clean.db"
    for suffix in ("", "-wal", ".usearch"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, clean + suffix)
    with Engine(clean, cfg.dim):  # takes the chunks in and, closing, saves them
        pass
    cases = {"killed": (path, True, unsaved), "clean": (clean, True, 0), "rebuild": (clean, False, 0)}
    times: dict[str, list[float]] = {name: [] for name in cases}
    for p in range(3):
        for name in list(cases) if p % 2 == 0 else list(reversed(cases)):
            db, adopts, taken_in = cases[name]
            with (nullcontext() if adopts else sidecar_aside(db)):
                start = time.perf_counter()
                engine = Engine(db, cfg.dim, read_only=True)
                seconds = time.perf_counter() - start
                got = (engine.loaded_index_from_sidecar, engine.unsaved_changes)
                engine.close()
            if got != (adopts, taken_in):
                raise AssertionError(f"{name} open: adopted, taken in = {got}; expected {(adopts, taken_in)}")
            times[name].append(seconds)
    remove_database(clean)
    return times


def run(cfg: Config, data: Dataset, workdir: str) -> list[Row]:
    from quillfen import Engine

    path = os.path.join(workdir, "writes.db")
    threads = os.cpu_count() or 1
    engine, _ = engine_with_chunks(path, data, cfg.n, cfg.dim, threads)
    rng = np.random.default_rng(cfg.seed + 12)
    calls = CALLS.get(cfg.mode, 100)
    first_delete = first_delete_seconds(engine)
    times = write_latencies(engine, data, calls, rng, "cp")
    engine.close()
    saving_engine = Engine(path, checkpoints=False)
    saving = write_latencies(saving_engine, data, SAVING_CALLS.get(cfg.mode, 5), rng, "every")
    saving_engine.close()

    rows = []
    dense = statistics.median(times["dense"])
    for op, label in (("add", "add"), ("upsert", "upsert"), ("delete", "delete")):
        median = statistics.median(times[op])
        rows.append(Row(SECTION, f"{label} 1 document of 1 chunk (Python API, checkpoints)", median * 1e3, "ms",
                        "dense search, k 10 (interleaved)", dense * 1e3, median / dense,
                        f"{cfg.n:,} chunks x {cfg.dim}; goal <= 5 ms and <= 30x; p95 "
                        f"{percentile(times[op], 95) * 1e3:.2f} ms, max {max(times[op]) * 1e3:.0f} ms; {calls} calls; "
                        f"saving the index file every write (checkpoints=False): "
                        f"{statistics.median(saving[op]) * 1e3:.1f} ms median of {len(saving[op])}; before them, "
                        f"the database's first delete (it builds the index of chunks by document once) "
                        f"{first_delete * 1e3:.0f} ms"))

    catch = catch_up_latencies(path, data, CATCH_UPS.get(cfg.mode, 20))
    plain = statistics.median(catch["plain"])
    for op in ("add", "upsert", "delete"):
        first = statistics.median(catch[op])
        rows.append(Row(SECTION, f"first dense + sparse search after another connection's 1-chunk {op}",
                        first * 1e3, "ms", "the same searches with nothing to catch up", plain * 1e3, first / plain,
                        f"goal for the add <= 5x; the change log names the changed chunk, so only it is read; "
                        f"p95 {percentile(catch[op], 95) * 1e3:.2f} ms; {len(catch[op])} rounds"))

    unsaved = max(1, int(cfg.n * UNSAVED_SHARE))
    opens = open_after_kill(path, cfg, unsaved)
    clean, killed, rebuild = (statistics.median(opens[k]) for k in ("clean", "killed", "rebuild"))
    rows.append(Row(SECTION, f"open after a writer was killed with {unsaved:,} unsaved chunks", killed * 1e3, "ms",
                    "clean open", clean * 1e3, killed / clean,
                    f"goal <= 2x; the older sidecar adopted and brought level; a rebuild (no sidecar) takes "
                    f"{rebuild * 1e3:.0f} ms ({killed / rebuild:.2f}x); medians of 3 interleaved read-only opens"))
    return rows
