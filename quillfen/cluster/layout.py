"""The layout file of a cluster: what a reconnect needs to find the same shards again."""

from __future__ import annotations

import contextlib
import json
import os
import tempfile
import uuid
from dataclasses import asdict, dataclass, replace
from typing import Any, Dict, Optional, Tuple

from .routing import HASH_SCHEME

#: The layout file in a cluster's root folder.
LAYOUT_FILE = "quillfen-cluster.json"
FORMAT = "quillfen-cluster"
VERSION = 1


def shard_file(index: int) -> str:
    """The database file name of shard ``index`` (relative to the root)."""
    return f"shard-{index:03d}.db"


@dataclass(frozen=True)
class ClusterLayout:
    """How a cluster is laid out in its root folder.

    ``files`` are the shards' database files relative to the root, in shard order;
    documents go to shard ``shard_of(id, shards)`` under ``hash_scheme``. ``embedder``,
    ``dim`` and ``checksum`` are those every shard was made with (``embedder`` None:
    callers supply every vector). ``cluster_id`` names the shard actors, so that two
    engines on one root in one Ray cluster share them.
    """

    cluster_id: str
    shards: int
    files: Tuple[str, ...]
    dim: int
    embedder: Optional[str] = None
    checksum: Optional[str] = None
    location: Optional[str] = None
    stemming: bool = True
    hash_scheme: str = HASH_SCHEME

    @classmethod
    def new(cls, shards: int, dim: int, **fields: Any) -> "ClusterLayout":
        return cls(uuid.uuid4().hex, shards, tuple(shard_file(i) for i in range(shards)), dim, **fields)

    def with_embedder(self, embedder: Optional[str], dim: int, checksum: Optional[str],
                      location: Optional[str]) -> "ClusterLayout":
        return replace(self, embedder=embedder, dim=dim, checksum=checksum, location=location)

    def paths(self, root: str) -> Tuple[str, ...]:
        return tuple(os.path.join(root, name) for name in self.files)

    def as_json(self) -> Dict[str, Any]:
        data = asdict(self)
        data["files"] = list(self.files)
        return {"format": FORMAT, "version": VERSION, **data}

    @classmethod
    def from_json(cls, data: Any, where: str) -> "ClusterLayout":
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise ValueError(f"'{where}' is not a quillfen cluster layout file")
        if data.get("version") != VERSION:
            raise ValueError(f"'{where}' has layout version {data.get('version')!r}; this quillfen reads {VERSION}")
        if data.get("hash_scheme") != HASH_SCHEME:
            raise ValueError(f"'{where}' routes documents by {data.get('hash_scheme')!r}; this quillfen routes by "
                             f"{HASH_SCHEME!r}, so it would look for documents on the wrong shards")
        try:
            layout = cls(
                cluster_id=str(data["cluster_id"]),
                shards=data["shards"],
                files=tuple(data["files"]),
                dim=data["dim"],
                embedder=data.get("embedder"),
                checksum=data.get("checksum"),
                location=data.get("location"),
                stemming=bool(data.get("stemming", True)),
            )
        except (KeyError, TypeError) as exc:
            raise ValueError(f"'{where}' lacks a valid {exc}") from None
        for name in ("shards", "dim"):
            value = getattr(layout, name)
            if not isinstance(value, int) or isinstance(value, bool) or value < 1:
                raise ValueError(f"'{where}' has an invalid {name!r}: {value!r}")
        if len(layout.files) != layout.shards or not all(isinstance(f, str) and f for f in layout.files):
            raise ValueError(f"'{where}' lists {len(layout.files)} shard files for {layout.shards} shards")
        return layout


def layout_path(root: str) -> str:
    return os.path.join(root, LAYOUT_FILE)


def load_layout(root: str) -> Optional[ClusterLayout]:
    """The layout recorded in ``root``, or None when the folder holds no cluster."""
    path = layout_path(root)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        raise ValueError(f"cannot read the cluster layout '{path}': {exc}") from exc
    return ClusterLayout.from_json(data, path)


def save_layout(root: str, layout: ClusterLayout, *, replace_existing: bool) -> ClusterLayout:
    """Writes ``layout`` to ``root`` atomically and returns the layout now recorded there.

    Without ``replace_existing``, a layout another process recorded first wins and is
    returned instead (two engines creating one cluster at once agree on one layout).
    """
    os.makedirs(root, exist_ok=True)
    path = layout_path(root)
    fd, temporary = tempfile.mkstemp(prefix=LAYOUT_FILE + ".", suffix=".tmp", dir=root)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(layout.as_json(), f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        if replace_existing:
            os.replace(temporary, path)
        else:
            try:
                os.link(temporary, path)  # fails when the file exists: the first creator wins
            except FileExistsError:
                recorded = load_layout(root)
                assert recorded is not None
                return recorded
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
    return layout
