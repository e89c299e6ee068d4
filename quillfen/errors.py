"""Exceptions of the quillfen API beyond the built-in ones."""

from __future__ import annotations

import functools
from contextlib import contextmanager
from typing import Any, Callable, Iterator, TypeVar

from _quillfen_ext import IndexNotSavedError as _NativeIndexNotSavedError

__all__ = ["IndexNotSavedError", "reporting_unsaved_index", "reports_unsaved_index"]

_Method = TypeVar("_Method", bound=Callable[..., Any])


class IndexNotSavedError(_NativeIndexNotSavedError):  # a subclass of RuntimeError
    """A write was committed, but the dense index file beside the database could not be saved.

    Raised by a write that saves the index file (after every write, or when a
    checkpoint falls due), and by :meth:`quillfen.Engine.checkpoint` and
    :meth:`~quillfen.Engine.close`. The writes are stored: do not retry them (a retry
    would fail on its document ids). The index file lacks them, so the next open
    takes in what it lacks from the stored rows; a later successful save in this
    process catches it up. Searches in this process see every write. The usual cause
    is a full disk or an index file path that cannot be written.
    """


def _unsaved(path: str, error: BaseException, checkpoint: bool) -> IndexNotSavedError:
    if checkpoint:
        return IndexNotSavedError(
            f"every write is stored in '{path}', but its index file could not be saved ({error}); "
            "the next open takes in what the file lacks from the stored rows"
        )
    return IndexNotSavedError(
        f"the batch is stored in '{path}', but its index file could not be saved ({error}); "
        "the next open takes it in from the stored rows, so do not retry the batch"
    )


@contextmanager
def reporting_unsaved_index(path: str, *, checkpoint: bool = False) -> Iterator[None]:
    """Turns the native engine's post-commit failure into :class:`IndexNotSavedError`
    for the database at ``path`` (``checkpoint``: from a checkpoint rather than a
    write); every other exception passes unchanged."""
    try:
        yield
    except IndexNotSavedError:
        raise
    except _NativeIndexNotSavedError as error:
        raise _unsaved(path, error, checkpoint) from error


def reports_unsaved_index(method: _Method) -> _Method:
    """Decorates a write method of an object with a ``path``: see :func:`reporting_unsaved_index`."""

    @functools.wraps(method)
    def write(self: Any, *args: Any, **kwargs: Any) -> Any:
        with reporting_unsaved_index(self.path):
            return method(self, *args, **kwargs)

    return write  # type: ignore[return-value]
