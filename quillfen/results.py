"""Typed search results."""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Tuple


@dataclass(frozen=True)
class Hit:
    """One search hit.

    ``score`` is the ranking value of the search that produced it: the cosine
    distance for dense search (smaller is nearer), the BM25 value for sparse search
    (smaller is better, negative for matches), the fused score for hybrid search and
    the recency-weighted fused score for memory search (larger is better).
    ``metadata`` is the document's metadata (a decoded JSON object, else the stored
    string, None when empty); ``created_at`` is the chunk's creation time in Unix
    seconds.
    """

    document_id: str
    chunk_index: int
    text: str
    score: float
    metadata: Any = field(default=None, hash=False)
    created_at: float = 0.0

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


@dataclass(frozen=True)
class Explanation:
    """A fused hit with how its score came about.

    Ranks count from 1; a side the chunk was not found by has ``*_present`` False
    and zero score and rank. The recency fields keep their neutral values (0, 0.0,
    1.0, 0.0) unless the search was a memory search.
    """

    document_id: str
    chunk_index: int
    text: str
    dense_present: bool
    dense_distance: float
    dense_rank: int
    sparse_present: bool
    sparse_bm25_score: float
    sparse_rank: int
    fused_score: float
    final_rank: int
    created_at_unix_seconds: int
    age_seconds: float
    recency_factor: float
    decayed_score: float
    metadata: Any = field(default=None, hash=False)
    #: The chunk's creation time in Unix seconds, in every search.
    created_at: float = 0.0

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


@dataclass(frozen=True)
class Document:
    """A stored document as :meth:`quillfen.Engine.get` reads it back.

    ``texts``, ``created_at`` (Unix seconds) and ``spans`` (token start and end)
    hold one entry per chunk, in chunk order; ``metadata`` is decoded as on hits.
    """

    id: str
    metadata: Any = field(hash=False)
    texts: List[str] = field(hash=False)
    created_at: List[float] = field(hash=False)
    spans: List[Tuple[int, int]] = field(hash=False)

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


def decode_metadata(text: str) -> Any:
    """Stored metadata as callers gave it: a JSON object decoded, other text as is, None when empty."""
    if not text:
        return None
    if text.lstrip().startswith("{"):
        try:
            value = json.loads(text)
        except ValueError:
            return text
        if isinstance(value, dict):
            return value
    return text


def hit_from_native(result: Any) -> Hit:
    return Hit(
        result.document_id,
        result.chunk_index,
        result.text,
        result.score,
        decode_metadata(result.metadata),
        float(result.created_at_unix_seconds),
    )


def document_from_native(record: Any) -> Document:
    chunks = record.chunks
    return Document(
        record.document_id,
        decode_metadata(record.metadata),
        [c.text for c in chunks],
        [float(c.created_at_unix_seconds) for c in chunks],
        [(c.start_token, c.end_token) for c in chunks],
    )


def explanation_from_native(x: Any) -> Explanation:
    return Explanation(
        x.document_id,
        x.chunk_index,
        x.text,
        x.dense_present,
        x.dense_distance,
        x.dense_rank,
        x.sparse_present,
        x.sparse_bm25_score,
        x.sparse_rank,
        x.fused_score,
        x.final_rank,
        x.created_at_unix_seconds,
        x.age_seconds,
        x.recency_factor,
        x.decayed_score,
        decode_metadata(x.metadata),
        float(x.chunk_created_at_unix_seconds),
    )
