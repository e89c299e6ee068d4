"""The built-in feature-hashing embedder behind the embedder protocol."""

from __future__ import annotations

from typing import List, Sequence

from _quillfen_ext import NativeEngine

from ..embedding import attach_hashing_embedder

HASHING_NAME = "hashing"


class HashingEmbedder:
    """Deterministic feature hashing of lower-cased ASCII words; no model weights.

    Texts sharing words get vectors pointing in similar directions. It is the
    engine's native embedder, so vectors are identical to those the native engine
    computes itself. Documents and queries are embedded alike.
    """

    name = HASHING_NAME
    checksum = None
    document_prefix = ""
    query_prefix = ""

    def __init__(self, dimension: int):
        if not isinstance(dimension, int) or isinstance(dimension, bool) or dimension <= 0:
            raise ValueError(f"dimension must be a positive int, not {dimension!r}")
        self.dimension = dimension
        self._native = NativeEngine(":memory:", dimension)
        attach_hashing_embedder(self._native, dimension)

    def embed_documents(self, texts: Sequence[str]) -> List[List[float]]:
        return [self._native.embed(text) for text in texts]

    def embed_query(self, text: str) -> List[float]:
        return self._native.embed(text)

    def __repr__(self) -> str:
        return f"HashingEmbedder({self.dimension})"
