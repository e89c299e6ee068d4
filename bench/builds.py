"""Section "builds": this build of quillfen against another one, in the same run.

`python -m bench --only builds --baseline-python OTHER/bin/python` runs the same
workload with both builds (an older commit, or a build with another SQLite), each
measurement in a fresh process of the build's own interpreter (bench/build_worker.py),
the two builds' passes interleaved and their order alternated. Rows: filters' first
and cached use at 10%, 50% and 100% selectivity, the first sparse search (it builds the
BM25 index), sparse and dense median latency, and ingestion; value = this build,
baseline = the other, ratio = value / baseline (for chunks/s, higher is better).
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from .common import Config, Dataset, Row

SECTION = "11 builds"
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build_worker.py")
PASSES = {"smoke": 2, "quick": 7, "full": 5}
SEARCH_QUERIES = 200
INGEST_CHUNKS = 20_000


def write_data(cfg: Config, data: Dataset, directory: str) -> None:
    queries = min(len(data.query_texts), SEARCH_QUERIES)
    with open(os.path.join(directory, "meta.json"), "w") as f:
        json.dump({"dim": cfg.dim, "ingest_chunks": min(cfg.n, INGEST_CHUNKS),
                   "query_texts": list(data.query_texts[:queries])}, f)
    with open(os.path.join(directory, "texts.json"), "w") as f:
        json.dump(list(data.texts), f)
    data.vectors.astype("float32").tofile(os.path.join(directory, "vectors.f32"))
    data.query_vectors[:queries].astype("float32").tofile(os.path.join(directory, "queries.f32"))


def measure(python: str, phase: str, data_dir: str, db: str) -> dict:
    # Outside the source tree, so that each interpreter imports its own installed build.
    done = subprocess.run([python, "-I", WORKER, phase, data_dir, db], capture_output=True, text=True,
                          cwd=os.path.dirname(db))
    if done.returncode != 0:
        raise RuntimeError(f"{python} {phase} failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


ROWS = [
    # (key, measurement, unit, higher is better)
    ("filter_10_first_ms", "filtered dense search, filter's first use, 10% allowed", "ms", False),
    ("filter_50_first_ms", "filtered dense search, filter's first use, 50% allowed", "ms", False),
    ("filter_100_first_ms", "filtered dense search, filter's first use, 100% allowed", "ms", False),
    ("filter_10_cached_ms", "filtered dense search, cached filter, 10% allowed (median)", "ms", False),
    ("filter_50_cached_ms", "filtered dense search, cached filter, 50% allowed (median)", "ms", False),
    ("filter_100_cached_ms", "filtered dense search, cached filter, 100% allowed (median)", "ms", False),
    ("first_sparse_ms", "first search_sparse after opening (builds the BM25 index)", "ms", False),
    ("sparse_median_ms", "search_sparse median latency (k 10)", "ms", False),
    ("dense_median_ms", "search_dense median latency (k 10)", "ms", False),
    ("ingest_chunks_per_s", "NativeEngine.add_documents, batches of 10,000", "chunks/s", True),
    ("engine_ingest_chunks_per_s", "quillfen.Engine.add_documents with its defaults, batches of 10,000, then close",
     "chunks/s", True),
]


def run(cfg: Config, data: Dataset, baseline_python: str) -> list[Row]:
    if not baseline_python:
        return [Row(SECTION, "this build against another", None, "",
                    note="skipped: give --baseline-python (an interpreter with the other build installed)")]
    builds = {"this": sys.executable, "baseline": baseline_python}
    work = tempfile.mkdtemp(prefix="quillfen_builds_")
    try:
        write_data(cfg, data, work)
        dbs = {name: os.path.join(work, f"{name}.db") for name in builds}
        versions = {}
        for name, python in builds.items():
            versions[name] = measure(python, "create", work, dbs[name])["sqlite"]
        results: dict[str, list[dict]] = {name: [] for name in builds}
        passes = PASSES.get(cfg.mode, 3)
        # Searches first, then ingestion, so that no search runs while the kernel still
        # writes back what an ingestion just wrote.
        for phase in ("search", "ingest"):
            for p in range(passes):
                order = ["this", "baseline"] if p % 2 == 0 else ["baseline", "this"]
                for name in order:
                    db = dbs[name] if phase == "search" else os.path.join(work, f"ingest-{name}.db")
                    got = measure(builds[name], phase, work, db)
                    if phase == "search":
                        results[name].append(got)
                    else:
                        results[name][p].update(got)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(name: str, key: str) -> float:
        return statistics.median(r[key] for r in results[name])

    about = (f"{cfg.n:,} chunks x {cfg.dim}; this build's SQLite {versions['this'] or '?'}, the baseline's "
             f"{versions['baseline'] or 'the system one'}; medians of {passes} interleaved passes, each in a "
             f"fresh process; baseline {baseline_python}")
    rows = []
    for key, name, unit, higher_is_better in ROWS:
        ours, theirs = median("this", key), median("baseline", key)
        slower = theirs / ours if higher_is_better else ours / theirs
        rows.append(Row(SECTION, name, ours, unit, "baseline build", theirs, ours / theirs,
                        f"{'slower' if slower > 1 else 'faster'} by {abs(slower - 1):.1%}; {about}"))
    return rows
