"""Retrieval quality on the Cranfield and SciFact collections: nDCG@10 and Recall@100
for sparse, dense, hybrid and memory search (decay 0), one chunk per document."""

from __future__ import annotations

import json
import math
import os
import tempfile
import time
from typing import Callable, Sequence

from .common import Config, Row, ext

SECTION = "7 quality"
# The collections live in the shared folder beside the repository (override with QUILLFEN_BENCH_DATA).
DATA_ROOT = os.environ.get(
    "QUILLFEN_BENCH_DATA",
    os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "shared", "data"),
)
# FTS5 BM25 figures from each collection's README (same tokenizer, OR query, no stemming).
SPARSE_BASELINES = {"cranfield": (0.3343, 0.6912), "scifact": (0.6573, 0.8776)}
TOLERANCE = 0.003
K = 100


# ---------------------------------------------------------------------------
# Metrics


def ndcg_at(ranked: list[str], gains: dict[str, float], k: int = 10) -> float:
    """Linear gains, log2(rank + 1) discount, ideal DCG from all judged gains."""
    dcg = sum(gains.get(doc, 0.0) / math.log2(i + 2) for i, doc in enumerate(ranked[:k]))
    ideal = sorted((g for g in gains.values() if g > 0), reverse=True)[:k]
    idcg = sum(g / math.log2(i + 2) for i, g in enumerate(ideal))
    return dcg / idcg if idcg > 0 else 0.0


def recall_at(ranked: list[str], gains: dict[str, float], k: int = 100) -> float:
    relevant = {doc for doc, g in gains.items() if g > 0}
    if not relevant:
        return 0.0
    return len(relevant & set(ranked[:k])) / len(relevant)


def evaluate(run: dict[str, list[str]], qrels: dict[str, dict[str, float]]) -> tuple[float, float, int]:
    """Mean nDCG@10 and Recall@100 over the queries with a gain > 0 judgment; a query
    missing from `run` counts as an empty ranking."""
    judged = [q for q, g in qrels.items() if any(v > 0 for v in g.values())]
    ndcg = sum(ndcg_at(run.get(q, []), qrels[q]) for q in judged) / len(judged)
    recall = sum(recall_at(run.get(q, []), qrels[q]) for q in judged) / len(judged)
    return ndcg, recall, len(judged)


def self_check() -> None:
    """Hand-worked cases; the smoke run fails if the metrics drift."""
    gains = {"a": 3.0, "b": 2.0, "c": 0.0, "d": 1.0}
    # Ideal order a, b, d: 3 + 2/log2(3) + 1/2.
    idcg = 3 + 2 / math.log2(3) + 0.5
    assert abs(ndcg_at(["a", "b", "d"], gains) - 1.0) < 1e-12
    assert abs(ndcg_at(["c", "a"], gains) - (3 / math.log2(3)) / idcg) < 1e-12
    assert abs(ndcg_at(["d", "x", "b"], gains) - (1 + 2 / 2) / idcg) < 1e-12
    assert ndcg_at(["a"] + ["x"] * 20, {"a": 1.0}, k=10) == 1.0
    assert ndcg_at(["x"] * 10 + ["a"], {"a": 1.0}, k=10) == 0.0  # rank 11 is outside the cut-off
    assert abs(recall_at(["a", "c", "x"], gains) - 1 / 3) < 1e-12  # c has gain 0: not relevant
    assert recall_at(["x"] * 100 + ["a", "b", "d"], gains) == 0.0
    n, r, q = evaluate({"q1": ["a", "b", "d"]}, {"q1": gains, "q2": {"z": 1.0}, "q3": {"y": 0.0}})
    assert q == 2 and abs(n - 0.5) < 1e-12 and abs(r - 0.5) < 1e-12


# ---------------------------------------------------------------------------
# Collections


def load_collection(name: str) -> tuple[list[dict], list[dict], dict[str, dict[str, float]]]:
    root = os.path.join(DATA_ROOT, name)
    with open(os.path.join(root, "corpus.jsonl"), encoding="utf-8") as f:
        corpus = [json.loads(line) for line in f if line.strip()]
    with open(os.path.join(root, "queries.jsonl"), encoding="utf-8") as f:
        queries = [json.loads(line) for line in f if line.strip()]
    qrels: dict[str, dict[str, float]] = {}
    with open(os.path.join(root, "qrels.tsv"), encoding="utf-8") as f:
        next(f)  # header
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                qrels.setdefault(parts[0], {})[parts[1]] = float(parts[2])
    return corpus, queries, qrels


def write_hashing_model(path: str, dim: int) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1\ndim={dim}\n")


def build_engine(corpus: list[dict], embed_docs: Callable[[list[str]], list[list[float]]], dim: int,
                 stemming: bool = False):
    m = ext()
    engine = m.NativeEngine(":memory:", dim, stemming=stemming)
    texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
    vectors = embed_docs(texts)
    documents = []
    for doc, text, vector in zip(corpus, texts, vectors):
        chunk = m.DocumentChunkInput()
        chunk.text = text
        chunk.embedding = list(vector)
        document = m.DocumentInput()
        document.document_id = str(doc["id"])
        document.chunks = [chunk]
        documents.append(document)
    engine.add_documents(documents)
    return engine


def run_modes(engine, queries: list[dict], embed_queries) -> dict[str, dict[str, list[str]]]:
    texts = [q["text"] for q in queries]
    vectors = embed_queries(texts)
    runs: dict[str, dict[str, list[str]]] = {"sparse": {}, "dense": {}, "hybrid": {}, "memory": {}}
    for q, text, vec in zip(queries, texts, vectors):
        qid = str(q["id"])
        vec = list(vec)
        runs["sparse"][qid] = [r.document_id for r in engine.search_sparse(text, K)]
        runs["dense"][qid] = [r.document_id for r in engine.search_dense(vec, K)]
        runs["hybrid"][qid] = [r.document_id for r in engine.search_hybrid(text, vec, K)]
        runs["memory"][qid] = [r.document_id for r in engine.search_memory(text, vec, K, 0.0)]
    return runs


def stemming_row(name: str, corpus: list[dict], queries: list[dict], qrels: dict[str, dict[str, float]]) -> Row:
    """Sparse quality of a database created with stemming (FTS5's porter unicode61)
    against the default tokenizer; sparse search needs no meaningful vectors."""
    figures = {}
    for stemming in (False, True):
        engine = build_engine(corpus, lambda texts: [[1.0]] * len(texts), 1, stemming=stemming)
        run = {str(q["id"]): [r.document_id for r in engine.search_sparse(q["text"], K)] for q in queries}
        figures[stemming] = evaluate(run, qrels)
    (plain, plain_recall, nq), (stemmed, stemmed_recall, _) = figures[False], figures[True]
    return Row(SECTION, f"{name} sparse with stemming (porter unicode61)", stemmed, "nDCG@10",
               "sparse, default tokenizer", plain, stemmed / plain,
               f"Recall@100 {stemmed_recall:.4f} vs {plain_recall:.4f}; {nq} queries; {len(corpus)} docs")


def run(cfg: Config, strict: bool, models: Sequence[object] = ()) -> tuple[list[Row], list[str]]:
    """Rows for every collection with the hashing embedder and with each of ``models``
    (OnnxEmbedders, run through the Engine API); `problems` lists sparse figures off
    the README baselines (the smoke run treats those as failures)."""
    from .embedders import quality_rows

    scores: dict = {}
    rows: list[Row] = []
    problems: list[str] = []
    m = ext()
    dim = 384 if cfg.mode != "smoke" else 64
    embedders = [("hashing", dim, None)]
    for name in cfg.quality_sets:
        if not os.path.exists(os.path.join(DATA_ROOT, name, "corpus.jsonl")):
            rows.append(Row(SECTION, f"{name}: collection not found under {DATA_ROOT}", None, "", note="skipped"))
            continue
        corpus, queries, qrels = load_collection(name)
        for label, edim, model in embedders:
            start = time.perf_counter()
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "hashing.model")
                write_hashing_model(path, edim)
                probe = m.NativeEngine(":memory:", edim)
                probe.load_embedding_model(path)
                embed = lambda texts: [probe.embed(t) for t in texts]  # noqa: E731
                engine = build_engine(corpus, embed, edim)
                runs = run_modes(engine, queries, embed)
            seconds = time.perf_counter() - start
            for mode, ranking in runs.items():
                ndcg, recall, nq = evaluate(ranking, qrels)
                row = Row(SECTION, f"{name} {mode}" + ("" if mode == "sparse" else f" ({label} embedder)"),
                          ndcg, "nDCG@10", note=f"Recall@100 {recall:.4f}; {nq} queries; {len(corpus)} docs")
                if mode == "sparse":
                    base_ndcg, base_recall = SPARSE_BASELINES[name]
                    row.baseline, row.baseline_value, row.ratio = "README FTS5 BM25", base_ndcg, ndcg / base_ndcg
                    ok = abs(ndcg - base_ndcg) <= TOLERANCE and abs(recall - base_recall) <= TOLERANCE
                    row.note += f" (README {base_recall:.4f}); {'matches' if ok else 'DIFFERS'} within {TOLERANCE}"
                    if not ok:
                        problems.append(f"{name} sparse {ndcg:.4f}/{recall:.4f} vs README {base_ndcg}/{base_recall}")
                if mode == "memory":
                    same = sum(runs["memory"][q] == runs["hybrid"][q] for q in runs["hybrid"])
                    row.note += f"; ranking equal to hybrid for {same}/{len(runs['hybrid'])} queries"
                rows.append(row)
            rows.append(Row(SECTION, f"{name} ingest + {4 * len(queries)} searches ({label})", seconds, "s"))
        rows.append(stemming_row(name, corpus, queries, qrels))
        for model in models:
            print(f"  {name}: embedding {len(corpus)} documents with {model.name} (cached after the first run)",
                  flush=True)
            rows.extend(quality_rows(name, corpus, queries, qrels, model, evaluate, K, scores))
    rows.extend(comparison_rows(scores))
    return rows, problems


def comparison_rows(scores: dict) -> list[Row]:
    """The default path against today's MiniLM, and each integer graph against the pinned
    graph it was built from, in hybrid nDCG@10 (stemming, top-10 fused) of this run."""
    from quillfen.embedders import DEFAULT_MODEL
    from quillfen.embedders.models import MINILM

    from .embedders import PINNED

    rows = []
    for collection in sorted({key[0] for key in scores}):
        def ndcg(model, stemming=True, mode="hybrid"):
            return scores.get((collection, model, stemming, mode))

        today = ndcg(f"{MINILM} {PINNED}", False)
        default = ndcg(DEFAULT_MODEL)
        if default is not None and today is not None:
            rows.append(Row(SECTION, f"{collection} hybrid, default path (Engine(db, embedder={DEFAULT_MODEL!r}))",
                            default, "nDCG@10", f"{MINILM} pinned graph without stemming (yesterday's default)",
                            today, default / today, f"difference {default - today:+.4f}"))
        for model in sorted({key[1] for key in scores if key[0] == collection and key[1].endswith(PINNED)}):
            built = model[: -len(PINNED) - 1]
            for stemming in (True, False):
                for mode in ("dense", "hybrid"):
                    a, b = ndcg(built, stemming, mode), ndcg(model, stemming, mode)
                    if a is None or b is None:
                        continue
                    setting = "stemming" if stemming else "no stemming"
                    rows.append(Row(SECTION, f"{collection} {mode}, {setting}: {built} integer graph vs pinned graph",
                                    a, "nDCG@10", "pinned graph (floating-point products)", b, a / b,
                                    f"difference {a - b:+.4f} (kept when within 0.005)"))
    return rows
