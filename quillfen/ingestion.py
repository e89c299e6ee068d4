"""Ingesting files one by one into an Engine, where no single file can stop the run.

Each file is one document whose id is its path and whose metadata records the
SHA-256 of its content (``{"sha256": "<hex>"}``). A file stored before is read again
and compared by that hash: unchanged files are left alone, changed ones replace
their document. Documents without the hash (stored otherwise, or by an older
version) count as changed.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from _quillfen_ext import DocumentInput, chunk_text

from .engine import Engine, _connect_read_only
from .errors import IndexNotSavedError, reporting_unsaved_index
from .files import NotTextError, PathLike, printable, read_text_file

#: Files stored per transaction; each transaction also rewrites the index sidecar.
FILES_PER_BATCH = 64
#: The metadata field holding a file's content hash.
HASH_FIELD = "sha256"

Warn = Callable[[str], None]
Write = Callable[[List[DocumentInput]], None]


@dataclass
class IngestReport:
    """What an ingestion did with the files it was given."""

    stored_files: int = 0
    stored_chunks: int = 0
    #: Stored files whose content changed, now replaced (also counted in stored_files).
    replaced: int = 0
    #: Already stored with the same content.
    unchanged: int = 0
    #: Passed over on purpose, with a warning: not text, not a regular file, a name that is not UTF-8.
    skipped: int = 0
    #: Could not be read, embedded or stored, with a warning.
    failed: int = 0
    #: Stored documents deleted because their file no longer exists.
    pruned: int = 0
    #: The last save of the index file failed (the rows are stored; the index is rebuilt at the next open).
    index_not_saved: Optional[str] = None


def content_hash(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def stored_file_hashes(engine: Engine) -> Dict[str, Optional[str]]:
    """Every stored document id with the content hash its metadata records (None without one)."""
    if not os.path.exists(engine.path):
        return {}
    connection = _connect_read_only(engine.path)
    try:
        rows = connection.execute("SELECT document_id, metadata FROM documents").fetchall()
    finally:
        connection.close()
    hashes: Dict[str, Optional[str]] = {}
    for document_id, metadata in rows:
        try:
            recorded = json.loads(metadata).get(HASH_FIELD) if metadata else None
        except (ValueError, AttributeError):
            recorded = None
        hashes[document_id] = recorded if isinstance(recorded, str) else None
    return hashes


def _inside(document_id: str, folders: Sequence[str]) -> bool:
    path = os.path.abspath(document_id)
    return any(path == folder or path.startswith(folder.rstrip(os.sep) + os.sep) for folder in folders)


class FileIngest:
    """Reads, chunks, embeds and stores text files, ``FILES_PER_BATCH`` per transaction.

    A file that cannot be read, embedded or stored is reported through ``warn`` and
    counted; the others are stored all the same. Failures of the database itself
    (a locked or full database) propagate.
    """

    def __init__(self, engine: Engine, *, window: int, overlap: int, warn: Warn):
        self._engine = engine
        self._window = window
        self._overlap = overlap
        self._warn = warn
        self._stored = stored_file_hashes(engine)
        self._seen: set = set()
        self.report = IngestReport()

    def run(self, files: Sequence[Path], advance: Callable[[], None] = lambda: None) -> IngestReport:
        added: List[DocumentInput] = []
        replaced: List[DocumentInput] = []
        for path in files:
            advance()
            prepared = self._prepare(path)
            if prepared is None:
                continue
            document, replaces = prepared
            batch = replaced if replaces else added
            batch.append(document)
            if len(batch) == FILES_PER_BATCH:
                self._flush(added, replaced)
                added, replaced = [], []
        self._flush(added, replaced)
        return self.report

    def prune(self, paths: Iterable[PathLike]) -> None:
        """Deletes the stored files under ``paths`` (files or folders) that no longer exist.

        Only documents that this ingestion stored (those recording a content hash)
        are considered, so documents stored through the API are never touched.
        """
        folders = [os.path.abspath(os.fspath(path)) for path in paths]
        gone = sorted(document_id for document_id, recorded in self._stored.items()
                      if recorded is not None and _inside(document_id, folders) and not os.path.lexists(document_id))
        if not gone:
            return
        try:
            with reporting_unsaved_index(self._engine.path):
                self.report.pruned += self._engine.delete(gone)
        except IndexNotSavedError as exc:
            self.report.pruned += len(gone)
            self.report.index_not_saved = str(exc)

    def _prepare(self, path: Path) -> Optional[Tuple[DocumentInput, bool]]:
        """The file's document and whether it replaces a stored one, or None after
        counting why there is nothing to store."""
        document_id = os.fspath(path)
        if document_id in self._seen:  # named twice
            return None
        self._seen.add(document_id)
        try:
            text = read_text_file(path)
        except NotTextError as exc:
            self._warn(f"skipping: {exc}")
            self.report.skipped += 1
            return None
        except OSError as exc:
            self._fail(f"cannot read '{printable(path)}': {exc.strerror or exc}")
            return None
        digest = content_hash(text)
        replaces = document_id in self._stored
        if replaces and self._stored[document_id] == digest:
            self.report.unchanged += 1
            return None
        try:
            chunks = chunk_text(text, self._window, self._overlap)
            document = self._engine.document_from_chunks(document_id, chunks, metadata={HASH_FIELD: digest})
        except (ValueError, RuntimeError) as exc:
            self._fail(f"cannot embed '{document_id}': {exc}")
            return None
        return document, replaces

    def _fail(self, message: str) -> None:
        self._warn(message)
        self.report.failed += 1

    def _flush(self, added: List[DocumentInput], replaced: List[DocumentInput]) -> None:
        self._store(added, self._add_documents, stored_elsewhere=self._stored_elsewhere)
        if replaced:
            count = self._store(replaced, self._engine.native.upsert_documents)
            self.report.replaced += count

    def _add_documents(self, batch: List[DocumentInput]) -> None:
        self._engine.native.add_documents(batch, threads=self._engine.threads)

    def _stored_elsewhere(self, batch: List[DocumentInput]) -> List[DocumentInput]:
        """The documents of ``batch`` that another process has not stored meanwhile."""
        stored = set(self._engine.document_ids())
        return [doc for doc in batch if doc.document_id not in stored]

    def _store(
        self,
        batch: List[DocumentInput],
        write: Write,
        stored_elsewhere: Optional[Callable[[List[DocumentInput]], List[DocumentInput]]] = None,
    ) -> int:
        """Writes ``batch`` in one transaction, or as much of it as can be written;
        returns how many documents were written.

        Another process ingesting the same files may store some of them first; an
        added batch then fails as a whole on their ids, so those are dropped and the
        rest is stored again. A document the engine refuses (a non-finite vector, say)
        is found by writing the batch one document at a time.
        """
        while batch:
            try:
                with reporting_unsaved_index(self._engine.path):
                    write(batch)
            except IndexNotSavedError as exc:
                self.report.index_not_saved = str(exc)
            except ValueError as exc:
                if len(batch) == 1:
                    self._fail(f"cannot store '{batch[0].document_id}': {exc}")
                    return 0
                return sum(self._store([document], write, stored_elsewhere) for document in batch)
            except RuntimeError:
                remaining = stored_elsewhere(batch) if stored_elsewhere is not None else batch
                if len(remaining) == len(batch):
                    raise
                self.report.unchanged += len(batch) - len(remaining)
                batch = remaining
                continue
            else:
                self.report.index_not_saved = None
            self.report.stored_files += len(batch)
            self.report.stored_chunks += sum(len(doc.chunks) for doc in batch)
            return len(batch)
        return 0
