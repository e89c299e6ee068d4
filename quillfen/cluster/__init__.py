"""quillfen over a Ray cluster: one collection split into shards, each a quillfen
database file served by a Ray actor, searched with the answers of one file.

:class:`ClusterEngine` has the :class:`quillfen.Engine` API; :func:`ingest` stores many
documents through Ray Data; :class:`LocalCluster` starts a Ray cluster of several
nodes on this machine, on loopback addresses only (for trying it out, and for tests).
Needs ``pip install "quillfen[ray]"`` (Python 3.10 or later).
"""

import os

# Ray reports usage statistics unless told not to; quillfen never asks it to.
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

try:
    import ray  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError('quillfen.cluster needs Ray: pip install "quillfen[ray]" (Python 3.10 or later)') from exc

from .engine import ClusterEngine
from .errors import ClusterError, ClusterWriteError, ShardUnavailableError
from .ingest import IngestReport, ingest
from .layout import LAYOUT_FILE, ClusterLayout
from .local import LocalCluster
from .merge import ClusterResults
from .routing import HASH_SCHEME, shard_of
from .shard import ShardInfo

__all__ = [
    "HASH_SCHEME",
    "LAYOUT_FILE",
    "ClusterEngine",
    "ClusterError",
    "ClusterLayout",
    "ClusterResults",
    "ClusterWriteError",
    "IngestReport",
    "LocalCluster",
    "ShardInfo",
    "ShardUnavailableError",
    "ingest",
    "shard_of",
]
