"""Starting the shard actors of a cluster and keeping their handles."""

from __future__ import annotations

import time
from typing import Any, Dict, List, Mapping, Optional

import ray
from ray.exceptions import GetTimeoutError, RayActorError

from .errors import ClusterError
from .layout import ClusterLayout
from .shard import ShardInfo, ShardServer

#: The Ray namespace of every shard actor, so that drivers of any job find them by name.
NAMESPACE = "quillfen"

#: Shard actors take no CPU of their own by default and are spread over the nodes;
#: shard_options= overrides any of these.
DEFAULT_OPTIONS: Dict[str, Any] = {"num_cpus": 0, "scheduling_strategy": "SPREAD"}


def actor_name(cluster_id: str, index: int) -> str:
    return f"quillfen-{cluster_id}-shard-{index:03d}"


class ShardSet:
    """The shard actors of one cluster.

    Each is a named Ray actor (so that every engine on the same root in one Ray
    cluster uses the same actors, and no file has two writers), restarted without
    limit when its process or node dies: it then reopens its file, whose index file
    takes in what it lacks by itself.
    """

    def __init__(self, root: str, layout: ClusterLayout, *, embedder: Any, dim: Optional[int], stemming: bool,
                 threads: int, reopen: bool, options: Optional[Mapping[str, Any]]):
        self.layout = layout
        remote = ray.remote(ShardServer)
        settings = {**DEFAULT_OPTIONS, **dict(options or {})}
        self._handles: List[Any] = []
        for index, path in enumerate(layout.paths(root)):
            handle = remote.options(
                name=actor_name(layout.cluster_id, index),
                namespace=NAMESPACE,
                get_if_exists=True,
                max_restarts=-1,
                max_task_retries=0,  # the coordinator decides what may be sent again
                **settings,
            ).remote(index, path, dim, embedder, stemming, threads, reopen)
            self._handles.append(handle)

    def __len__(self) -> int:
        return len(self._handles)

    def handle(self, index: int) -> Any:
        return self._handles[index]

    def infos(self, timeout: float) -> List[ShardInfo]:
        """Every shard's report, once all have opened their files; ClusterError naming
        a shard that could not open its file."""
        refs = [handle.info.remote() for handle in self._handles]
        infos = []
        deadline = time.monotonic() + timeout
        for index, ref in enumerate(refs):
            try:
                infos.append(ray.get(ref, timeout=max(deadline - time.monotonic(), 0.01)))
            except RayActorError as error:
                raise ClusterError(f"shard {index} could not start: {error}") from None
            except GetTimeoutError:
                raise ClusterError(f"shard {index} did not start within {timeout:g} s (are there nodes "
                                   "that can take it? see shard_options)") from None
        return infos

    def close(self, timeout: float) -> List[BaseException]:
        """Closes every shard's database (saving its index file) and ends the actors.
        Returns the errors of shards that could not close cleanly."""
        errors: List[BaseException] = []
        deadline = time.monotonic() + timeout
        for handle in self._handles:
            while True:  # a shard that is restarting is waited for, up to the deadline
                try:
                    ray.get(handle.close.remote(), timeout=max(deadline - time.monotonic(), 0.01))
                    break
                except RayActorError as error:
                    if time.monotonic() >= deadline:
                        errors.append(error)
                        break
                    time.sleep(0.1)
                except Exception as error:  # noqa: BLE001 - reported to the caller
                    errors.append(error)
                    break
        for handle in self._handles:
            ray.kill(handle, no_restart=True)
        return errors
