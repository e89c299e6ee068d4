"""Shared pieces of the harness: result rows, timing, generated data, engine loading."""

from __future__ import annotations

import math
import os
import statistics
import time
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field
from typing import Callable, Iterator, Optional

import numpy as np


@dataclass
class Row:
    """One line of the results table. `ratio` is value / baseline_value unless the note says otherwise."""

    section: str
    name: str
    value: Optional[float]
    unit: str
    baseline: str = ""
    baseline_value: Optional[float] = None
    ratio: Optional[float] = None
    note: str = ""

    def as_dict(self) -> dict:
        return asdict(self)


@dataclass
class Config:
    mode: str
    n: int  # chunks in the main database
    dim: int
    queries: int
    clusters: int
    vocabulary: int
    batch1_calls: int
    batch100_chunks: int
    latency_queries: int
    chunk_text_megabytes: float
    efs: tuple = (16, 32, 64, 128, 256)
    sparse_queries: int = 300  # sparse QPS and the binding comparison
    binding_queries: int = 100
    run_cpp: bool = True
    real_model: bool = False
    quality_sets: tuple = ("cranfield", "scifact")
    seed: int = 42
    extra: dict = field(default_factory=dict)


CONFIGS = {
    "smoke": Config("smoke", n=500, dim=32, queries=40, clusters=20, vocabulary=500, batch1_calls=20,
                    batch100_chunks=500, latency_queries=40, chunk_text_megabytes=0.5, efs=(16, 64, 256),
                    run_cpp=False, quality_sets=("cranfield",)),
    "quick": Config("quick", n=10_000, dim=384, queries=300, clusters=300, vocabulary=5000, batch1_calls=300,
                    batch100_chunks=3000, latency_queries=200, chunk_text_megabytes=8.0),
    "full": Config("full", n=100_000, dim=384, queries=1000, clusters=300, vocabulary=5000, batch1_calls=300,
                   batch100_chunks=20_000, latency_queries=200, chunk_text_megabytes=32.0,
                   sparse_queries=200, binding_queries=50),
    # Only the scale section runs in this mode (see bench/scale.py).
    "scale": Config("scale", n=1_000_000, dim=384, queries=200, clusters=300, vocabulary=5000, batch1_calls=0,
                    batch100_chunks=0, latency_queries=200, chunk_text_megabytes=0.0, run_cpp=False),
}


def timed(fn: Callable[[], object]) -> tuple[float, object]:
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def median_of(repeats: int, fn: Callable[[], object]) -> float:
    return statistics.median(timed(fn)[0] for _ in range(repeats))


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return math.nan
    rank = max(0, min(len(ordered) - 1, math.ceil(p / 100.0 * len(ordered)) - 1))
    return ordered[rank]


def ratio(a: Optional[float], b: Optional[float]) -> Optional[float]:
    if a is None or b is None or b == 0 or (isinstance(b, float) and math.isnan(b)):
        return None
    return a / b


# ---------------------------------------------------------------------------
# Generated data


def clustered_vectors(cfg: Config, count: int, rng: np.random.Generator, centres: np.ndarray) -> np.ndarray:
    """Points scattered around cluster centres (sigma 0.5 per coordinate), float32."""
    labels = rng.integers(len(centres), size=count)
    return (centres[labels] + 0.5 * rng.standard_normal((count, cfg.dim), dtype=np.float32)).astype(np.float32)


def make_vocabulary(size: int, rng: np.random.Generator) -> list[str]:
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words: set[str] = set()
    out: list[str] = []
    while len(out) < size:
        word = "".join(rng.choice(letters, size=int(rng.integers(3, 11))))
        if word not in words:
            words.add(word)
            out.append(word)
    return out


def zipf_probabilities(size: int, exponent: float = 1.07) -> np.ndarray:
    weights = 1.0 / np.arange(1, size + 1) ** exponent
    return weights / weights.sum()


@dataclass
class Dataset:
    vectors: np.ndarray  # (n, dim) float32
    texts: list[str]
    query_vectors: np.ndarray  # (queries, dim)
    query_texts: list[str]


def make_dataset(cfg: Config) -> Dataset:
    rng = np.random.default_rng(cfg.seed)
    centres = rng.standard_normal((cfg.clusters, cfg.dim), dtype=np.float32)
    vectors = clustered_vectors(cfg, cfg.n, rng, centres)
    query_vectors = clustered_vectors(cfg, cfg.queries, rng, centres)
    vocabulary = np.array(make_vocabulary(cfg.vocabulary, rng))
    probabilities = zipf_probabilities(cfg.vocabulary)
    lengths = rng.integers(40, 121, size=cfg.n)
    words = vocabulary[rng.choice(cfg.vocabulary, size=int(lengths.sum()), p=probabilities)]
    texts, pos = [], 0
    for length in lengths:
        texts.append(" ".join(words[pos:pos + length]))
        pos += length
    # Queries: three words from the same distribution, leaving out the ten most
    # frequent words (stop words in real text).
    tail = probabilities[10:] / probabilities[10:].sum()
    picks = rng.choice(np.arange(10, cfg.vocabulary), size=(cfg.queries, 3), p=tail)
    query_texts = [" ".join(vocabulary[p]) for p in picks]
    return Dataset(vectors, texts, query_vectors, query_texts)


# ---------------------------------------------------------------------------
# Engine helpers


def ext():
    import _quillfen_ext

    return _quillfen_ext


def make_documents(texts: list[str], vectors: np.ndarray, first_id: int = 0, created_at: int = 0) -> list:
    """One document per chunk; document_id is the chunk's position as a decimal string."""
    m = ext()
    documents = []
    for offset, (text, vector) in enumerate(zip(texts, vectors)):
        chunk = m.DocumentChunkInput()
        chunk.text = text
        chunk.embedding = vector.tolist()
        chunk.start_token = 0
        chunk.end_token = text.count(" ") + 1
        chunk.created_at_unix_seconds = created_at
        document = m.DocumentInput()
        document.document_id = str(first_id + offset)
        document.metadata = ""
        document.chunks = [chunk]
        documents.append(document)
    return documents


def store_texts(path: str, texts: list[str], vectors: Optional[np.ndarray] = None, stemming: bool = False):
    """A new engine database at `path` with one document of one chunk per text (ids
    "0", "1", ... in text order, so chunk ids follow text order), embedded with
    `vectors`, or with one-dimensional vectors when only the text matters. Returns
    the open engine."""
    m = ext()
    engine = m.NativeEngine(path, vectors.shape[1] if vectors is not None else 1, stemming=stemming)
    documents = []
    for i, text in enumerate(texts):
        chunk = m.DocumentChunkInput()
        chunk.text = text
        chunk.embedding = vectors[i].tolist() if vectors is not None else [1.0]
        document = m.DocumentInput()
        document.document_id = str(i)
        document.chunks = [chunk]
        documents.append(document)
    for lo in range(0, len(documents), 10_000):
        engine.add_documents(documents[lo:lo + 10_000])
    return engine


def remove_database(path: str) -> None:
    for suffix in ("", "-wal", "-shm", ".usearch", ".usearch.tmp", ".quillfen.json"):
        try:
            os.remove(path + suffix)
        except FileNotFoundError:
            pass


def engine_with_chunks(path: str, data: Dataset, count: int, dim: int, threads: Optional[int] = None,
                       progress: bool = False):
    """A new quillfen.Engine database at `path` (its defaults, `threads` if given) with
    the first `count` chunks of `data`, one document of one chunk each (ids "0", "1",
    ...), stored in batches of 10,000. Returns the open engine and each batch's seconds;
    with `progress`, prints a line per 100,000 chunks."""
    from quillfen import Engine

    remove_database(path)
    engine = Engine(path, dim) if threads is None else Engine(path, dim, threads=threads)
    seconds = []
    for lo in range(0, count, 10_000):
        hi = min(count, lo + 10_000)
        batch = [{"id": str(i), "texts": [data.texts[i]], "embeddings": data.vectors[i:i + 1]} for i in range(lo, hi)]
        start = time.perf_counter()
        engine.add_documents(batch)
        seconds.append(time.perf_counter() - start)
        if progress and (lo // 10_000) % 10 == 9:
            print(f"    {hi:,} chunks stored, {sum(seconds):.0f} s", flush=True)
    return engine, seconds


@contextmanager
def sidecar_aside(path: str) -> Iterator[None]:
    """The database at `path` without its index file while in the block (a rebuild at open)."""
    os.replace(path + ".usearch", path + ".usearch.aside")
    try:
        yield
    finally:
        os.replace(path + ".usearch.aside", path + ".usearch")


def sanitize_match(query: str) -> str:
    """The engine's MATCH expression: each whitespace-separated word quoted, joined with OR."""
    words = [w for w in _split_engine_whitespace(query) if w]
    return " OR ".join('"' + w.replace('"', '""') + '"' for w in words)


def _split_engine_whitespace(text: str) -> list[str]:
    out, current = [], []
    for ch in text:
        if ch in " \t\n\r\f\v\0":
            out.append("".join(current))
            current = []
        else:
            current.append(ch)
    out.append("".join(current))
    return out


# The plain FTS5 query: every match joined to its chunks row, then sorted and cut.
SPARSE_SQL = ("SELECT c.document_id, c.chunk_index, c.text, bm25(chunks_fts) FROM chunks_fts "
              "JOIN chunks c ON c.chunk_id = chunks_fts.rowid WHERE chunks_fts MATCH ? "
              "ORDER BY bm25(chunks_fts) ASC LIMIT ?;")
# The same matches ranked by FTS5 alone, no join: the floor of any FTS5-based search.
FTS5_ONLY_SQL = ("SELECT rowid, bm25(chunks_fts) AS score FROM chunks_fts WHERE chunks_fts MATCH ? "
                 "ORDER BY score ASC, rowid ASC LIMIT ?;")
