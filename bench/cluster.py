"""quillfen.cluster on a local Ray cluster of this machine: fan-out latency per mode at 1,
2 and 4 shards against one file searched in process, the coordinator's own work per
query, and bulk ingestion through Ray Data at 1 and 2 worker nodes against one process
storing the same documents."""

from __future__ import annotations

import os
import shutil
import statistics
import tempfile
import time
from typing import Callable, Dict, List, Optional

from .common import Config, Dataset, Row, percentile

SECTION = "14 cluster"
SHARD_COUNTS = (1, 2, 4)
MODES = ("dense", "sparse", "hybrid", "memory")
K = 10
MINILM = "all-MiniLM-L6-v2"

#: Per mode: documents in the searched collection, queries per pass, passes, documents
#: ingested per embedder.
SIZES = {"quick": (5_000, 60, 3, {"hashing": 20_000, MINILM: 600}),
         "full": (20_000, 150, 3, {"hashing": 50_000, MINILM: 2_000})}


def _environment() -> None:
    # Before Ray is first imported: no usage statistics, every node on loopback.
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"


def run(cfg: Config, data: Dataset) -> List[Row]:
    if cfg.mode == "smoke":
        return [Row(SECTION, "cluster rows", None, "", note="not run in --smoke (starts a Ray cluster): "
                    "python -m bench --only cluster")]
    _environment()
    try:
        import ray  # noqa: F401
    except ImportError:
        return [Row(SECTION, "cluster rows", None, "", note='skipped: needs pip install "quillfen[ray]" '
                    "(Python 3.10+)")]
    n, queries, passes, ingest_sizes = SIZES.get(cfg.mode, SIZES["quick"])
    rows = search_rows(data, min(n, cfg.n), min(queries, cfg.queries), passes)
    rows += ingest_rows(data, ingest_sizes)
    return rows


def _documents(data: Dataset, n: int) -> List[dict]:
    return [{"id": f"{i:06d}", "texts": [data.texts[i]], "embeddings": [data.vectors[i].tolist()],
             "created_at": 1_600_000_000 + 3_600 * i} for i in range(n)]


def search_rows(data: Dataset, n: int, queries: int, passes: int) -> List[Row]:
    import ray

    from quillfen import Engine
    from quillfen.cluster import ClusterEngine, LocalCluster
    from quillfen.cluster.merge import merge_dense, merge_sparse
    from quillfen.cluster.shard import LegRequest
    from _quillfen_ext import fuse_results

    documents = _documents(data, n)
    texts = data.query_texts[:queries]
    vectors = [v.tolist() for v in data.query_vectors[:queries]]
    workdir = tempfile.mkdtemp(prefix="quillfen_bench_cluster_")
    rows: List[Row] = []
    with LocalCluster(workers=2, cpus=1, object_store_mb=200) as _:
        single = Engine(os.path.join(workdir, "single.db"), data.vectors.shape[1])
        clusters: Dict[int, ClusterEngine] = {}
        try:
            for lo in range(0, n, 2_000):
                single.add_documents(documents[lo:lo + 2_000])
            for shards in SHARD_COUNTS:
                cluster = ClusterEngine(os.path.join(workdir, f"c{shards}"), shards=shards, dim=single.dim)
                for lo in range(0, n, 2_000):
                    cluster.add_documents(documents[lo:lo + 2_000])
                clusters[shards] = cluster

            def search(target, mode: str, i: int):
                if mode == "dense":
                    return target.dense(vectors[i], K)
                if mode == "sparse":
                    return target.sparse(texts[i], K)
                if mode == "hybrid":
                    return target.hybrid(texts[i], vectors[i], K)
                return target.memory(texts[i], vectors[i], K, 0.1)

            targets = {"single": single, **{s: c for s, c in clusters.items()}}
            for target in targets.values():  # warm: indexes loaded, workers started
                for mode in MODES:
                    search(target, mode, 0)
            times: Dict[tuple, List[float]] = {}
            agree = {mode: 0 for mode in MODES}
            for _ in range(passes):  # passes interleave every target and mode
                for mode in MODES:
                    for name, target in targets.items():
                        for i in range(queries):
                            start = time.perf_counter()
                            search(target, mode, i)
                            times.setdefault((name, mode), []).append(time.perf_counter() - start)
            for mode in MODES:
                for i in range(min(queries, 20)):
                    agree[mode] += [h.document_id for h in search(clusters[4], mode, i)] == \
                        [h.document_id for h in search(single, mode, i)]
            for mode in MODES:
                base = statistics.median(times[("single", mode)])
                for shards in SHARD_COUNTS:
                    got = times[(shards, mode)]
                    value = statistics.median(got)
                    note = f"p95 {percentile(got, 95) * 1e3:.2f} ms"
                    if shards == 4:
                        note += f"; top-{K} ids equal to the file's in {agree[mode]} of {min(queries, 20)} queries"
                    rows.append(Row(SECTION, f"{mode} search, {shards} shard{'s' * (shards > 1)} ({n:,} chunks, "
                                    f"k={K})", value * 1e3, "ms", "one file, searched in process", base * 1e3,
                                    value / base, note))
            rows += overhead_rows(clusters, single, texts, vectors, merge_dense, merge_sparse, fuse_results,
                                  LegRequest, ray)
        finally:
            for cluster in clusters.values():
                cluster.close()
            single.close()
            shutil.rmtree(workdir, ignore_errors=True)
    return rows


def overhead_rows(clusters, single, texts, vectors, merge_dense, merge_sparse, fuse_results, LegRequest,
                  ray) -> List[Row]:
    """What the coordinator adds to a hybrid search: a Ray round trip, and merging and
    fusing the shards' lists, against the hybrid search of one file."""
    cluster = clusters[4]
    handles = cluster._shard_handles()
    count = min(len(texts), 40)
    base = statistics.median(_timed(lambda i: single.hybrid(texts[i], vectors[i], K), count))
    trip = statistics.median(_timed(lambda i: ray.get(handles[i % len(handles)].ping.remote()), count * 3))
    legs_of = []
    for i in range(count):
        statistics_total = None
        for h in handles:
            part = ray.get(h.prepare.remote(texts[i], statistics=True, embed=False))[0]
            statistics_total = part if statistics_total is None else statistics_total + part
        request = LegRequest(texts[i], vectors[i], K, K, None, None, statistics_total)
        legs_of.append(ray.get([h.legs.remote(request) for h in handles]))

    def coordinate(i: int):
        legs = legs_of[i]
        return fuse_results(merge_dense((d for d, _ in legs), K), merge_sparse((s for _, s in legs), K), K)

    work = statistics.median(_timed(coordinate, count, repeat=5))
    one_shard = statistics.median(_timed(lambda i: clusters[1].hybrid(texts[i], vectors[i], K), count))
    four = statistics.median(_timed(lambda i: cluster.hybrid(texts[i], vectors[i], K), count))
    return [
        Row(SECTION, "coordinator: merge 4 shards' legs and fuse (hybrid, k=10)", work * 1e3, "ms",
            "one file's hybrid search, in process", base * 1e3, work / base,
            "the coordinator's own CPU per query, on lists already gathered"),
        Row(SECTION, "Ray round trip to a shard actor (no-op call)", trip * 1e3, "ms",
            "one file's hybrid search, in process", base * 1e3, trip / base,
            "a search of several shards takes two (statistics, then the legs); of one shard, one"),
        Row(SECTION, "coordinator overhead per query: 1-shard cluster minus one file (hybrid)",
            (one_shard - base) * 1e3, "ms", "one file's hybrid search, in process", base * 1e3,
            (one_shard - base) / base, f"1 shard {one_shard * 1e3:.2f} ms, 4 shards {four * 1e3:.2f} ms"),
    ]


def _timed(fn: Callable[[int], object], count: int, repeat: int = 1) -> List[float]:
    out = []
    for _ in range(repeat):
        for i in range(count):
            start = time.perf_counter()
            fn(i)
            out.append(time.perf_counter() - start)
    return out


def _minilm_available() -> Optional[str]:
    from quillfen.embedders import installed_models

    if MINILM not in installed_models():
        return f"skipped: {MINILM} is not installed (quillfen models --install {MINILM})"
    try:
        import onnxruntime  # noqa: F401
    except ImportError:
        return "skipped: onnxruntime is not installed"
    return None


def ingest_rows(data: Dataset, sizes: Dict[str, int]) -> List[Row]:
    """Bulk ingestion with Ray Data on clusters of 1 and 2 one-CPU worker nodes (the head
    takes no work), against one process embedding and storing the same documents."""
    import ray

    from quillfen import Engine
    from quillfen.cluster import ClusterEngine, LocalCluster

    rows: List[Row] = []
    embedders = {"hashing": None, MINILM: _minilm_available()}
    workdir = tempfile.mkdtemp(prefix="quillfen_bench_ingest_")
    results: Dict[tuple, float] = {}
    try:
        for name, why in embedders.items():
            if why is not None:
                rows.append(Row(SECTION, f"bulk ingestion with {name}", None, "", note=why))
                continue
            count = sizes[name]
            documents = [{"id": f"{i:06d}", "text": data.texts[i % len(data.texts)]} for i in range(count)]
            path = os.path.join(workdir, f"single-{name}.db")
            start = time.perf_counter()
            with Engine(path, 384, embedder=name) as engine:
                for lo in range(0, count, 256):
                    engine.add_documents([{"id": d["id"], "texts": [d["text"]]} for d in documents[lo:lo + 256]])
            results[(name, 0)] = count / (time.perf_counter() - start)
        for workers in (1, 2):
            with LocalCluster(workers=workers, cpus=1, head_cpus=0, object_store_mb=200):
                for name, why in embedders.items():
                    if why is not None:
                        continue
                    count = sizes[name]
                    documents = [{"id": f"{i:06d}", "text": data.texts[i % len(data.texts)]} for i in range(count)]
                    root = os.path.join(workdir, f"c-{name}-{workers}")
                    with ClusterEngine(root, shards=2, dim=384 if name == "hashing" else None,
                                       embedder=name) as cluster:
                        cluster.ingest(documents[:64])  # warm: workers started, the model loaded
                        report = cluster.ingest(documents)
                        results[(name, workers)] = report.documents / report.seconds
            assert not ray.is_initialized()
        for name in embedders:
            if (name, 0) not in results:
                continue
            base = results[(name, 0)]
            for workers in (1, 2):
                value = results[(name, workers)]
                note = (f"{sizes[name]:,} documents of one chunk; Ray Data embeds, 2 shards store; the call's "
                        "whole time, Ray Data's start included")
                if workers == 2:
                    note += f"; {value / results[(name, 1)]:.2f}x the 1-node rate"
                rows.append(Row(SECTION, f"bulk ingestion with {name}, {workers} worker node{'s' * (workers > 1)} "
                                "of 1 CPU", value, "docs/s", "one process: Engine.add_documents", base,
                                value / base, note))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return rows
