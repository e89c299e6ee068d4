"""Finding and reading the text files that the ingestion helpers take in."""

from __future__ import annotations

import errno
import os
import stat
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

#: Bytes read from the start of a file to tell text from binary.
SNIFF_BYTES = 8192

#: Told about each entry that a walk passes over: (the entry's path as printable text, why).
SkipReport = Callable[[str, str], None]


class NotTextError(ValueError):
    """The file cannot be stored as text: it is binary (NUL bytes) or not UTF-8, it is
    not a regular file (a FIFO, socket, device or broken symbolic link), or its name
    is not valid UTF-8 and so cannot be a document id."""


def printable(path: PathLike) -> str:
    """``path`` as text that can always be printed: bytes that are not UTF-8 become \\xNN escapes."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def is_utf8(text: str) -> bool:
    """Whether ``text`` (a path or argument that Python decoded from the OS) is valid UTF-8.

    Python keeps undecodable bytes of names and arguments as lone surrogates; those
    cannot be stored, printed reliably or passed to the engine.
    """
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def iter_files(paths: Iterable[PathLike], *, on_skip: Optional[SkipReport] = None) -> Iterator[Path]:
    """Every file named in ``paths``, walking folders recursively in sorted order.

    Hidden files and folders (names starting with '.') inside a walked folder are
    skipped silently. Entries whose names are not valid UTF-8 and folders that cannot
    be listed are skipped and reported to ``on_skip``. Entries of any other type
    (FIFOs, sockets, broken links) are yielded: :func:`read_text_file` refuses them
    without blocking. A path that does not exist raises FileNotFoundError.
    """

    def skip(path: PathLike, reason: str) -> None:
        if on_skip is not None:
            on_skip(printable(path), reason)

    def walk_error(error: OSError) -> None:
        skip(error.filename or "", f"cannot list this folder ({error.strerror or error})")

    for given in paths:
        path = Path(given)
        if not is_utf8(os.fspath(path)):
            if not os.path.lexists(path):
                raise FileNotFoundError(f"no such file or folder: '{printable(given)}'")
            skip(path, "its name is not valid UTF-8")
        elif path.is_dir():
            for root, dirs, files in os.walk(path, onerror=walk_error):
                kept = []
                for name in sorted(dirs):
                    if name.startswith("."):
                        continue
                    if is_utf8(name):
                        kept.append(name)
                    else:
                        skip(Path(root) / name, "its name is not valid UTF-8 (folder not walked)")
                dirs[:] = kept
                for name in sorted(files):
                    if name.startswith("."):
                        continue
                    if is_utf8(name):
                        yield Path(root) / name
                    else:
                        skip(Path(root) / name, "its name is not valid UTF-8")
        elif os.path.lexists(path):
            yield path
        else:
            raise FileNotFoundError(f"no such file or folder: '{given}'")


_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def _not_regular(path: PathLike, mode: int) -> NotTextError:
    kind = next((name for test, name in _KINDS if test(mode)), "not a regular file")
    return NotTextError(f"'{printable(path)}' is {kind}, not a regular file")


def _read_regular_file(path: PathLike) -> bytes:
    """The bytes of the regular file at ``path`` (following symbolic links).

    Anything else raises NotTextError before it is read: its type is checked before
    the open, and again on the open descriptor, which is opened non-blocking so that
    a FIFO put in the file's place meanwhile cannot stall the caller.
    """
    try:
        mode = os.stat(path).st_mode
    except OSError as exc:
        if exc.errno in (errno.ENOENT, errno.ELOOP) and os.path.islink(path):
            raise NotTextError(f"'{printable(path)}' is a broken symbolic link") from None
        raise
    if not stat.S_ISREG(mode):
        raise _not_regular(path, mode)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags)
    with open(fd, "rb", closefd=True) as f:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(path, mode)
        return f.read()


def read_text_file(path: PathLike) -> str:
    """The file's text, decoded as UTF-8.

    Raises NotTextError for anything that is not a text file (see the class), and
    OSError when the file cannot be read.
    """
    if not is_utf8(os.fspath(path)):
        raise NotTextError(f"the name of '{printable(path)}' is not valid UTF-8")
    data = _read_regular_file(path)
    if b"\0" in data[:SNIFF_BYTES]:
        raise NotTextError(f"'{path}' looks binary (it contains NUL bytes)")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise NotTextError(f"'{path}' is not UTF-8 text ({exc.reason} at byte {exc.start})") from exc
