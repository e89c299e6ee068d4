"""The Engine: one retrieval database, opened from Python."""

from __future__ import annotations

import json
import math
import numbers
import operator
import os
import re
import sqlite3
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Union

from _quillfen_ext import DocumentChunkInput, DocumentInput, NativeEngine, SearchFilter, TextDocumentInput, chunk_text

from .embedders import Embedder, load_embedder
from .embedders.base import as_rows, as_vector, embedder_checksum
from .embedders.models import KNOWN_MODELS
from .embedding import attach_hashing_embedder
from .errors import IndexNotSavedError, reporting_unsaved_index, reports_unsaved_index
from .files import PathLike, read_text_file
from .filters import compile_filter
from .rerank import DEFAULT_RERANK_TOP, RerankerLike, check_rerank_top, rerank_hits
from .results import Document, Explanation, Hit, document_from_native, explanation_from_native, hit_from_native
from .settings import HASHING_EMBEDDER, DatabaseSettings, is_in_memory

Vector = Sequence[float]
Metadata = Union[str, Mapping[str, Any], None]
#: A Mongo-style filter (see :mod:`quillfen.filters`).
Where = Optional[Mapping[str, Any]]
Ids = Optional[Iterable[str]]

#: Search modes understood by :meth:`Engine.search`.
MODES = ("dense", "sparse", "hybrid", "memory")

DEFAULT_WINDOW_TOKENS = 200
DEFAULT_OVERLAP_TOKENS = 40
#: Texts handed to the embedder per call (and per progress report).
EMBED_BATCH = 256

#: A progress callback: (texts embedded so far, texts to embed).
Progress = Callable[[int, int], None]

#: Creation times a document may be given: the Unix seconds of years 1 to 9999 (UTC),
#: the range of :class:`datetime.datetime`, in which every reader can show them.
CREATED_AT_RANGE = (-62_135_596_800, 253_402_300_799)

#: The largest decay the native engine takes (it computes in 32-bit floats).
MAX_DECAY = 3.4028234663852886e38


def _created_at(value: Any) -> int:
    """A document's ``created_at`` for the native engine: 0 (dated when stored) for None."""
    if value is None:
        return 0
    if isinstance(value, bool):
        raise TypeError("created_at must be whole Unix seconds (an int), not bool")
    try:
        seconds = operator.index(value)
    except TypeError:
        raise TypeError(f"created_at must be whole Unix seconds (an int), not {type(value).__name__}") from None
    low, high = CREATED_AT_RANGE
    if not low <= seconds <= high:
        shown = str(seconds) if abs(seconds) < 10**20 else "a huge number"
        raise ValueError(f"created_at {shown} is outside years 1 to 9999 (Unix seconds {low:,} to {high:,})")
    return seconds


def _decay(decay: Any) -> float:
    """``decay`` checked: a finite number from 0 to MAX_DECAY."""
    if isinstance(decay, bool) or not isinstance(decay, numbers.Real):
        raise ValueError(f"decay must be a number of 0 or more per day, not {type(decay).__name__}")
    value = float(decay)
    if not math.isfinite(value) or not 0 <= value <= MAX_DECAY:
        raise ValueError(f"decay must be a finite number from 0 to {MAX_DECAY:.4g} per day, got {value!r}")
    return value


def _metadata_text(metadata: Metadata) -> str:
    if metadata is None:
        return ""
    if isinstance(metadata, str):
        return metadata
    return json.dumps(dict(metadata), ensure_ascii=False, sort_keys=True)


def _texts_of(document: Mapping[str, Any]) -> List[str]:
    try:
        document["id"]
        texts = document["texts"]
    except KeyError as exc:
        raise ValueError(f"a document needs an {exc.args[0]!r} entry") from None
    except TypeError:
        raise TypeError(f"a document must be a mapping, not {type(document).__name__}") from None
    if isinstance(texts, str):
        raise TypeError("'texts' must be a sequence of strings, not a single string")
    return list(texts)


def _id_list(ids: Iterable[str]) -> List[str]:
    if isinstance(ids, (str, bytes)):
        raise ValueError("ids: expected a list of document ids, not a single string")
    return list(ids)


def core_count() -> int:
    """The cores this process may run on (its CPU affinity where the platform tells), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def count_tokens(text: str) -> int:
    """Whitespace-separated tokens, with the separators chunk_text uses (space, tab to carriage return)."""
    return len(_TOKEN.findall(text))


_TOKEN = re.compile(r"[^ \t\n\v\f\r]+")


def _settings_for(dim: int, model: Optional[Embedder]) -> DatabaseSettings:
    if model is None:
        return DatabaseSettings(dim)
    if model.name == HASHING_EMBEDDER:
        return DatabaseSettings(dim, HASHING_EMBEDDER)
    location = None
    folder = getattr(model, "folder", None)
    if folder is not None and model.name not in KNOWN_MODELS:
        location = os.path.abspath(os.fspath(folder))
    return DatabaseSettings(dim, model.name, embedder_checksum(model), location)


def _check_same_embedder(path: str, recorded: DatabaseSettings, name: Optional[str]) -> None:
    if name != recorded.embedder:
        # Vectors from two embedders cannot be compared with each other.
        made_with = f"the {recorded.embedder!r} embedder" if recorded.embedder else "caller-supplied vectors"
        wanted = repr(name) if name is not None else "caller-supplied vectors"
        raise ValueError(f"'{path}' holds {made_with}; it cannot be opened with {wanted}")


def _reopen_spec(path: str, recorded: DatabaseSettings) -> Any:
    """What to load to reopen ``path`` with the embedder its vectors came from."""
    name = recorded.embedder
    if name is None or name == HASHING_EMBEDDER or name in KNOWN_MODELS:
        return name
    if recorded.location is not None:
        if os.path.isdir(recorded.location):
            from .embedders import OnnxEmbedder

            return OnnxEmbedder(recorded.location, name=name)
        raise ValueError(
            f"'{path}' was made with the embedder {name!r} from '{recorded.location}', which no longer exists; "
            "pass embedder= (the same model)"
        )
    raise ValueError(f"'{path}' was made with the embedder {name!r}; pass it again as embedder=")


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
    in-memory database). ``embedder`` makes the engine embed texts itself: ``"hashing"``
    (a deterministic feature-hashing embedder of ``dim`` dimensions), an installed model
    name such as ``"all-MiniLM-L6-v2"``, a model folder, or any object following
    :class:`quillfen.embedders.Embedder`. The dimension then comes from the embedder.
    Without an embedder, callers pass every vector and ``dim`` is required.

    A file database records its dimension and embedder (name and checksum) beside it
    (``<path>.quillfen.json``), so ``Engine(path)`` reopens it with the same embedder and
    another embedder is refused. Use it as a context manager, or call :meth:`close`, to
    release the file.

    With ``read_only=True`` an existing database file is opened for searching only:
    nothing is written (not the database, not the index sidecar, not the settings
    file), so it also works in a directory the caller cannot write. Every search
    works; every write raises RuntimeError.

    A new database's full-text index stems English words (FTS5's Porter stemmer), so
    "connections" also finds "connected"; ``stemming=False`` keeps words as written,
    for text in a language the English stemmer would mangle. It is fixed when the
    database is created: an existing database keeps what it was created with, which
    :attr:`stemming` reports.

    ``threads`` (default: the number of cores this process may use) is how many threads
    insert new vectors into the dense index, in every write and when the index is
    rebuilt at open; they are started for the call and finish within it. ``threads=1``
    starts none.

    The dense index is kept in a file beside the database (``<path>.usearch``), saved
    at checkpoints (``checkpoints=True``, the default): when a write leaves more than
    ``checkpoint_share`` of the index unsaved (1%) or an unsaved change
    ``checkpoint_seconds`` old (300), on :meth:`checkpoint`, and on :meth:`close`. So a
    small write costs about the same at any size of database. Nothing is lost if the
    process ends first: every write is in the database, and the next open takes what
    the file lacks back in, reading only what changed. ``checkpoints=False`` saves the
    file after every write instead, as part of the write.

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
        embedder: Union[str, "os.PathLike[str]", Embedder, None] = None,
        read_only: bool = False,
        threads: Optional[int] = None,
        stemming: bool = True,
        checkpoints: bool = True,
        checkpoint_share: float = 0.01,
        checkpoint_seconds: float = 300.0,
    ):
        if threads is None:
            threads = core_count()
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive integer, got {threads!r}")
        self._threads = threads
        self._path = os.fspath(path)
        self._read_only = bool(read_only)
        if self._read_only and is_in_memory(self._path):
            raise ValueError("read_only needs a database file, not an in-memory database")
        recorded = None if is_in_memory(self._path) else DatabaseSettings.load(self._path)
        spec: Any = embedder
        if recorded is not None:
            if embedder is None:
                spec = _reopen_spec(self._path, recorded)
            elif isinstance(embedder, str) and embedder in (HASHING_EMBEDDER, *KNOWN_MODELS):
                _check_same_embedder(self._path, recorded, embedder)
        if dim is None and recorded is not None:
            dim = recorded.dim
        made_by = recorded.checksum if recorded is not None else None
        model = None if spec is None else load_embedder(spec, dim=dim, checksum=made_by)
        if model is not None:
            if dim is not None and dim != model.dimension:
                where = f"'{self._path}' was created with" if recorded is not None else "got"
                raise ValueError(
                    f"{where} dimension {dim}, but the embedder {model.name!r} makes {model.dimension}-dimensional vectors"
                )
            dim = model.dimension
        if dim is None:
            raise ValueError(f"dim is required: no dimension is recorded for '{self._path}'")
        if recorded is not None:
            if recorded.dim != dim:
                raise ValueError(f"'{self._path}' was created with dimension {recorded.dim}, not {dim}")
            _check_same_embedder(self._path, recorded, model.name if model is not None else None)
            checksum = embedder_checksum(model)
            if recorded.checksum is not None and checksum is not None and checksum != recorded.checksum:
                raise ValueError(
                    f"'{self._path}' holds vectors of the embedder {recorded.embedder!r} with checksum "
                    f"{recorded.checksum[:12]}..., but this {model.name!r} has checksum {checksum[:12]}...: "
                    "its weights or settings differ"
                )

        for name, value in (("checkpoint_share", checkpoint_share), ("checkpoint_seconds", checkpoint_seconds)):
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0 <= float(value) < math.inf:
                raise ValueError(f"{name} must be a finite number of 0 or more, got {value!r}")
        self._native: Optional[NativeEngine] = NativeEngine(
            self._path,
            dim,
            read_only=self._read_only,
            stemming=bool(stemming),
            threads=self._threads,
            checkpoints=bool(checkpoints),
            checkpoint_share=float(checkpoint_share),
            checkpoint_seconds=float(checkpoint_seconds),
        )
        self._dim = dim
        self._model: Optional[Embedder] = model
        if model is not None and model.name == HASHING_EMBEDDER:
            attach_hashing_embedder(self._native, dim)
        settings = _settings_for(dim, model)
        if not self._read_only and not is_in_memory(self._path) and recorded != settings:
            settings.save(self._path)

    # -- lifetime -----------------------------------------------------------------

    def close(self) -> None:
        """Saves the index file if it lacks changes (see :meth:`checkpoint`) and closes
        the database. The engine cannot be used afterwards; closing twice is harmless.

        Raises :class:`quillfen.IndexNotSavedError` when the index file could not be
        saved; the engine is closed all the same, and nothing stored is lost.
        """
        native, self._native = self._native, None
        if native is not None:
            with reporting_unsaved_index(self._path, checkpoint=True):
                native.checkpoint()

    def checkpoint(self) -> None:
        """Saves the dense index to its file now, if the file lacks changes.

        Searches go on meanwhile; writes wait. Raises
        :class:`quillfen.IndexNotSavedError` when the file cannot be saved (nothing
        stored is lost). Does nothing for a read-only or in-memory database.
        """
        with reporting_unsaved_index(self._path, checkpoint=True):
            self.native.checkpoint()

    @property
    def unsaved_changes(self) -> int:
        """Vectors added to or removed from the dense index since its file was last saved."""
        return self.native.unsaved_changes()

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, exc_type: object, *exc_info: object) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except IndexNotSavedError:
            pass  # the error in flight matters more; nothing stored is lost either way

    @property
    def threads(self) -> int:
        """Threads that build the dense index in each write and in a rebuild at open."""
        return self._threads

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
    def stemming(self) -> bool:
        """Whether the database's full-text index stems words (set when it was created)."""
        return self.native.stemming()

    @property
    def embedder(self) -> Optional[str]:
        """The name of the attached embedder, or None when callers supply every vector."""
        return None if self._model is None else self._model.name

    @property
    def embedder_object(self) -> Optional[Embedder]:
        """The attached embedder itself, or None when callers supply every vector."""
        return self._model

    @property
    def loaded_index_from_sidecar(self) -> bool:
        """Whether the dense index was read back from its sidecar file rather than rebuilt."""
        return self.native.loaded_index_from_sidecar()

    def __len__(self) -> int:
        """Number of stored chunks."""
        return self.native.chunk_count()

    def __repr__(self) -> str:
        state = "closed" if self._native is None else f"{len(self)} chunks"
        return f"Engine({self._path!r}, dim={self._dim}, embedder={self.embedder!r}, {state})"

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
        mapping as JSON). ``created_at`` (Unix seconds within years 1 to 9999, see
        :data:`CREATED_AT_RANGE`; else ValueError) dates every chunk; by default
        chunks are dated when stored. Empty ``texts`` store a document of metadata
        alone: :meth:`get` returns it with empty lists, and no search finds it.
        Raises :class:`quillfen.IndexNotSavedError` when the document was stored but
        the index file could not be saved.
        """
        self.add_documents(
            [{"id": document_id, "texts": texts, "embeddings": embeddings, "metadata": metadata, "created_at": created_at}]
        )

    @reports_unsaved_index
    def add_documents(self, documents: Iterable[Mapping[str, Any]], *, progress: Optional[Progress] = None) -> None:
        """Stores several documents in one transaction: all of them or, on error, none.

        Each document is a mapping with ``id`` and ``texts``, and optionally
        ``embeddings``, ``metadata`` and ``created_at``, as in :meth:`add_document`.
        Texts without embeddings are embedded together, in batches; ``progress``, if
        given, is called with (texts embedded so far, texts to embed) after each batch.

        Raises :class:`quillfen.IndexNotSavedError` (a RuntimeError) when the batch
        was committed but the index file could not be saved afterwards: the batch is
        stored, so it must not be retried. Every other error leaves nothing stored.
        """
        self.native.add_documents(self._prepared_documents(documents, progress), threads=self._threads)

    def _prepared_documents(
        self, documents: Iterable[Mapping[str, Any]], progress: Optional[Progress]
    ) -> List[DocumentInput]:
        documents = list(documents)
        for doc in documents:  # before any text is embedded
            if isinstance(doc, Mapping):
                _created_at(doc.get("created_at"))
        pending = [doc for doc in documents if isinstance(doc, Mapping) and doc.get("embeddings") is None]
        texts = [text for doc in pending for text in _texts_of(doc)]
        rows = iter(self._embed_documents(texts, progress))
        return [self._document_input(doc, rows) for doc in documents]

    @reports_unsaved_index
    def upsert_documents(
        self, documents: Iterable[Mapping[str, Any]], *, progress: Optional[Progress] = None
    ) -> None:
        """Stores documents as :meth:`add_documents` does, replacing stored documents of the same ids.

        A replaced document loses all its chunks and its metadata; other documents are
        untouched. One transaction: on error nothing changes (except
        :class:`quillfen.IndexNotSavedError`: stored, index file not saved).
        """
        self.native.upsert_documents(self._prepared_documents(documents, progress))

    @reports_unsaved_index
    def delete(self, ids: Ids = None, *, where: Where = None) -> int:
        """Deletes documents with all their chunks and returns how many went.

        ``ids`` names documents (ids that are not stored are ignored); ``where`` selects
        them by filter (see :mod:`quillfen.filters`; with ``$created_at``, documents
        with a chunk in the range). Given both, a document must satisfy both. An empty
        filter is refused: :meth:`clear` deletes everything.
        """
        if ids is None and not where:
            if where is not None:
                raise ValueError("where: an empty filter would delete every document; use clear() for that")
            raise ValueError("delete needs ids or where")
        if where is None:
            return self.native.delete_documents(_id_list(ids))
        return self.native.delete_where(compile_filter(where, ids))

    @reports_unsaved_index
    def clear(self) -> int:
        """Deletes every document; returns how many there were."""
        return self.native.delete_where(SearchFilter())

    def get(self, ids: Ids = None, *, where: Where = None) -> List[Document]:
        """Stored documents: those among ``ids`` in the order asked (each once, missing
        ones skipped), those ``where`` selects, or both conditions; every document, in
        id order, when neither is given."""
        if where is None and ids is not None:
            records = self.native.get_documents(_id_list(ids))
        else:
            condition = compile_filter(where, ids) or SearchFilter()
            records = self.native.get_documents_where(condition)
            if ids is not None:
                order = {doc_id: i for i, doc_id in reversed(list(enumerate(_id_list(ids))))}
                records = sorted(records, key=lambda r: order[r.document_id])
        return [document_from_native(record) for record in records]

    @reports_unsaved_index
    def add_texts(
        self,
        texts: Mapping[str, str],
        *,
        metadata: Metadata = None,
        created_at: Optional[int] = None,
        progress: Optional[Progress] = None,
    ) -> None:
        """Embeds and stores each text as the single chunk of a document, keyed by document id.

        Needs an embedder (``Engine(..., embedder=...)``). ``progress`` is called as in
        :meth:`add_documents`.
        """
        stamp = _created_at(created_at)
        if self._model is not None and self._model.name != HASHING_EMBEDDER:
            ids = list(texts)
            rows = self._embed_documents([texts[i] for i in ids], progress)
            documents = []
            for document_id, row in zip(ids, rows):
                item = DocumentChunkInput()
                item.text = texts[document_id]
                item.embedding = row
                item.end_token = count_tokens(texts[document_id])
                item.created_at_unix_seconds = stamp
                doc = DocumentInput()
                doc.document_id = document_id
                doc.metadata = _metadata_text(metadata)
                doc.chunks = [item]
                documents.append(doc)
            self.native.add_documents(documents, threads=self._threads)
            return
        inputs = []
        for document_id, text in texts.items():
            item = TextDocumentInput()
            item.document_id = document_id
            item.text = text
            item.metadata = _metadata_text(metadata)
            item.created_at_unix_seconds = stamp
            inputs.append(item)
        self.native.add_text(inputs)
        if progress is not None:
            progress(len(inputs), len(inputs))

    @reports_unsaved_index
    def add_files(
        self,
        paths: Iterable[PathLike],
        *,
        window_tokens: int = DEFAULT_WINDOW_TOKENS,
        overlap_tokens: int = DEFAULT_OVERLAP_TOKENS,
        metadata: Metadata = None,
        progress: Optional[Progress] = None,
    ) -> Dict[str, int]:
        """Chunks, embeds and stores text files, one document per file whose id is its path.

        Each file is split into windows of ``window_tokens`` whitespace-separated
        tokens sharing ``overlap_tokens`` tokens, embedded with the attached embedder
        and stored in one transaction with the others. Returns the number of chunks
        per document id. Raises :class:`quillfen.files.NotTextError` for a binary file.
        ``progress`` is called as in :meth:`add_documents`, counting chunks.
        """
        chunked = []
        for path in paths:
            chunked.append((os.fspath(path), chunk_text(read_text_file(path), window_tokens, overlap_tokens)))
        rows = iter(self._embed_documents([c.text for _, chunks in chunked for c in chunks], progress))
        documents = [self._chunks_input(document_id, chunks, rows, metadata) for document_id, chunks in chunked]
        self.native.add_documents(documents, threads=self._threads)
        return {document_id: len(chunks) for document_id, chunks in chunked}

    def document_from_chunks(self, document_id: str, chunks: Sequence[Any], *, metadata: Metadata = None) -> DocumentInput:
        """A ``DocumentInput`` of ``chunk_text`` chunks embedded with the attached embedder."""
        rows = iter(self._embed_documents([chunk.text for chunk in chunks]))
        return self._chunks_input(document_id, chunks, rows, metadata)

    def _chunks_input(
        self, document_id: str, chunks: Sequence[Any], rows: Iterator[List[float]], metadata: Metadata
    ) -> DocumentInput:
        doc = DocumentInput()
        doc.document_id = document_id
        doc.metadata = _metadata_text(metadata)
        items = []
        for chunk in chunks:
            item = DocumentChunkInput()
            item.text = chunk.text
            item.embedding = next(rows)
            item.start_token = chunk.start_token
            item.end_token = chunk.end_token
            items.append(item)
        doc.chunks = items
        return doc

    def _embed_documents(self, texts: Sequence[str], progress: Optional[Progress] = None) -> List[List[float]]:
        """The attached embedder's vectors for ``texts``, in batches of EMBED_BATCH texts."""
        if self._model is None:
            rows = [self.native.embed(text) for text in texts]  # raises the engine's no-model error
            return rows
        rows = []
        total = len(texts)
        for lo in range(0, total, EMBED_BATCH):
            part = texts[lo:lo + EMBED_BATCH]
            rows.extend(as_rows(self._model.embed_documents(part), len(part), self._dim, self._model.name))
            if progress is not None:
                progress(len(rows), total)
        return rows

    def embed_query(self, text: str) -> List[float]:
        """The attached embedder's vector for the search text ``text`` (query prefix applied)."""
        if self._model is None:
            return self.native.embed(text)  # raises the engine's no-model error
        return as_vector(self._model.embed_query(text), self._dim, self._model.name)

    def _document_input(
        self, document: Mapping[str, Any], pending: Optional[Iterator[List[float]]] = None
    ) -> DocumentInput:
        """A ``DocumentInput`` from a document mapping; texts without embeddings take their
        vectors from ``pending`` (already embedded, in order) or are embedded here."""
        texts = _texts_of(document)
        document_id = document["id"]
        embeddings = document.get("embeddings")
        if embeddings is None:
            rows = [next(pending) for _ in texts] if pending is not None else self._embed_documents(texts)
        else:
            rows = _rows(embeddings, len(texts), self._dim)
        created_at = _created_at(document.get("created_at"))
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
        """The attached embedder's vector for ``text`` as a document to store."""
        return self._embed_documents([text])[0]

    def _vector(self, text: str, vector: Optional[Vector]) -> Any:
        if vector is None:
            return self.embed_query(text)
        return vector.tolist() if hasattr(vector, "tolist") else vector

    # Every search takes ``where`` (a Mongo-style filter, see :mod:`quillfen.filters`)
    # and ``ids`` (document ids); each list then holds the k best allowed hits.

    def dense(self, vector: Vector, k: int = 10, *, where: Where = None, ids: Ids = None) -> List[Hit]:
        """The ``k`` chunks nearest to ``vector``; score = cosine distance, ascending."""
        found = self.native.search_dense(self._vector("", vector), k, filter=compile_filter(where, ids))
        return [hit_from_native(r) for r in found]

    def sparse(self, text: str, k: int = 10, *, where: Where = None, ids: Ids = None) -> List[Hit]:
        """The ``k`` best BM25 matches of any word of ``text``; score = bm25, ascending."""
        return [hit_from_native(r) for r in self.native.search_sparse(text, k, filter=compile_filter(where, ids))]

    def hybrid(
        self, text: str, vector: Optional[Vector] = None, k: int = 10, *, where: Where = None, ids: Ids = None
    ) -> List[Hit]:
        """Dense and sparse results fused by reciprocal rank; score descending.

        ``vector`` defaults to the attached embedder's vector for ``text``.
        """
        found = self.native.search_hybrid(text, self._vector(text, vector), k, filter=compile_filter(where, ids))
        return [hit_from_native(r) for r in found]

    def memory(
        self,
        text: str,
        vector: Optional[Vector] = None,
        k: int = 10,
        decay: float = 0.1,
        *,
        where: Where = None,
        ids: Ids = None,
    ) -> List[Hit]:
        """Hybrid search with each score weighted by exp(-decay * age in days), floored at 0.01.

        ``decay`` must be a finite number of 0 or more (ValueError otherwise).
        """
        decay = _decay(decay)
        found = self.native.search_memory(
            text, self._vector(text, vector), k, decay, filter=compile_filter(where, ids)
        )
        return [hit_from_native(r) for r in found]

    def search(
        self,
        text: str,
        vector: Optional[Vector] = None,
        k: int = 10,
        *,
        mode: str = "hybrid",
        decay: float = 0.1,
        where: Where = None,
        ids: Ids = None,
        rerank: Optional[RerankerLike] = None,
        rerank_top: int = DEFAULT_RERANK_TOP,
    ) -> List[Hit]:
        """Searches in one of :data:`MODES`; ``decay`` applies to memory mode only (see :meth:`memory`).

        With ``rerank`` (see :mod:`quillfen.rerank`), the top ``rerank_top`` hits are
        ordered by its scores of (``text``, hit text), which become their ``score``; the
        first ``k`` are returned.
        """
        if rerank is not None:
            check_rerank_top(rerank_top)
            hits = self.search(text, vector, max(k, rerank_top), mode=mode, decay=decay, where=where, ids=ids)
            return rerank_hits(text, hits, rerank, rerank_top)[:k]
        if mode == "dense":
            return self.dense(self._vector(text, vector), k, where=where, ids=ids)
        if mode == "sparse":
            return self.sparse(text, k, where=where, ids=ids)
        if mode == "hybrid":
            return self.hybrid(text, vector, k, where=where, ids=ids)
        if mode == "memory":
            return self.memory(text, vector, k, decay, where=where, ids=ids)
        raise ValueError(f"unknown search mode {mode!r}; expected one of {', '.join(MODES)}")

    def explain(
        self,
        text: str,
        vector: Optional[Vector] = None,
        k: int = 10,
        *,
        decay: Optional[float] = None,
        where: Where = None,
        ids: Ids = None,
    ) -> List[Explanation]:
        """Hybrid results with their ranks and raw scores; with ``decay``, memory results."""
        if decay is not None:
            decay = _decay(decay)
        query = self._vector(text, vector)
        condition = compile_filter(where, ids)
        if decay is None:
            results = self.native.search_explained(text, query, k, filter=condition)
        else:
            results = self.native.search_memory_explained(text, query, k, decay, filter=condition)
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
