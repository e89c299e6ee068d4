"""Ingesting files one by one into an Engine, where no single file can stop the run."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional, Sequence

from _quillfen_ext import DocumentInput, chunk_text

from .engine import Engine
from .errors import IndexNotSavedError, reporting_unsaved_index
from .files import NotTextError, printable, read_text_file

#: Files stored per transaction; each transaction also rewrites the index sidecar.
FILES_PER_BATCH = 64

Warn = Callable[[str], None]


@dataclass
class IngestReport:
    """What an ingestion did with the files it was given."""

    stored_files: int = 0
    stored_chunks: int = 0
    #: Already stored under the same document id.
    unchanged: int = 0
    #: Passed over on purpose, with a warning: not text, not a regular file, a name that is not UTF-8.
    skipped: int = 0
    #: Could not be read, embedded or stored, with a warning.
    failed: int = 0
    #: The last save of the index file failed (the rows are stored; the index is rebuilt at the next open).
    index_not_saved: Optional[str] = None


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
        self._known = set(engine.document_ids())
        self.report = IngestReport()

    def run(self, files: Sequence[Path], advance: Callable[[], None] = lambda: None) -> IngestReport:
        batch: List[DocumentInput] = []
        for path in files:
            advance()
            document = self._prepare(path)
            if document is None:
                continue
            batch.append(document)
            if len(batch) == FILES_PER_BATCH:
                self._store(batch)
                batch = []
        self._store(batch)
        return self.report

    def _prepare(self, path: Path) -> Optional[DocumentInput]:
        """The file's document, or None after counting why there is none."""
        document_id = os.fspath(path)
        if document_id in self._known:
            self.report.unchanged += 1
            return None
        try:
            text = read_text_file(path)
        except NotTextError as exc:
            self._warn(f"skipping: {exc}")
            self.report.skipped += 1
            return None
        except OSError as exc:
            self._fail(f"cannot read '{printable(path)}': {exc.strerror or exc}")
            return None
        try:
            document = self._engine.document_from_chunks(document_id, chunk_text(text, self._window, self._overlap))
        except (ValueError, RuntimeError) as exc:
            self._fail(f"cannot embed '{document_id}': {exc}")
            return None
        self._known.add(document_id)
        return document

    def _fail(self, message: str) -> None:
        self._warn(message)
        self.report.failed += 1

    def _store(self, batch: List[DocumentInput]) -> None:
        """Stores ``batch`` in one transaction, or as much of it as can be stored.

        Another process ingesting the same files may store some of them first; the
        batch then fails as a whole on their ids, so those are dropped and the rest
        is stored again. A document the engine refuses (a non-finite vector, say) is
        found by storing the batch one document at a time.
        """
        while batch:
            try:
                with reporting_unsaved_index(self._engine.path):
                    self._engine.native.add_documents(batch)
            except IndexNotSavedError as exc:
                self.report.index_not_saved = str(exc)
            except ValueError as exc:
                if len(batch) == 1:
                    self._fail(f"cannot store '{batch[0].document_id}': {exc}")
                    return
                for document in batch:
                    self._store([document])
                return
            except RuntimeError:
                stored_elsewhere = set(self._engine.document_ids())
                remaining = [doc for doc in batch if doc.document_id not in stored_elsewhere]
                if len(remaining) == len(batch):
                    raise
                self.report.unchanged += len(batch) - len(remaining)
                batch = remaining
                continue
            else:
                self.report.index_not_saved = None
            self.report.stored_files += len(batch)
            self.report.stored_chunks += sum(len(doc.chunks) for doc in batch)
            return
