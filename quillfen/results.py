"""Typed search results."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Any, Dict


@dataclass(frozen=True)
class Hit:
    """One search hit.

    ``score`` is the ranking value of the search that produced it: the cosine
    distance for dense search (smaller is nearer), the BM25 value for sparse search
    (smaller is better, negative for matches), the fused score for hybrid search and
    the recency-weighted fused score for memory search (larger is better).
    """

    document_id: str
    chunk_index: int
    text: str
    score: float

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

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


def hit_from_native(result: Any) -> Hit:
    return Hit(result.document_id, result.chunk_index, result.text, result.score)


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
    )
