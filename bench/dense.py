"""Dense search: engine search_dense against hnswlib and a bare usearch index, QPS and
recall@10 against exact NumPy cosine neighbours; writes the recall/QPS plot."""

from __future__ import annotations

import os
import time

import numpy as np

from .common import Config, Dataset, Row, ext

SECTION = "2 dense search"
K = 10


def exact_neighbours(vectors: np.ndarray, queries: np.ndarray, k: int = K) -> np.ndarray:
    """Row i: indices of the k data vectors with the highest cosine similarity to query i."""
    data = vectors / np.maximum(np.linalg.norm(vectors, axis=1, keepdims=True), 1e-30)
    q = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    out = np.empty((len(q), k), dtype=np.int64)
    for lo in range(0, len(q), 64):
        sims = q[lo:lo + 64] @ data.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.take_along_axis(sims, part, axis=1).argsort(axis=1)[:, ::-1]
        out[lo:lo + 64] = np.take_along_axis(part, order, axis=1)
    return out


def recall_at_k(found: list[list[int]], truth: np.ndarray, k: int = K) -> float:
    hits = sum(len(set(f[:k]) & set(t[:k].tolist())) for f, t in zip(found, truth))
    return hits / (k * len(truth))


def graph_work(index, queries: np.ndarray) -> tuple[float, float]:
    """Distances computed and nodes visited per query by a usearch index's search at its
    current expansion, one thread."""
    found = index.search(queries, K, threads=1)
    return found.computed_distances / len(queries), found.visited_members / len(queries)


def run(cfg: Config, data: Dataset, workdir: str, main_db: str, results_dir: str) -> tuple[list[Row], dict]:
    import hnswlib
    from usearch.index import Index

    rows: list[Row] = []
    queries = data.query_vectors
    query_lists = [q.tolist() for q in queries]
    truth = exact_neighbours(data.vectors, queries)
    nq = len(queries)

    engine = ext().NativeEngine(main_db, cfg.dim)

    hnsw = hnswlib.Index(space="cosine", dim=cfg.dim)
    hnsw.init_index(max_elements=len(data.vectors), ef_construction=128, M=16, random_seed=cfg.seed)
    hnsw.add_items(data.vectors, np.arange(len(data.vectors)), num_threads=os.cpu_count() or 1)
    hnsw.set_num_threads(1)
    bare = Index(ndim=cfg.dim, metric="cos", connectivity=16, expansion_add=128, expansion_search=64)
    bare.add(np.arange(len(data.vectors), dtype=np.uint64), data.vectors, threads=os.cpu_count() or 1)

    def hnsw_at(ef):
        hnsw.set_ef(max(ef, K))
        return lambda q: hnsw.knn_query(q, k=K)[0][0].tolist()

    def bare_at(ef):
        bare.expansion_search = ef
        return lambda q: bare.search(q, K, threads=1).keys.tolist()

    # Interleaved passes over every system and ef; each keeps its fastest pass, so
    # load from other processes on the machine hits all of them alike.
    plan = [("engine", 64, lambda ef: (lambda q: [int(r.document_id) for r in engine.search_dense(q, K)]), query_lists)]
    plan += [("hnswlib", ef, hnsw_at, queries) for ef in cfg.efs]
    plan += [("usearch", ef, bare_at, queries) for ef in cfg.efs]
    best: dict = {}
    first: dict = {}
    recall: dict = {}
    for _ in range(3):
        for name, ef, make, qs in plan:
            fn = make(ef)
            start = time.perf_counter()
            found = [fn(q) for q in qs]
            seconds = time.perf_counter() - start
            best[(name, ef)] = min(best.get((name, ef), float("inf")), seconds)
            first.setdefault((name, ef), seconds)
            recall[(name, ef)] = recall_at_k(found, truth)
    del engine
    engine_qps, engine_recall = nq / best[("engine", 64)], recall[("engine", 64)]
    hnsw_curve = [(ef, recall[("hnswlib", ef)], nq / best[("hnswlib", ef)]) for ef in cfg.efs]
    usearch_curve = [(ef, recall[("usearch", ef)], nq / best[("usearch", ef)]) for ef in cfg.efs]

    rows.append(Row(SECTION, "engine search_dense recall@10 (ef 64)", engine_recall, "recall",
                    "NumPy exact cosine", 1.0, engine_recall, f"{nq} queries, {len(data.vectors)} x {cfg.dim}; QPS from the fastest of 3 interleaved passes"))
    for name, key, curve in (("hnswlib", "hnswlib", hnsw_curve), ("usearch Index", "usearch", usearch_curve)):
        at64 = next((c for c in curve if c[0] == 64), curve[0])
        rows.append(Row(SECTION, f"engine search_dense QPS vs {name} ef {at64[0]}", engine_qps, "queries/s",
                        f"{name} (1 thread)", at64[2], engine_qps / at64[2],
                        f"recall@10 engine {engine_recall:.3f} vs {name} {at64[1]:.3f}; "
                        f"engine {1e6 / engine_qps:.0f} us/query vs {1e6 / at64[2]:.0f}; engine first pass, "
                        f"before any hit's row is cached, {1e6 * first[('engine', 64)] / nq:.0f} us/query vs "
                        f"{1e6 * first[(key, at64[0])] / nq:.0f}"))
        rows.append(Row(SECTION, f"{name} sweep (ef: recall@10 / QPS)", None, "", note="; ".join(
            f"{ef}: {r:.3f} / {q:.0f}" for ef, r, q in curve)))
    # The engine's graph (its sidecar) and usearch's own, both searched by the usearch
    # wheel at ef 64: the work per query compares the graphs, not the search code.
    sidecar = main_db + ".usearch"
    if os.path.exists(sidecar):
        ours = Index.restore(sidecar)
        ours.expansion_search = 64
        bare.expansion_search = 64
        (our_distances, our_visits), (bare_distances, bare_visits) = graph_work(ours, queries), graph_work(bare, queries)
        rows.append(Row(SECTION, "graph work per query: engine graph vs usearch Index graph (ef 64)", our_distances,
                        "distances", "usearch Index graph", bare_distances, our_distances / bare_distances,
                        f"nodes visited {our_visits:.1f} vs {bare_visits:.1f}; both searched by the usearch wheel"))
        del ours
    curves = {"engine": (engine_recall, engine_qps), "hnswlib": hnsw_curve, "usearch": usearch_curve}
    plot(curves, cfg, os.path.join(results_dir, f"dense_recall_qps_{cfg.mode}.png"))
    return rows, curves


def plot(curves: dict, cfg: Config, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for name, label in (("hnswlib", "hnswlib (M 16, efC 128)"), ("usearch", "usearch Index (cos, 16, 128)")):
        curve = curves[name]
        ax.plot([c[1] for c in curve], [c[2] for c in curve], marker="o", label=label + ", ef sweep")
        for ef, r, q in curve:
            ax.annotate(str(ef), (r, q), textcoords="offset points", xytext=(4, 4), fontsize=7)
    recall, qps = curves["engine"]
    ax.scatter([recall], [qps], color="red", marker="*", s=160, zorder=5, label="engine search_dense (ef 64)")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (1 thread, log)")
    ax.set_yscale("log")
    ax.set_title(f"Dense search, {cfg.n} x {cfg.dim}, {cfg.queries} queries ({cfg.mode})")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
