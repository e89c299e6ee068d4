"""The Engine: one retrieval database, opened from Python."""

from __future__ import annotations

import json
import os
import sqlite3
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from _quillfen_ext import DocumentChunkInput, DocumentInput, NativeEngine, TextDocumentInput, chunk_text

from .embedding import attach_hashing_embedder
from .files import PathLike, read_text_file
from .results import Explanation, Hit, explanation_from_native, hit_from_native
from .settings import HASHING_EMBEDDER, DatabaseSettings, is_in_memory

Vector = Sequence[float]
Metadata = Union[str, Mapping[str, Any], None]

#: Search modes understood by :meth:`Engine.search`.
MODES = ("dense", "sparse", "hybrid", "memory")

DEFAULT_WINDOW_TOKENS = 200
DEFAULT_OVERLAP_TOKENS = 40


def _metadata_text(metadata: Metadata) -> str:
    if metadata is None:
        return ""
    if isinstance(metadata, str):
        return metadata
    return json.dumps(dict(metadata), ensure_ascii=False, sort_keys=True)


def _rows(embeddings: Any, count: int, dim: int) -> List[List[float]]:
    """The embeddings as lists of floats, one per chunk.

    A NumPy array (or anything with ``tolist``) is converted in one call, without a
    per-element Python loop.
    """
    shape = getattr(embeddings, "shape", None)
    if shape is not None:
        if len(shape) != 2 or shape[0] != count or shape[1] != dim:
            raise ValueError(f"embeddings must have shape ({count}, {dim}), not {tuple(shape)}")
        if hasattr(embeddings, "astype"):
            embeddings = embeddings.astype("float32", copy=False)
        return embeddings.tolist()
    rows = [list(row) for row in embeddings]
    if len(rows) != count:
        raise ValueError(f"got {len(rows)} embeddings for {count} chunks")
    return rows


def _connect_read_only(path: str) -> sqlite3.Connection:
    """A read-only connection to the database at ``path``.

    A database in a directory the caller cannot write has no shared-memory file for
    write-ahead-log readers; when it has no log either, its file holds every commit
    and is read as immutable.
    """
    uri = Path(path).resolve().as_uri() + "?mode=ro"
    connection = sqlite3.connect(uri, uri=True)
    try:
        connection.execute("SELECT COUNT(*) FROM sqlite_master").fetchall()
        return connection
    except sqlite3.OperationalError:
        connection.close()
        if os.path.exists(path + "-wal") or os.access(os.path.dirname(os.path.abspath(path)), os.W_OK):
            raise
    return sqlite3.connect(uri + "&immutable=1", uri=True)


class Engine:
    """A hybrid retrieval database in one SQLite file (or in memory).

    Open it with a path (``str`` or ``os.PathLike``; ``":memory:"`` for a private
    in-memory database) and the embedding dimension. A file database records its
    dimension beside it (``<path>.quillfen.json``), so it can be reopened without
    one. Use it as a context manager, or call :meth:`close`, to release the file.

    With ``embedder="hashing"`` the engine embeds texts itself with a deterministic
    feature-hashing embedder, so texts can be ingested and searched without vectors.

    With ``read_only=True`` an existing database file is opened for searching only:
    nothing is written (not the database, not the index sidecar, not the settings
    file), so it also works in a directory the caller cannot write. Every search
    works; every write raises RuntimeError.

    >>> with Engine(":memory:", dim=64, embedder="hashing") as engine:
    ...     engine.add_texts({"note-1": "tea at four", "note-2": "coffee at nine"})
    ...     [hit.document_id for hit in engine.search("tea", k=1)]
    ['note-1']
    """

    def __init__(
        self,
        path: PathLike = ":memory:",
        dim: Optional[int] = None,
        *,
        embedder: Optional[str] = None,
        read_only: bool = False,
    ):
        self._path = os.fspath(path)
        self._read_only = bool(read_only)
        if self._read_only and is_in_memory(self._path):
            raise ValueError("read_only needs a database file, not an in-memory database")
        recorded = None if is_in_memory(self._path) else DatabaseSettings.load(self._path)
        if dim is None:
            if recorded is None:
                raise ValueError(f"dim is required: no dimension is recorded for '{self._path}'")
            dim = recorded.dim
        elif recorded is not None and recorded.dim != dim:
            raise ValueError(f"'{self._path}' was created with dimension {recorded.dim}, not {dim}")
        if recorded is not None:
            if embedder is None:
                embedder = recorded.embedder
            elif embedder != recorded.embedder:
                # Vectors from two embedders cannot be compared with each other.
                made_with = f"the {recorded.embedder!r} embedder" if recorded.embedder else "caller-supplied vectors"
                raise ValueError(f"'{self._path}' holds {made_with}; it cannot be opened with {embedder!r}")
        if embedder not in (None, HASHING_EMBEDDER):
            raise ValueError(f"unknown embedder {embedder!r}; the built-in one is {HASHING_EMBEDDER!r}")

        self._native: Optional[NativeEngine] = NativeEngine(self._path, dim, read_only=self._read_only)
        self._dim = dim
        self._embedder = embedder
        if embedder == HASHING_EMBEDDER:
            attach_hashing_embedder(self._native, dim)
        if not self._read_only and not is_in_memory(self._path) and recorded != DatabaseSettings(dim, embedder):
            DatabaseSettings(dim, embedder).save(self._path)

    # -- lifetime -----------------------------------------------------------------

    def close(self) -> None:
        """Closes the database. The engine cannot be used afterwards; closing twice is harmless."""
        self._native = None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def native(self) -> NativeEngine:
        """The underlying ``_quillfen_ext.NativeEngine``."""
        if self._native is None:
            raise RuntimeError(f"the engine for '{self._path}' is closed")
        return self._native

    # -- properties ---------------------------------------------------------------

    @property
    def path(self) -> str:
        return self._path

    @property
    def dim(self) -> int:
        return self._dim

    @property
    def read_only(self) -> bool:
        """Whether the database was opened for searching only."""
        return self._read_only

    @property
    def embedder(self) -> Optional[str]:
        """The name of the attached embedder, or None when callers supply every vector."""
        return self._embedder

    @property
    def loaded_index_from_sidecar(self) -> bool:
        """Whether the dense index was read back from its sidecar file rather than rebuilt."""
        return self.native.loaded_index_from_sidecar()

    def __len__(self) -> int:
        """Number of stored chunks."""
        return self.native.chunk_count()

    def __repr__(self) -> str:
        state = "closed" if self._native is None else f"{len(self)} chunks"
        return f"Engine({self._path!r}, dim={self._dim}, {state})"

    # -- ingestion ----------------------------------------------------------------

    def add_document(
        self,
        document_id: str,
        texts: Sequence[str],
        embeddings: Any = None,
        *,
        metadata: Metadata = None,
        created_at: Optional[int] = None,
    ) -> None:
        """Stores one document whose chunks are ``texts``, in order.

        ``embeddings`` holds one vector per chunk: a NumPy array of shape
        (len(texts), dim) or a sequence of sequences of floats. Without it, the
        attached embedder embeds each text. ``metadata`` is stored as given (a
        mapping as JSON). ``created_at`` (Unix seconds) dates every chunk; by default
        chunks are dated when stored.
        """
        self.add_documents(
            [{"id": document_id, "texts": texts, "embeddings": embeddings, "metadata": metadata, "created_at": created_at}]
        )

    def add_documents(self, documents: Iterable[Mapping[str, Any]]) -> None:
        """Stores several documents in one transaction: all of them or, on error, none.

        Each document is a mapping with ``id`` and ``texts``, and optionally
        ``embeddings``, ``metadata`` and ``created_at``, as in :meth:`add_document`.
        """
        prepared = [self._document_input(doc) for doc in documents]
        self.native.add_documents(prepared)

    def add_texts(
        self, texts: Mapping[str, str], *, metadata: Metadata = None, created_at: Optional[int] = None
    ) -> None:
        """Embeds and stores each text as the single chunk of a document, keyed by document id.

        Needs the built-in embedder (``embedder="hashing"``).
        """
        inputs = []
        for document_id, text in texts.items():
            item = TextDocumentInput()
            item.document_id = document_id
            item.text = text
            item.metadata = _metadata_text(metadata)
            item.created_at_unix_seconds = created_at or 0
            inputs.append(item)
        self.native.add_text(inputs)

    def add_files(
        self,
        paths: Iterable[PathLike],
        *,
        window_tokens: int = DEFAULT_WINDOW_TOKENS,
        overlap_tokens: int = DEFAULT_OVERLAP_TOKENS,
        metadata: Metadata = None,
    ) -> Dict[str, int]:
        """Chunks, embeds and stores text files, one document per file whose id is its path.

        Each file is split into windows of ``window_tokens`` whitespace-separated
        tokens sharing ``overlap_tokens`` tokens, embedded with the attached embedder
        and stored in one transaction with the others. Returns the number of chunks
        per document id. Raises :class:`quillfen.files.NotTextError` for a binary file.
        """
        documents = []
        counts = {}
        for path in paths:
            document_id = os.fspath(path)
            chunks = chunk_text(read_text_file(path), window_tokens, overlap_tokens)
            documents.append(self.document_from_chunks(document_id, chunks, metadata=metadata))
            counts[document_id] = len(chunks)
        self.native.add_documents(documents)
        return counts

    def document_from_chunks(self, document_id: str, chunks: Sequence[Any], *, metadata: Metadata = None) -> DocumentInput:
        """A ``DocumentInput`` of ``chunk_text`` chunks embedded with the attached embedder."""
        native = self.native
        doc = DocumentInput()
        doc.document_id = document_id
        doc.metadata = _metadata_text(metadata)
        items = []
        for chunk in chunks:
            item = DocumentChunkInput()
            item.text = chunk.text
            item.embedding = native.embed(chunk.text)
            item.start_token = chunk.start_token
            item.end_token = chunk.end_token
            items.append(item)
        doc.chunks = items
        return doc

    def _document_input(self, document: Mapping[str, Any]) -> DocumentInput:
        try:
            document_id = document["id"]
            texts = document["texts"]
        except KeyError as exc:
            raise ValueError(f"a document needs an {exc.args[0]!r} entry") from None
        if isinstance(texts, str):
            raise TypeError("'texts' must be a sequence of strings, not a single string")
        texts = list(texts)
        embeddings = document.get("embeddings")
        if embeddings is None:
            rows = [self.native.embed(text) for text in texts]
        else:
            rows = _rows(embeddings, len(texts), self._dim)
        created_at = document.get("created_at") or 0
        doc = DocumentInput()
        doc.document_id = document_id
        doc.metadata = _metadata_text(document.get("metadata"))
        items = []
        for text, row in zip(texts, rows):
            item = DocumentChunkInput()
            item.text = text
            item.embedding = row
            item.created_at_unix_seconds = created_at
            items.append(item)
        doc.chunks = items
        return doc

    # -- search -------------------------------------------------------------------

    def embed(self, text: str) -> List[float]:
        """The attached embedder's vector for ``text``."""
        return self.native.embed(text)

    def _vector(self, text: str, vector: Optional[Vector]) -> Any:
        if vector is None:
            return self.native.embed(text)
        return vector.tolist() if hasattr(vector, "tolist") else vector

    def dense(self, vector: Vector, k: int = 10) -> List[Hit]:
        """The ``k`` chunks nearest to ``vector``; score = cosine distance, ascending."""
        return [hit_from_native(r) for r in self.native.search_dense(self._vector("", vector), k)]

    def sparse(self, text: str, k: int = 10) -> List[Hit]:
        """The ``k`` best BM25 matches of any word of ``text``; score = bm25, ascending."""
        return [hit_from_native(r) for r in self.native.search_sparse(text, k)]

    def hybrid(self, text: str, vector: Optional[Vector] = None, k: int = 10) -> List[Hit]:
        """Dense and sparse results fused by reciprocal rank; score descending.

        ``vector`` defaults to the attached embedder's vector for ``text``.
        """
        return [hit_from_native(r) for r in self.native.search_hybrid(text, self._vector(text, vector), k)]

    def memory(self, text: str, vector: Optional[Vector] = None, k: int = 10, decay: float = 0.1) -> List[Hit]:
        """Hybrid search with each score weighted by exp(-decay * age in days), floored at 0.01."""
        return [
            hit_from_native(r) for r in self.native.search_memory(text, self._vector(text, vector), k, decay)
        ]

    def search(
        self,
        text: str,
        vector: Optional[Vector] = None,
        k: int = 10,
        *,
        mode: str = "hybrid",
        decay: float = 0.1,
    ) -> List[Hit]:
        """Searches in one of :data:`MODES`; ``decay`` applies to memory mode only."""
        if mode == "dense":
            return self.dense(self._vector(text, vector), k)
        if mode == "sparse":
            return self.sparse(text, k)
        if mode == "hybrid":
            return self.hybrid(text, vector, k)
        if mode == "memory":
            return self.memory(text, vector, k, decay)
        raise ValueError(f"unknown search mode {mode!r}; expected one of {', '.join(MODES)}")

    def explain(
        self, text: str, vector: Optional[Vector] = None, k: int = 10, *, decay: Optional[float] = None
    ) -> List[Explanation]:
        """Hybrid results with their ranks and raw scores; with ``decay``, memory results."""
        query = self._vector(text, vector)
        if decay is None:
            results = self.native.search_explained(text, query, k)
        else:
            results = self.native.search_memory_explained(text, query, k, decay)
        return [explanation_from_native(x) for x in results]

    def document_ids(self) -> List[str]:
        """Ids of the stored documents, sorted. Reads the database file; empty in memory."""
        if is_in_memory(self._path) or not Path(self._path).exists():
            return []
        connection = _connect_read_only(self._path)
        try:
            return [row[0] for row in connection.execute("SELECT document_id FROM documents ORDER BY document_id")]
        finally:
            connection.close()
