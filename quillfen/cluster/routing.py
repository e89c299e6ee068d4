"""Which shard holds a document: a stable hash of its id, the same in every process and run."""

from __future__ import annotations

import hashlib
from typing import Dict, Iterable, List, TypeVar

#: Recorded in the layout file; a cluster whose file names another scheme is refused.
HASH_SCHEME = "blake2b-64:utf-8"

T = TypeVar("T")


def shard_of(document_id: str, shards: int) -> int:
    """The shard of ``document_id`` among ``shards``: the first 8 bytes of the BLAKE2b
    digest of its UTF-8 encoding, big-endian, modulo ``shards``.

    Python's ``hash()`` is salted per process, so it could not route the same id to
    the same shard from two drivers.
    """
    if not isinstance(document_id, str):
        raise TypeError(f"a document id must be a str, not {type(document_id).__name__}")
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


def group_by_shard(items: Iterable[T], key, shards: int) -> Dict[int, List[T]]:
    """``items`` split by the shard of ``key(item)``, each group in the order given."""
    groups: Dict[int, List[T]] = {}
    for item in items:
        groups.setdefault(shard_of(key(item), shards), []).append(item)
    return groups
