"""Full-text peers on the same corpus and queries: tantivy, bm25s and LanceDB's
full-text search, beside the engine's sparse search and the plain FTS5 query.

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

from .common import SPARSE_SQL, Row, ext, percentile, sanitize_match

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

    def __init__(self, texts: list[str]):
        import lancedb
        import pyarrow as pa

        self._dir = tempfile.mkdtemp(prefix="quillfen_lance_")
        db = lancedb.connect(self._dir)
        self._table = db.create_table("chunks", data=pa.table({"id": list(range(len(texts))), "text": texts}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self._table.create_fts_index("text", use_tantivy=False, stem=False, remove_stop_words=False)

    def search(self, query: str) -> list[int]:
        words = _words(query)
        if not words:
            return []
        rows = self._table.search(words, query_type="fts").limit(K).select(["id", "_score"]).to_list()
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


def _peers(texts: list[str]) -> tuple[list[Peer], list[Row]]:
    peers, skipped = [], []
    for cls in (TantivyPeer, Bm25sPeer, LancePeer):
        start = time.perf_counter()
        try:
            peers.append(cls(texts))
        except ImportError as error:
            skipped.append(Row(SECTION, f"{cls.name}: not installed", None, "", note=f"skipped ({error}); "
                               "pip install '.[bench]'"))
            continue
        print(f"  {cls.name}: indexed {len(texts)} texts in {time.perf_counter() - start:.1f} s", flush=True)
    return peers, skipped


def compare(label: str, texts: list[str], queries: list[str], passes: int = 3) -> list[Row]:
    """Rows for one corpus: the engine's sparse search, the plain FTS5 query and each
    peer, over the same texts (one chunk per text, ids in text order) and queries."""
    logging.getLogger("lance").setLevel(logging.ERROR)
    os.environ.setdefault("LANCE_LOG", "error")
    m = ext()
    workdir = tempfile.mkdtemp(prefix="quillfen_peers_")
    try:
        path = os.path.join(workdir, "peers.db")
        engine = m.NativeEngine(path, 1)
        documents = []
        for i, text in enumerate(texts):
            chunk = m.DocumentChunkInput()
            chunk.text = text
            chunk.embedding = [1.0]
            document = m.DocumentInput()
            document.document_id = str(i)
            document.chunks = [chunk]
            documents.append(document)
        for lo in range(0, len(documents), 10_000):
            engine.add_documents(documents[lo:lo + 10_000])
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        peers, rows = _peers(texts)
        ours = [[int(hit.document_id) for hit in engine.search_sparse(q, K)] for q in queries]  # builds the index
        calls: dict[str, Callable[[str], object]] = {
            "quillfen search_sparse": lambda q: engine.search_sparse(q, K),
            "plain FTS5 query": lambda q: conn.execute(SPARSE_SQL, (sanitize_match(q), K)).fetchall(),
        }
        for peer in peers:
            calls[peer.name] = peer.search
        latency: dict[str, list[float]] = {name: [] for name in calls}
        for _ in range(passes):
            for name, fn in calls.items():
                for q in queries:
                    start = time.perf_counter()
                    fn(q)
                    latency[name].append(time.perf_counter() - start)
        median = {name: percentile(v, 50) for name, v in latency.items()}
        p95 = {name: percentile(v, 95) for name, v in latency.items()}
        mine = median["quillfen search_sparse"]
        where = f"{label}: {len(texts)} texts, {len(queries)} queries x {passes} passes, k {K}"
        for name in calls:
            note = f"p95 {p95[name] * 1e3:.3f} ms; QPS {1 / median[name]:,.0f}; {where}"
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
        conn.close()
        for peer in peers:
            peer.close()
        del engine
        return rows
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(cfg, data) -> list[Row]:
    """The generated Zipf corpus with its three-word queries, and SciFact with its real queries."""
    from .quality import DATA_ROOT, load_collection

    rows = compare(f"{cfg.n:,} Zipf chunks", data.texts, data.query_texts[:cfg.sparse_queries])
    if cfg.mode != "smoke" and os.path.exists(os.path.join(DATA_ROOT, "scifact", "corpus.jsonl")):
        corpus, queries, _ = load_collection("scifact")
        texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
        rows += compare("SciFact", texts, [q["text"] for q in queries])
    return rows
