"""Section "scale" (`python -m bench --scale`): one database of a million chunks.

Through the Python API's defaults, as a user would: ingestion in batches of 10,000;
opening with the sidecar and without it (a rebuild); every search mode; the single-
document writes of section 12 and the first search after another connection's
commit; peak memory of a fresh process that opens and searches; bytes on disk. Each
search and write figure has as its baseline the same measurement on a database of the
first tenth of the chunks, built and measured in the same run, so the ratio says what
ten times the data costs.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from .common import Config, Dataset, Row, engine_with_chunks, percentile, sidecar_aside
from .writes import catch_up_latencies, first_delete_seconds, write_latencies

SECTION = "13 scale"
SMALL_SHARE = 10  # the baseline database holds one chunk in this many
SEARCHES = 200


def ingest(cfg: Config, data: Dataset, path: str, count: int) -> list[float]:
    """Seconds per batch of 10,000 to store the first `count` chunks with quillfen.Engine,
    the closing save counted in the last."""
    engine, seconds = engine_with_chunks(path, data, count, cfg.dim, progress=True)
    start = time.perf_counter()
    engine.close()
    seconds[-1] += time.perf_counter() - start
    return seconds


def search_latencies(path: str, data: Dataset) -> dict:
    from quillfen import Engine

    engine = Engine(path)
    texts, vectors = data.query_texts, data.query_vectors
    calls = {
        "dense": lambda i: engine.dense(vectors[i], 10),
        "sparse": lambda i: engine.sparse(texts[i], 10),
        "hybrid": lambda i: engine.hybrid(texts[i], vectors[i], 10),
        "explain": lambda i: engine.explain(texts[i], vectors[i], 10),
        "memory": lambda i: engine.memory(texts[i], vectors[i], 10, decay=0.01),
    }
    calls["sparse"](0)  # the first text search builds the BM25 index
    times: dict[str, list[float]] = {name: [] for name in calls}
    for i in range(min(SEARCHES, len(texts))):
        for name, call in calls.items():
            start = time.perf_counter()
            call(i)
            times[name].append(time.perf_counter() - start)
    engine.close()
    return times


PEAK = r"""
import json, sys
import numpy as np
from quillfen import Engine
engine = Engine(sys.argv[1])
rng = np.random.default_rng(1)
words = sys.argv[2].split()
for i in range(100):
    q = rng.standard_normal(engine.dim).astype(np.float32)
    engine.hybrid(" ".join(rng.choice(words, 3)), q, 10)
    engine.memory(" ".join(rng.choice(words, 3)), q, 10, decay=0.01)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"peak_kb": peak}))
"""


def open_times(path: str) -> dict:
    """Seconds to open read-only with the sidecar (twice) and without it (once)."""
    from quillfen import Engine

    def once() -> tuple[float, bool]:
        start = time.perf_counter()
        engine = Engine(path, read_only=True)
        seconds = time.perf_counter() - start
        adopted = engine.loaded_index_from_sidecar
        engine.close()
        return seconds, adopted

    with_sidecar = [once(), once()]
    with sidecar_aside(path):
        rebuild = once()
    if not all(adopted for _, adopted in with_sidecar) or rebuild[1]:
        raise AssertionError("expected opens with the sidecar to adopt it and the one without to rebuild")
    return {"sidecar": min(s for s, _ in with_sidecar), "rebuild": rebuild[0]}


def run(cfg: Config, data: Dataset, workdir: str) -> list[Row]:
    big, small = os.path.join(workdir, "scale.db"), os.path.join(workdir, "tenth.db")
    n_small = cfg.n // SMALL_SHARE
    print(f"  ingesting {n_small:,} chunks (the baseline database)", flush=True)
    small_batches = ingest(cfg, data, small, n_small)
    print(f"  ingesting {cfg.n:,} chunks", flush=True)
    batches = ingest(cfg, data, big, cfg.n)
    rows = []
    total = sum(batches)
    tenth = max(1, len(batches) // 10)
    first, last = sum(batches[:tenth]), sum(batches[-tenth:])
    rows.append(Row(SECTION, f"ingest {cfg.n:,} chunks x {cfg.dim} (quillfen.Engine, batches of 10,000)",
                    cfg.n / total, "chunks/s", f"ingest of {n_small:,} chunks into their own database",
                    n_small / sum(small_batches), (cfg.n / total) / (n_small / sum(small_batches)),
                    f"{total / 60:.1f} min in all; the last tenth took {last / first:.2f}x the first tenth; "
                    f"{os.cpu_count()} threads insert into the graph"))

    print("  opening", flush=True)
    opens = {name: open_times(path) for name, path in (("big", big), ("small", small))}
    rows.append(Row(SECTION, "open with the sidecar", opens["big"]["sidecar"], "s", "open without it (rebuild)",
                    opens["big"]["rebuild"], opens["big"]["sidecar"] / opens["big"]["rebuild"],
                    f"{n_small:,} chunks: {opens['small']['sidecar']:.2f} s with, {opens['small']['rebuild']:.1f} s "
                    f"without; opening reads every stored vector once to check the sidecar against the table"))

    print("  searching", flush=True)
    searched = {name: search_latencies(path, data) for name, path in (("big", big), ("small", small))}
    for mode in ("dense", "sparse", "hybrid", "explain", "memory"):
        mine, theirs = statistics.median(searched["big"][mode]), statistics.median(searched["small"][mode])
        rows.append(Row(SECTION, f"{mode} search median latency, k 10", mine * 1e3, "ms",
                        f"the same at {n_small:,} chunks", theirs * 1e3, mine / theirs,
                        f"p95 {percentile(searched['big'][mode], 95) * 1e3:.2f} ms; {len(searched['big'][mode])} "
                        "queries"))

    print("  single-document writes", flush=True)
    from quillfen import Engine

    rng = np.random.default_rng(cfg.seed + 13)
    writes, first_delete = {}, {}
    for name, path in (("big", big), ("small", small)):
        engine = Engine(path)
        first_delete[name] = first_delete_seconds(engine)
        writes[name] = write_latencies(engine, data, 100, rng, f"scale-{name}")
        engine.close()
    for op in ("add", "upsert", "delete"):
        mine, theirs = statistics.median(writes["big"][op]), statistics.median(writes["small"][op])
        dense = statistics.median(writes["big"]["dense"])
        rows.append(Row(SECTION, f"{op} 1 document of 1 chunk (Python API, checkpoints)", mine * 1e3, "ms",
                        f"the same at {n_small:,} chunks", theirs * 1e3, mine / theirs,
                        f"goal <= 10 ms; {mine / dense:.1f}x a dense search here; p95 "
                        f"{percentile(writes['big'][op], 95) * 1e3:.2f} ms, max {max(writes['big'][op]) * 1e3:.0f} ms"))
    rows.append(Row(SECTION, "the database's first delete (builds the index of chunks by document once)",
                    first_delete["big"] * 1e3, "ms", f"the same at {n_small:,} chunks", first_delete["small"] * 1e3,
                    first_delete["big"] / first_delete["small"], "before the timed writes; filters, deletes and "
                    "upserts use the index from then on"))
    catch = {name: catch_up_latencies(path, data, 20) for name, path in (("big", big), ("small", small))}
    for op in ("add", "delete"):
        mine = statistics.median(catch["big"][op]) / statistics.median(catch["big"]["plain"])
        theirs = statistics.median(catch["small"][op]) / statistics.median(catch["small"]["plain"])
        rows.append(Row(SECTION, f"first dense + sparse search after another connection's 1-chunk {op}, "
                                 "against the same with nothing to catch up", mine, "x",
                        f"the same ratio at {n_small:,} chunks", theirs, mine / theirs,
                        f"{statistics.median(catch['big'][op]) * 1e3:.2f} ms vs "
                        f"{statistics.median(catch['big']['plain']) * 1e3:.2f} ms"))

    print("  memory and disk", flush=True)
    words = " ".join(sorted({w for q in data.query_texts[:50] for w in q.split()}))
    raw = data.vectors.nbytes + sum(len(t.encode()) for t in data.texts)
    peak = json.loads(subprocess.run([sys.executable, "-c", PEAK, big, words], check=True, capture_output=True,
                                     text=True).stdout)["peak_kb"] * 1024
    rows.append(Row(SECTION, "peak RSS, open + 200 searches (hybrid, memory)", peak / 2**30, "GiB",
                    "raw vectors + texts", raw / 2**30, peak / raw, "a fresh process"))
    on_disk = {suffix: os.path.getsize(big + suffix) for suffix in ("", "-wal", ".usearch")
               if os.path.exists(big + suffix)}
    rows.append(Row(SECTION, "bytes on disk (database, log, sidecar)", sum(on_disk.values()) / 2**30, "GiB",
                    "raw vectors + texts", raw / 2**30, sum(on_disk.values()) / raw,
                    ", ".join(f"{suffix or 'database'} {size / 2**30:.2f} GiB" for suffix, size in on_disk.items())))
    return rows
