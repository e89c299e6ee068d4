"""The real sentence-embedding model through quillfen's public API.

Quality: each collection ingested through ``Engine(":memory:", embedder=...)`` with one
chunk per document, searched with ``Engine.search`` in every mode; hybrid nDCG@10 comes
from ``k=10`` (the top-10 dense and sparse lists fused, as a user's default search
does), Recall@100 from ``k=100``. Document vectors are cached under results/cache/,
keyed by the model's checksum and the texts, so a second run skips the embedding.

Throughput: OnnxEmbedder.encode against a bare onnxruntime session fed the same
tokenised, length-sorted, padded batches; passes interleaved, medians reported.
Ingestion: Engine.add_texts with the model, end to end, on a file database.
"""

from __future__ import annotations

import hashlib
import os
import statistics
import tempfile
import time
from typing import Optional, Sequence

import numpy as np

from .common import Row

SECTION = "9 embedders"
HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "results", "cache")


class CachedEmbedder:
    """An embedder (the public protocol) serving a whole collection's document vectors, and
    its queries' vectors, from cache files computed in one pass each (texts sorted by
    length) when missing. Files are keyed by the model's checksum and the texts."""

    def __init__(self, inner, collection: list[str], queries: Sequence[str] = ()):
        self.inner = inner
        self.name = inner.name
        self.dimension = inner.dimension
        self.checksum = inner.checksum
        self.embedded = 0
        self._vectors = self._cached("onnx", inner.document_prefix, collection)
        self._queries = self._cached("query", inner.query_prefix, list(queries)) if queries else {}

    def _cached(self, kind: str, prefix: str, texts: list[str]) -> dict:
        key = hashlib.sha256("\x00".join(texts).encode()).hexdigest()[:16]
        path = os.path.join(CACHE, f"{kind}_{self.checksum[:12]}_{key}.npy")
        if os.path.exists(path):
            vectors = np.load(path)
        else:
            vectors = self.inner.encode([prefix + t for t in texts])
            self.embedded += len(texts) if kind == "onnx" else 0
            os.makedirs(CACHE, exist_ok=True)
            np.save(path, vectors)
        return dict(zip(texts, vectors))

    def embed_documents(self, texts):
        missing = [t for t in texts if t not in self._vectors]
        if missing:
            self._vectors.update(zip(missing, self.inner.embed_documents(missing)))
            self.embedded += len(missing)
        return np.array([self._vectors[t] for t in texts], dtype=np.float32)

    def embed_query(self, text):
        if text in self._queries:
            return self._queries[text]
        return self.inner.embed_query(text)


#: How the pinned graph of a model given an integer graph at install is labelled.
PINNED = "pinned graph"


def load_models(threads: Optional[int] = None) -> tuple[list, Optional[str]]:
    """(embedders, None) for every installed catalogue model, the default first; a model
    whose integer graph was built at install also comes with its pinned graph (today's
    MiniLM, whose matrix products are in floating point). ([], reason) when none is."""
    try:
        from quillfen.embedders import DEFAULT_MODEL, KNOWN_MODELS, OnnxEmbedder
        from quillfen.embedders.models import REFERENCE_GRAPH, installed_files, installed_path
    except ImportError as exc:
        return [], f"quillfen.embedders unavailable: {exc}"
    found = []
    for name in sorted(KNOWN_MODELS, key=lambda n: n != DEFAULT_MODEL):
        folder = installed_path(name)
        if folder is None:
            continue
        try:
            found.append(OnnxEmbedder(folder, name=name, threads=threads))
            listed = installed_files(folder)
            if REFERENCE_GRAPH in listed and listed[REFERENCE_GRAPH] != listed.get("model.onnx"):
                found.append(OnnxEmbedder(folder, name=f"{name} {PINNED}", threads=threads,
                                          model_file=folder / REFERENCE_GRAPH))
        except ImportError as exc:
            return [], str(exc)
    if not found:
        return [], f"no catalogue model installed (quillfen models --install {DEFAULT_MODEL})"
    return found, None


def load_default(threads: Optional[int] = None):
    """(embedder, None) for the installed default model, or (None, reason)."""
    from quillfen.embedders import DEFAULT_MODEL

    found, why = load_models(threads)
    if found and found[0].name == DEFAULT_MODEL:
        return found[0], None
    return None, why or f"{DEFAULT_MODEL} not installed (quillfen models --install {DEFAULT_MODEL})"


def quality_rows(name: str, corpus, queries, qrels, embedder, evaluate, k_recall: int,
                 scores: Optional[dict] = None) -> list[Row]:
    """Rows for ``embedder`` on one collection, each database made through the public
    Engine on a new file: once with the defaults (stemming) and once with
    ``stemming=False``. ``scores`` collects {(collection, model, stemming, mode): nDCG@10}."""
    from quillfen import Engine

    texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
    started = time.perf_counter()
    cached = CachedEmbedder(embedder, texts, [q["text"] for q in queries])
    embed_seconds = time.perf_counter() - started
    rows = []
    label = f"{embedder.name} embedder"
    for stemming in (True, False):
        runs: dict[str, dict[str, list[str]]] = {m: {} for m in ("dense", "hybrid", "hybrid100")}
        with tempfile.TemporaryDirectory() as tmp:
            started = time.perf_counter()
            options = {} if stemming else {"stemming": False}  # stemming is the default
            with Engine(os.path.join(tmp, "quality.db"), embedder=cached, **options) as engine:
                engine.add_documents([{"id": str(d["id"]), "texts": [t]} for d, t in zip(corpus, texts)])
                ingest_seconds = time.perf_counter() - started
                assert engine.stemming is stemming
                started = time.perf_counter()
                for q in queries:
                    qid, text = str(q["id"]), q["text"]
                    vector = engine.embed_query(text)
                    runs["dense"][qid] = [h.document_id for h in engine.search(text, vector, k_recall, mode="dense")]
                    runs["hybrid"][qid] = [h.document_id for h in engine.search(text, vector, 10)]
                    runs["hybrid100"][qid] = [h.document_id for h in engine.search(text, vector, k_recall)]
                search_seconds = time.perf_counter() - started
        setting = "stemming" if stemming else "no stemming"
        hybrid100 = evaluate(runs["hybrid100"], qrels)
        for mode in ("dense", "hybrid"):
            ndcg, recall, nq = evaluate(runs[mode], qrels)
            if scores is not None:
                scores[(name, embedder.name, stemming, mode)] = ndcg
            note = f"{nq} queries; {len(corpus)} docs"
            if mode == "dense":
                note = f"Recall@100 {recall:.4f}; the same vectors with and without stemming; " + note
            else:
                note = (f"top-10 lists fused (k=10); top-100 lists fused: nDCG@10 {hybrid100[0]:.4f}, "
                        f"Recall@100 {hybrid100[1]:.4f}; " + note)
            rows.append(Row("7 quality", f"{name} {mode}, {setting} ({label})", ndcg, "nDCG@10", note=note))
        rows.append(Row("7 quality", f"{name} ingest through Engine, {setting} ({label})", ingest_seconds, "s",
                        note=f"{len(queries)} queries x 3 searches {search_seconds:.1f} s"))
    rows.append(Row("7 quality", f"{name} embedding ({label})", embed_seconds, "s",
                    note=f"{cached.embedded} texts embedded in this run, {len(texts) - cached.embedded} from the "
                         "cache (bench/results/cache, keyed by model checksum and texts)"))
    return rows


def _bare_session(embedder, threads: Optional[int]):
    import onnxruntime

    options = onnxruntime.SessionOptions()
    if threads is not None:
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
    return onnxruntime.InferenceSession(str(embedder.model_file), sess_options=options,
                                        providers=["CPUExecutionProvider"])


def _bare_encode(session, tokenizer, texts, batch_size: int, pooling_dim: int) -> np.ndarray:
    """The same work as OnnxEmbedder.encode written directly against onnxruntime."""
    encodings = tokenizer.encode_batch(texts)
    order = np.argsort([len(e.ids) for e in encodings], kind="stable")
    out = np.zeros((len(texts), pooling_dim), dtype=np.float32)
    names = {i.name for i in session.get_inputs()}
    for lo in range(0, len(order), batch_size):
        part = order[lo:lo + batch_size]
        length = max(len(encodings[i].ids) for i in part)
        ids = np.zeros((len(part), length), dtype=np.int64)
        mask = np.zeros_like(ids)
        for row, i in enumerate(part):
            ids[row, :len(encodings[i].ids)] = encodings[i].ids
            mask[row, :len(encodings[i].ids)] = 1
        feeds = {"input_ids": ids, "attention_mask": mask}
        if "token_type_ids" in names:
            feeds["token_type_ids"] = np.zeros_like(ids)
        states = session.run(None, feeds)[0]
        weights = mask[..., None].astype(np.float32)
        pooled = (states * weights).sum(1) / np.maximum(weights.sum(1), 1e-9)
        out[part] = pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)
    return out


def throughput_rows(embedder, texts: list[str], passes: int, threads: Optional[int]) -> list[Row]:
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(embedder.tokenizer_file))
    tokenizer.no_padding()
    tokenizer.enable_truncation(embedder.max_tokens)
    session = _bare_session(embedder, threads)
    tokens = sum(embedder.token_counts(texts))
    ours, bare = [], []
    ours_out = bare_out = None
    embedder.encode(texts[:4])  # warm both sessions once
    _bare_encode(session, tokenizer, texts[:4], embedder.batch_size, embedder.dimension)
    for _ in range(passes):
        start = time.perf_counter()
        ours_out = embedder.encode(texts)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        bare_out = _bare_encode(session, tokenizer, texts, embedder.batch_size, embedder.dimension)
        bare.append(time.perf_counter() - start)
    worst = float(np.max(np.abs(ours_out - bare_out)))
    ours_s, bare_s = statistics.median(ours), statistics.median(bare)
    n = len(texts)
    return [
        Row(SECTION, f"OnnxEmbedder.encode, {n} texts, batch {embedder.batch_size}", n / ours_s, "texts/s",
            "bare onnxruntime session, same batches", n / bare_s, ours_s / bare_s,
            f"ratio = time ours / time bare (goal <= 1.1); medians of {passes} interleaved passes "
            f"{ours_s:.2f} vs {bare_s:.2f} s; {tokens / ours_s:,.0f} vs {tokens / bare_s:,.0f} tokens/s; "
            f"{tokens} tokens; max |difference| {worst:.1e}"),
    ]


def ingest_rows(embedder, texts: list[str]) -> list[Row]:
    from quillfen import Engine

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ingest.db")
        start = time.perf_counter()
        with Engine(path, embedder=embedder) as engine:
            engine.add_texts({f"doc-{i}": t for i, t in enumerate(texts)})
        seconds = time.perf_counter() - start
        start = time.perf_counter()
        vectors = embedder.embed_documents(texts)
        embed_seconds = time.perf_counter() - start
    n = len(texts)
    return [Row(SECTION, f"Engine.add_texts with {embedder.name}, {n} texts, file database", n / seconds, "texts/s",
                "embed_documents alone, same texts", n / embed_seconds, embed_seconds / seconds,
                f"ratio = embedding share of the ingestion; {seconds:.2f} vs {embed_seconds:.2f} s; "
                f"{len(vectors)} vectors")]


def model_time_rows(models: list, texts: list[str], passes: int) -> list[Row]:
    """Embedding time per 1,000 passages of every model, the same passages for each (document
    prefix applied), passes interleaved across models; ratios against today's MiniLM (its
    pinned graph) measured in the same passes, else against the first model."""
    from quillfen.embedders.models import MINILM

    times: dict[str, list[float]] = {m.name: [] for m in models}
    for model in models:
        model.encode(texts[:4])  # load and warm every session once
    for _ in range(passes):
        for model in models:
            start = time.perf_counter()
            model.encode([model.document_prefix + t for t in texts])
            times[model.name].append(time.perf_counter() - start)
    per_1000 = {name: statistics.median(values) / len(texts) * 1000 for name, values in times.items()}
    baseline = f"{MINILM} {PINNED}" if f"{MINILM} {PINNED}" in per_1000 else models[0].name
    tokens = {m.name: sum(m.token_counts([m.document_prefix + t for t in texts])) for m in models}
    rows = []
    for model in models:
        value = per_1000[model.name]
        rows.append(Row(SECTION, f"embedding time per 1,000 passages, {model.name}", value, "s",
                        f"{baseline} (today's MiniLM)" if baseline != models[0].name else baseline,
                        per_1000[baseline], value / per_1000[baseline],
                        f"median of {passes} interleaved passes over the same {len(texts)} SciFact passages, 1 thread, "
                        f"cut to {model.max_tokens} tokens ({tokens[model.name]} tokens in all); "
                        f"raw medians {statistics.median(times[model.name]):.2f} vs "
                        f"{statistics.median(times[baseline]):.2f} s"))
    return rows


def run(cfg, texts: list[str]) -> list[Row]:
    """Time per passage of every installed catalogue model, then throughput and ingestion
    rows of the default model, or one row saying why they were skipped."""
    models, why = load_models(threads=1)
    if not models:
        return [Row(SECTION, "real sentence-embedding model", None, "", note=f"skipped: {why}")]
    count, passes = {"smoke": (4, 1), "quick": (64, 3), "full": (256, 3)}.get(cfg.mode, (64, 3))
    # The smoke run only proves the rows work: four short texts.
    sample = [t[:200] for t in texts[:count]] if cfg.mode == "smoke" else texts[:count]
    rows = model_time_rows(models, sample, passes)
    embedder, why = load_default(threads=1)
    if embedder is None:
        return rows + [Row(SECTION, "default model throughput", None, "", note=f"skipped: {why}")]
    return rows + throughput_rows(embedder, sample, passes, threads=1) + ingest_rows(embedder, sample)
