"""What the command line's commands share: their error type and opening a database."""

from __future__ import annotations

from pathlib import Path

from .engine import Engine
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
