"""The coordinator's side of a search: merging the shards' ranked lists, marking partial answers."""

from __future__ import annotations

from typing import Iterable, List, Sequence, Tuple, TypeVar

from _quillfen_ext import ChunkSearchResult

T = TypeVar("T")


def merge_dense(lists: Iterable[Sequence[ChunkSearchResult]], k: int) -> List[ChunkSearchResult]:
    """The ``k`` nearest of every shard's nearest chunks: by cosine distance, then id and chunk."""
    hits = [hit for part in lists for hit in part]
    hits.sort(key=lambda h: (h.score, h.document_id, h.chunk_index))
    return hits[:k]


def merge_sparse(lists: Iterable[Sequence[ChunkSearchResult]], k: int) -> List[ChunkSearchResult]:
    """The ``k`` best of every shard's BM25 matches, each scored with the whole cluster's
    statistics: by the exact BM25 value (the float ``score`` can reverse near-equal rows),
    then id and chunk, which is the order one database filled in id order gives ties."""
    hits = [hit for part in lists for hit in part]
    hits.sort(key=lambda h: (h.bm25, h.document_id, h.chunk_index))
    return hits[:k]


class ClusterResults(List[T]):
    """The hits of a cluster search, best first, as a list.

    ``missing_shards`` names the shards that did not answer; it is empty unless the
    search was made with ``partial=True`` (otherwise a missing shard raises
    :class:`~quillfen.cluster.ShardUnavailableError`), and then the hits are those of
    the other shards only, scored with their statistics alone.
    """

    def __init__(self, hits: Iterable[T] = (), missing_shards: Iterable[int] = ()):
        super().__init__(hits)
        self.missing_shards: Tuple[int, ...] = tuple(sorted(missing_shards))

    @property
    def complete(self) -> bool:
        """Whether every shard answered."""
        return not self.missing_shards

    def __repr__(self) -> str:
        missing = f", missing_shards={self.missing_shards}" if self.missing_shards else ""
        return f"ClusterResults({list.__repr__(self)}{missing})"
