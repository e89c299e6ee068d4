"""What the command line's commands share: their error type and opening a database."""

from __future__ import annotations

from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

from rich.console import Console
from rich.markup import escape

from .engine import Engine
from .errors import IndexNotSavedError
from .settings import DatabaseSettings, settings_path


class CliError(Exception):
    """A failure to report as one line on stderr."""


def open_existing(db: str, *, writable: bool = False) -> Engine:
    """The engine of the database ``db`` made by ``quillfen ingest``.

    Unless ``writable``, a database that cannot be opened for writing (a read-only
    directory, a full disk) is opened read-only: every search still works.
    """
    if not Path(db).is_file():
        raise CliError(f"no database at '{db}' (run 'quillfen ingest PATH...' first)")
    if DatabaseSettings.load(db) is None:
        raise CliError(f"'{db}' has no {Path(settings_path(db)).name} beside it; was it made by quillfen ingest?")
    try:
        return Engine(db)
    except RuntimeError as error:
        if writable:
            raise
        # The index is then rebuilt in memory if need be.
        try:
            return Engine(db, read_only=True)
        except (RuntimeError, ValueError):
            raise error from None


@contextmanager
def closing(engine: Engine, err: Console) -> Iterator[Engine]:
    """``engine``, closed on leaving. An index file that cannot be saved at close is a
    warning, not a failure: every write is in the database, and the next open takes in
    what the file lacks."""
    try:
        yield engine
    except BaseException:
        try:
            engine.close()
        except IndexNotSavedError:
            pass  # the error in flight is the one to report
        raise
    try:
        engine.close()
    except IndexNotSavedError as exc:
        err.print(f"[yellow]warning:[/] {escape(str(exc))}", markup=True, highlight=False, soft_wrap=True)
