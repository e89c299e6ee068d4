"""One shard: a quillfen database file served by a Ray actor.

:class:`ShardServer` is a plain class (the coordinator wraps it with ``ray.remote``),
so that everything a shard does is also usable, and testable, in one process.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from _quillfen_ext import ChunkSearchResult, DocumentChunkInput, DocumentInput, SparseStatistics

from ..engine import Engine
from ..errors import reporting_unsaved_index
from ..filters import compile_filter
from ..results import Document
from ..settings import HASHING_EMBEDDER
from ..embedders.base import embedder_checksum
from ..embedders.models import KNOWN_MODELS


@dataclass(frozen=True)
class ShardInfo:
    """What a shard reports about itself."""

    index: int
    path: str
    pid: int
    node_id: str
    embedder: Optional[str]
    dim: int
    checksum: Optional[str]
    location: Optional[str]
    stemming: bool
    chunks: int


@dataclass(frozen=True)
class LegRequest:
    """One shard's part of a search: its top ``dense_k`` nearest chunks to ``vector``
    (when ``dense_k``) and top ``sparse_k`` BM25 matches of ``text`` scored with
    ``statistics`` (when ``sparse_k``), among the chunks ``where`` and ``ids`` allow.
    Without a ``vector`` the shard embeds ``text`` itself."""

    text: str
    vector: Optional[List[float]]
    dense_k: int
    sparse_k: int
    where: Optional[Mapping[str, Any]] = None
    ids: Optional[Tuple[str, ...]] = None
    statistics: Optional[SparseStatistics] = None


Legs = Tuple[List[ChunkSearchResult], List[ChunkSearchResult]]


def _node_id() -> str:
    try:
        import ray

        return ray.get_runtime_context().get_node_id()
    except Exception:  # outside Ray
        return ""


class ShardServer:
    """Serves one database file: searches by leg, writes, reads.

    ``embedder`` is what :class:`quillfen.Engine` takes (None reopens an existing file
    with the embedder it records). ``threads`` builds the dense index (one by default:
    a node usually serves several shards).
    """

    def __init__(self, index: int, path: str, dim: Optional[int], embedder: Any, stemming: bool,
                 threads: int = 1, must_exist: bool = False):
        self._index = index
        if must_exist and not os.path.exists(path):
            # A reconnect never makes a shard anew: an empty file would hide its documents.
            raise FileNotFoundError(f"shard {index}: its database '{path}' is missing")
        os.makedirs(os.path.dirname(path), exist_ok=True)  # the root, on a new cluster
        self._engine = Engine(path, dim, embedder=embedder, stemming=stemming, threads=threads)

    # -- about the shard ------------------------------------------------------------

    def info(self) -> ShardInfo:
        engine = self._engine
        model = engine.embedder_object
        location = None
        folder = getattr(model, "folder", None)
        if model is not None and folder is not None and model.name not in KNOWN_MODELS \
                and model.name != HASHING_EMBEDDER:
            location = os.path.abspath(os.fspath(folder))
        return ShardInfo(self._index, engine.path, os.getpid(), _node_id(), engine.embedder, engine.dim,
                         embedder_checksum(model), location, engine.stemming, len(engine))

    def ping(self) -> int:
        return self._index

    # -- searching -----------------------------------------------------------------

    def prepare(self, text: str, *, statistics: bool, embed: bool) -> Tuple[Optional[SparseStatistics],
                                                                               Optional[List[float]]]:
        """The first phase of a search: this shard's BM25 statistics for ``text`` and,
        when asked, the query vector of ``text``."""
        native = self._engine.native
        counted = native.sparse_statistics(text) if statistics else None
        vector = self._engine.embed_query(text) if embed else None
        return counted, vector

    def embed_query(self, text: str) -> List[float]:
        return self._engine.embed_query(text)

    def legs(self, request: LegRequest) -> Legs:
        """The second phase: this shard's ranked dense and sparse lists."""
        native = self._engine.native
        condition = compile_filter(request.where, request.ids)
        dense: List[ChunkSearchResult] = []
        sparse: List[ChunkSearchResult] = []
        if request.dense_k:
            vector = request.vector if request.vector is not None else self._engine.embed_query(request.text)
            dense = native.search_dense(vector, request.dense_k, filter=condition)
        if request.sparse_k:
            sparse = native.search_sparse(request.text, request.sparse_k, filter=condition,
                                          statistics=request.statistics)
        return dense, sparse

    # -- writing and reading ---------------------------------------------------------

    def add(self, documents: Sequence[Mapping[str, Any]]) -> int:
        self._engine.add_documents(documents)
        return len(documents)

    def upsert(self, documents: Sequence[Mapping[str, Any]]) -> int:
        self._engine.upsert_documents(documents)
        return len(documents)

    def store_chunks(self, documents: Sequence[Mapping[str, Any]], replace: bool) -> int:
        """Stores documents already chunked and embedded (by the bulk ingestion): each has
        ``id``, ``chunks`` ((text, start token, end token) each), ``embeddings``,
        ``metadata`` (text) and ``created_at``. ``replace``: upsert rather than add."""
        inputs = []
        for document in documents:
            doc = DocumentInput()
            doc.document_id = document["id"]
            doc.metadata = document["metadata"]
            items = []
            for (text, start, end), row in zip(document["chunks"], document["embeddings"]):
                item = DocumentChunkInput()
                item.text = text
                item.embedding = row
                item.start_token = start
                item.end_token = end
                item.created_at_unix_seconds = document["created_at"]
                items.append(item)
            doc.chunks = items
            inputs.append(doc)
        with reporting_unsaved_index(self._engine.path):
            if replace:
                self._engine.native.upsert_documents(inputs)
            else:
                self._engine.native.add_documents(inputs, threads=self._engine.threads)
        return len(inputs)

    def add_texts(self, texts: Mapping[str, str], metadata: Any, created_at: Optional[int]) -> int:
        self._engine.add_texts(texts, metadata=metadata, created_at=created_at)
        return len(texts)

    def delete(self, ids: Optional[Sequence[str]], where: Optional[Mapping[str, Any]]) -> int:
        if ids is None and where is None:
            return self._engine.clear()
        return self._engine.delete(ids, where=where)

    def get(self, ids: Optional[Sequence[str]], where: Optional[Mapping[str, Any]]) -> List[Document]:
        return self._engine.get(ids, where=where)

    def stored(self, ids: Sequence[str]) -> List[str]:
        """Which of ``ids`` are stored (after a lost reply, whether a write was committed)."""
        return [record.document_id for record in self._engine.native.get_documents(list(ids))]

    def document_ids(self) -> List[str]:
        return self._engine.document_ids()

    def chunk_count(self) -> int:
        return len(self._engine)

    def checkpoint(self) -> None:
        self._engine.checkpoint()

    def close(self) -> None:
        """Saves the index file and closes the database (the actor is ended afterwards)."""
        self._engine.close()
