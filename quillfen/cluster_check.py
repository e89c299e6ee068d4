"""Telling a ClusterEngine from a path or an Engine without importing Ray."""

from __future__ import annotations

import sys


def is_cluster_engine(target: object) -> bool:
    """Whether ``target`` is a :class:`quillfen.cluster.ClusterEngine`. Ray is imported
    only by quillfen.cluster, so where it was never imported no object can be one."""
    module = sys.modules.get("quillfen.cluster.engine")
    return module is not None and isinstance(target, module.ClusterEngine)
