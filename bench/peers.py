"""Full-text peers on the same corpus and queries: tantivy, bm25s and LanceDB's
full-text search, beside the engine's sparse search and the plain FTS5 query; on
SciFact also hybrid search, the engine's against LanceDB's (vector and full-text
search fused by reciprocal rank), over the same document and query vectors.

Latency is per query at k 10 (medians and p95 over interleaved passes). Each peer
tokenizes and scores in its own way, so agreement with the engine is quoted as rank
correlation, not equality: per query, the share of the engine's top 10 the peer also
returns (overlap@10) and Kendall's tau between the two orders of the shared hits."""

from __future__ import annotations

import logging
import os
import re
import shutil
import sqlite3
import tempfile
import time
import warnings
from typing import Callable, Optional

import numpy as np

from .common import SPARSE_SQL, Row, percentile, sanitize_match, store_texts

SECTION = "3b sparse peers"
K = 10
_WORD = re.compile(r"\w+", re.UNICODE)


def _words(text: str) -> str:
    """Plain lower-case words: no peer query syntax (operators, fields, quotes) survives."""
    return " ".join(_WORD.findall(text.lower()))


class Peer:
    name = ""

    def search(self, query: str) -> list[int]:
        raise NotImplementedError

    def close(self) -> None:
        pass


class TantivyPeer(Peer):
    name = "tantivy"

    def __init__(self, texts: list[str]):
        import tantivy

        builder = tantivy.SchemaBuilder()
        builder.add_integer_field("id", stored=True, indexed=True)
        builder.add_text_field("text", stored=False)
        self._index = tantivy.Index(builder.build())
        writer = self._index.writer()
        for i, text in enumerate(texts):
            writer.add_document(tantivy.Document(id=i, text=text))
        writer.commit()
        self._index.reload()
        self._searcher = self._index.searcher()

    def search(self, query: str) -> list[int]:
        words = _words(query)
        if not words:
            return []
        parsed = self._index.parse_query(words, ["text"])  # terms joined by OR
        hits = self._searcher.search(parsed, K).hits
        return [self._searcher.doc(address)["id"][0] for _, address in hits]


class Bm25sPeer(Peer):
    name = "bm25s"

    def __init__(self, texts: list[str]):
        import bm25s

        self._bm25s = bm25s
        self._retriever = bm25s.BM25(k1=1.2, b=0.75)
        self._retriever.index(bm25s.tokenize(texts, stopwords=None, show_progress=False), show_progress=False)
        self._size = len(texts)

    def search(self, query: str) -> list[int]:
        tokens = self._bm25s.tokenize([query], stopwords=None, show_progress=False)
        if not tokens.ids or not tokens.ids[0]:
            return []
        docs, scores = self._retriever.retrieve(tokens, k=min(K, self._size), show_progress=False)
        return [int(d) for d, s in zip(docs[0], scores[0]) if s > 0]


class LancePeer(Peer):
    name = "LanceDB full-text"

    def __init__(self, texts: list[str], vectors: Optional[np.ndarray] = None):
        import lancedb
        import pyarrow as pa

        self._dir = tempfile.mkdtemp(prefix="quillfen_lance_")
        db = lancedb.connect(self._dir)
        columns = {"id": list(range(len(texts))), "text": texts}
        if vectors is not None:
            flat = pa.array(np.ascontiguousarray(vectors, dtype=np.float32).ravel())
            columns["vector"] = pa.FixedSizeListArray.from_arrays(flat, vectors.shape[1])
        self._table = db.create_table("chunks", data=pa.table(columns))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self._table.create_fts_index("text", use_tantivy=False, stem=False, remove_stop_words=False)

    def search(self, query: str) -> list[int]:
        words = _words(query)
        if not words:
            return []
        rows = self._table.search(words, query_type="fts").limit(K).select(["id", "_score"]).to_list()
        return [row["id"] for row in rows]

    def hybrid(self, query: str, vector: np.ndarray) -> list[int]:
        """Vector and full-text search fused by reciprocal rank (LanceDB's default reranker)."""
        words = _words(query)
        if not words:
            rows = self._table.search(vector, query_type="vector").limit(K).select(["id"]).to_list()
        else:
            rows = self._table.search(query_type="hybrid").vector(vector).text(words).limit(K).to_list()
        return [row["id"] for row in rows]

    def close(self) -> None:
        shutil.rmtree(self._dir, ignore_errors=True)


def kendall_tau(a: list[int], b: list[int]) -> Optional[float]:
    """Kendall's tau between the orders of the items both lists hold (None under two)."""
    shared = [x for x in a if x in set(b)]
    if len(shared) < 2:
        return None
    position = {x: i for i, x in enumerate(b)}
    concordant = discordant = 0
    for i in range(len(shared)):
        for j in range(i + 1, len(shared)):
            if position[shared[i]] < position[shared[j]]:
                concordant += 1
            else:
                discordant += 1
    return (concordant - discordant) / (concordant + discordant)


def _peers(texts: list[str], vectors: Optional[np.ndarray]) -> tuple[list[Peer], list[Row]]:
    peers, skipped = [], []
    for cls in (TantivyPeer, Bm25sPeer, LancePeer):
        start = time.perf_counter()
        try:
            peers.append(LancePeer(texts, vectors) if cls is LancePeer else cls(texts))
        except ImportError as error:
            skipped.append(Row(SECTION, f"{cls.name}: not installed", None, "", note=f"skipped ({error}); "
                               "pip install '.[bench]'"))
            continue
        print(f"  {cls.name}: indexed {len(texts)} texts in {time.perf_counter() - start:.1f} s", flush=True)
    return peers, skipped


def compare(label: str, texts: list[str], queries: list[str], passes: int = 3,
            vectors: Optional[tuple[np.ndarray, np.ndarray, str]] = None) -> list[Row]:
    """Rows for one corpus: the engine's sparse search, the plain FTS5 query and each
    peer, over the same texts (one chunk per text, ids in text order) and queries;
    with `vectors` (document vectors, query vectors, where they come from), the
    engine's hybrid search and LanceDB's too."""
    logging.getLogger("lance").setLevel(logging.ERROR)
    os.environ.setdefault("LANCE_LOG", "error")
    workdir = tempfile.mkdtemp(prefix="quillfen_peers_")
    try:
        path = os.path.join(workdir, "peers.db")
        engine = store_texts(path, texts, vectors[0] if vectors else None)
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        peers, rows = _peers(texts, vectors[0] if vectors else None)
        ours = [[int(hit.document_id) for hit in engine.search_sparse(q, K)] for q in queries]  # builds the index
        calls: dict[str, Callable[[int], object]] = {
            "quillfen search_sparse": lambda i: engine.search_sparse(queries[i], K),
            "plain FTS5 query": lambda i: conn.execute(SPARSE_SQL, (sanitize_match(queries[i]), K)).fetchall(),
        }
        for peer in peers:
            calls[peer.name] = lambda i, peer=peer: peer.search(queries[i])
        lance = next((p for p in peers if isinstance(p, LancePeer)), None)
        if vectors:
            query_vectors = [v.tolist() for v in vectors[1]]
            calls["quillfen search_hybrid"] = lambda i: engine.search_hybrid(queries[i], query_vectors[i], K)
            if lance is not None:
                calls["LanceDB hybrid"] = lambda i: lance.hybrid(queries[i], vectors[1][i])
            for i in range(len(queries)):  # the first searches warm both sides
                calls["quillfen search_hybrid"](i)
        latency: dict[str, list[float]] = {name: [] for name in calls}
        best: dict[str, list[float]] = {name: [float("inf")] * len(queries) for name in calls}
        for _ in range(passes):
            for name, fn in calls.items():
                for i in range(len(queries)):
                    start = time.perf_counter()
                    fn(i)
                    seconds = time.perf_counter() - start
                    latency[name].append(seconds)
                    best[name][i] = min(best[name][i], seconds)
        median = {name: percentile(v, 50) for name, v in latency.items()}
        p95 = {name: percentile(v, 95) for name, v in latency.items()}
        # Each query's fastest pass: on a busy machine the plain p95 is mostly other
        # processes' time slices; this one keeps the queries that are slow themselves.
        best_p95 = {name: percentile(v, 95) for name, v in best.items()}
        mine = median["quillfen search_sparse"]
        where = f"{label}: {len(texts)} texts, {len(queries)} queries x {passes} passes, k {K}"
        hybrid_names = ("quillfen search_hybrid", "LanceDB hybrid")
        for name in calls:
            if name in hybrid_names:
                continue
            note = (f"p95 {p95[name] * 1e3:.3f} ms (of each query's fastest pass {best_p95[name] * 1e3:.3f} ms); "
                    f"QPS {1 / median[name]:,.0f}; {where}")
            if name not in ("quillfen search_sparse", "plain FTS5 query"):
                peer = next(p for p in peers if p.name == name)
                theirs = [peer.search(q) for q in queries]
                overlap = sum(len(set(a) & set(b)) / max(1, len(a)) for a, b in zip(ours, theirs) if a) / max(
                    1, sum(1 for a in ours if a))
                taus = [t for t in (kendall_tau(a, b) for a, b in zip(ours, theirs)) if t is not None]
                tau = sum(taus) / len(taus) if taus else float("nan")
                note += f"; agreement with quillfen: overlap@10 {overlap:.2f}, Kendall tau {tau:.2f} ({len(taus)} queries)"
            rows.append(Row(SECTION, f"{label}: {name} median latency", median[name] * 1e3, "ms",
                            "quillfen search_sparse", mine * 1e3, median[name] / mine, note))
        fastest = min((p for p in peers if p.name in p95), key=lambda p: p95[p.name], default=None)
        if fastest is not None:
            rows.append(Row(SECTION, f"{label}: quillfen search_sparse p95 latency", p95["quillfen search_sparse"] * 1e3,
                            "ms", f"{fastest.name} p95", p95[fastest.name] * 1e3,
                            p95["quillfen search_sparse"] / p95[fastest.name],
                            f"the fastest peer's p95; of each query's fastest pass {best_p95['quillfen search_sparse'] * 1e3:.3f} "
                            f"vs {best_p95[fastest.name] * 1e3:.3f} ms; median {mine * 1e3:.3f} vs "
                            f"{median[fastest.name] * 1e3:.3f} ms; {where}"))
        if vectors:
            ours_hybrid = median["quillfen search_hybrid"]
            peer_hybrid = "LanceDB hybrid" if "LanceDB hybrid" in median else None
            rows.append(Row(SECTION, f"{label}: quillfen search_hybrid median latency", ours_hybrid * 1e3, "ms",
                            "LanceDB hybrid (vector + full text, RRF)" if peer_hybrid else "",
                            median[peer_hybrid] * 1e3 if peer_hybrid else None,
                            ours_hybrid / median[peer_hybrid] if peer_hybrid else None,
                            f"p95 {p95['quillfen search_hybrid'] * 1e3:.3f} ms"
                            + (f" vs {p95[peer_hybrid] * 1e3:.3f} ms" if peer_hybrid else "")
                            + f"; of each query's fastest pass {best_p95['quillfen search_hybrid'] * 1e3:.3f} ms"
                            + f"; vectors: {vectors[2]}; {where}"))
            if peer_hybrid:
                rows.append(Row(SECTION, f"{label}: quillfen search_hybrid p95 latency",
                                p95["quillfen search_hybrid"] * 1e3, "ms", "LanceDB hybrid p95",
                                p95[peer_hybrid] * 1e3, p95["quillfen search_hybrid"] / p95[peer_hybrid],
                                f"of each query's fastest pass {best_p95['quillfen search_hybrid'] * 1e3:.3f} vs "
                                f"{best_p95[peer_hybrid] * 1e3:.3f} ms; vectors: {vectors[2]}; {where}"))
        conn.close()
        for peer in peers:
            peer.close()
        del engine
        return rows
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def scifact_vectors(texts: list[str], queries: list[str]) -> tuple[np.ndarray, np.ndarray, str]:
    """Document and query vectors for the hybrid rows: the installed default model's
    (document vectors cached under results/cache), else the built-in hashing embedder's."""
    from .embedders import CachedEmbedder, load_default

    model, _ = load_default()
    if model is not None:
        cached = CachedEmbedder(model, texts)
        documents = cached.embed_documents(texts)
        return (np.asarray(documents, dtype=np.float32),
                np.asarray([cached.embed_query(q) for q in queries], dtype=np.float32), model.name)
    from quillfen.embedders import HashingEmbedder

    hashing = HashingEmbedder(384)
    return (np.asarray(hashing.embed_documents(texts), dtype=np.float32),
            np.asarray([hashing.embed_query(q) for q in queries], dtype=np.float32),
            "the hashing embedder, 384 dimensions (no model installed)")


def run(cfg, data) -> list[Row]:
    """The generated Zipf corpus with its three-word queries, and SciFact with its real queries."""
    from .quality import DATA_ROOT, load_collection

    rows = compare(f"{cfg.n:,} Zipf chunks", data.texts, data.query_texts[:cfg.sparse_queries])
    if cfg.mode != "smoke" and os.path.exists(os.path.join(DATA_ROOT, "scifact", "corpus.jsonl")):
        corpus, queries, _ = load_collection("scifact")
        texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
        query_texts = [q["text"] for q in queries]
        rows += compare("SciFact", texts, query_texts, vectors=scifact_vectors(texts, query_texts))
    return rows
