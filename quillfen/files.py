"""Finding and reading the text files that the ingestion helpers take in."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterable, Iterator, Union

PathLike = Union[str, "os.PathLike[str]"]

#: Bytes read from the start of a file to tell text from binary.
SNIFF_BYTES = 8192


class NotTextError(ValueError):
    """The file is not UTF-8 text (it holds NUL bytes or does not decode)."""


def iter_files(paths: Iterable[PathLike]) -> Iterator[Path]:
    """Every file named in ``paths``, walking folders recursively in sorted order.

    Hidden files and folders (names starting with '.') inside a walked folder are
    skipped. A path that does not exist raises FileNotFoundError.
    """
    for given in paths:
        path = Path(given)
        if path.is_dir():
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for name in sorted(files):
                    if not name.startswith("."):
                        yield Path(root) / name
        elif path.exists():
            yield path
        else:
            raise FileNotFoundError(f"no such file or folder: '{given}'")


def read_text_file(path: PathLike) -> str:
    """The file's text, decoded as UTF-8; raises NotTextError for binary files."""
    data = Path(path).read_bytes()
    if b"\0" in data[:SNIFF_BYTES]:
        raise NotTextError(f"'{path}' looks binary (it contains NUL bytes)")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise NotTextError(f"'{path}' is not UTF-8 text ({exc.reason} at byte {exc.start})") from exc

