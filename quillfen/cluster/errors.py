"""Exceptions of a cluster: a shard that cannot be reached, a write only partly stored."""

from __future__ import annotations

from typing import Dict, Sequence, Tuple


class ClusterError(RuntimeError):
    """Something about the cluster itself went wrong (not the caller's arguments)."""


class ShardUnavailableError(ClusterError):
    """Shards did not answer in time: dead, restarting, or on a node that was lost.

    ``shards`` names them. Searches raise it rather than answer from the other
    shards alone, unless the caller passed ``partial=True``.
    """

    def __init__(self, message: str, shards: Sequence[int]):
        super().__init__(message)
        self.shards: Tuple[int, ...] = tuple(sorted(shards))


class ClusterWriteError(ClusterError):
    """A write spanning several shards was stored by some of them and not by others.

    Each shard stores its part in one transaction, but shards do not commit together:
    ``stored`` names the shards whose part is committed, ``failed`` maps each other
    shard to its error. Nothing of a failed shard's part is stored.
    """

    def __init__(self, message: str, stored: Sequence[int], failed: Dict[int, BaseException]):
        super().__init__(message)
        self.stored: Tuple[int, ...] = tuple(sorted(stored))
        self.failed: Dict[int, BaseException] = dict(failed)
