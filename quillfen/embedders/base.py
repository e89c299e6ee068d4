"""The protocol every embedder follows, and checks applied to embedders the caller brings."""

from __future__ import annotations

from typing import Any, List, Optional, Protocol, Sequence, runtime_checkable

Vector = List[float]


@runtime_checkable
class Embedder(Protocol):
    """Turns texts into vectors of a fixed ``dimension``.

    ``embed_documents`` embeds texts to be stored, ``embed_query`` a search text.
    Models that want different prefixes for the two (e5- and bge-style) apply them
    inside these methods; callers never add them. An embedder may also expose
    ``checksum`` (a string identifying its weights exactly), which a database records
    so that it is never reopened with other weights under the same name.
    """

    name: str
    dimension: int

    def embed_documents(self, texts: Sequence[str]) -> Any:
        """One vector per text, in order (a list of lists of floats or a 2-D array)."""
        ...

    def embed_query(self, text: str) -> Any:
        """The vector of one search text."""
        ...


def embedder_checksum(embedder: object) -> Optional[str]:
    """The embedder's ``checksum`` when it has a non-empty string one, else None."""
    checksum = getattr(embedder, "checksum", None)
    return checksum if isinstance(checksum, str) and checksum else None


def check_embedder(embedder: object) -> Embedder:
    """``embedder`` itself once it has the protocol's members; ValueError naming what is missing."""
    missing = [m for m in ("embed_documents", "embed_query") if not callable(getattr(embedder, m, None))]
    name = getattr(embedder, "name", None)
    if not isinstance(name, str) or not name:
        missing.append("name (a non-empty str)")
    dimension = getattr(embedder, "dimension", None)
    if not isinstance(dimension, int) or isinstance(dimension, bool) or dimension <= 0:
        missing.append("dimension (a positive int)")
    if missing:
        raise ValueError(f"embedder {type(embedder).__name__} lacks {', '.join(missing)}")
    return embedder  # type: ignore[return-value]


def as_rows(vectors: Any, count: int, dimension: int, who: str) -> List[Vector]:
    """``vectors`` (an array or a sequence of sequences) as ``count`` lists of ``dimension`` floats."""
    rows = vectors.tolist() if hasattr(vectors, "tolist") else [list(v) for v in vectors]
    if len(rows) != count:
        raise ValueError(f"embedder {who!r} returned {len(rows)} vectors for {count} texts")
    for row in rows:
        if len(row) != dimension:
            raise ValueError(f"embedder {who!r} returned a vector of {len(row)} values, not {dimension}")
    return rows


def as_vector(vector: Any, dimension: int, who: str) -> Vector:
    """One query vector as a list of ``dimension`` floats."""
    row = vector.tolist() if hasattr(vector, "tolist") else list(vector)
    if len(row) != dimension:
        raise ValueError(f"embedder {who!r} returned a vector of {len(row)} values, not {dimension}")
    return row
