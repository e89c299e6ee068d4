"""Settings recorded beside a database file, so later opens need not repeat them."""

from __future__ import annotations

import contextlib
import json
import os
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, Optional

SETTINGS_SUFFIX = ".quillfen.json"
HASHING_EMBEDDER = "hashing"


def settings_path(db_path: str) -> str:
    return db_path + SETTINGS_SUFFIX


def is_in_memory(db_path: str) -> bool:
    return db_path in ("", ":memory:")


@dataclass(frozen=True)
class DatabaseSettings:
    """What a database was created with: its embedding dimension and embedder.

    ``embedder`` is the embedder's name (None when callers supply every vector);
    ``checksum`` identifies a model's weights and settings exactly; ``location`` is
    the model folder for models that cannot be found again by name alone.
    """

    dim: int
    embedder: Optional[str] = None
    checksum: Optional[str] = None
    location: Optional[str] = None

    @classmethod
    def load(cls, db_path: str) -> Optional["DatabaseSettings"]:
        """The settings recorded for ``db_path``, or None when there are none."""
        path = settings_path(db_path)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as exc:
            raise ValueError(f"cannot read settings file '{path}': {exc}") from exc
        dim = data.get("dim") if isinstance(data, dict) else None
        if not isinstance(dim, int) or isinstance(dim, bool) or dim <= 0:
            raise ValueError(f"settings file '{path}' has no valid 'dim'")
        embedder = data.get("embedder")
        model = data.get("model")
        model = model if isinstance(model, dict) else {}
        checksum, location = model.get("checksum"), model.get("location")
        return cls(
            dim=dim,
            embedder=embedder if isinstance(embedder, str) else None,
            checksum=checksum if isinstance(checksum, str) else None,
            location=location if isinstance(location, str) else None,
        )

    def as_json(self) -> Dict[str, Any]:
        data: Dict[str, Any] = {"dim": self.dim, "embedder": self.embedder}
        if self.checksum is not None or self.location is not None:
            data["model"] = {"name": self.embedder, "dimension": self.dim, "checksum": self.checksum,
                             "location": self.location}
        return data

    def save(self, db_path: str) -> None:
        """Writes the settings beside ``db_path``, replacing them atomically."""
        path = settings_path(db_path)
        # A temporary file of its own, so that processes saving at the same moment
        # never write into or move away each other's file.
        fd, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp",
                                         dir=os.path.dirname(os.path.abspath(path)))
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self.as_json(), f)
                f.write("\n")
            os.replace(temporary, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
