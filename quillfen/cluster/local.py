"""A Ray cluster of several nodes on this machine, every address on loopback."""

from __future__ import annotations

import os
import signal
import sys
import time
from typing import Any, Dict, List, Optional, Set, Tuple

#: Ray's switch that keeps a cluster on one machine, every address on loopback.
LOOPBACK_SWITCH = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"
#: Set for every node this module starts: no usage statistics, every address on loopback.
ENVIRONMENT = {"RAY_USAGE_STATS_ENABLED": "0", LOOPBACK_SWITCH: "0"}
LOOPBACK = "127.0.0.1"


class LocalCluster:
    """A head node and ``workers`` worker nodes started on this machine with
    ``ray.cluster_utils.Cluster``: ``cpus`` CPUs each, a small object store
    (``object_store_mb``), nodes declared dead ``node_timeout_ms`` after they stop
    answering, no dashboard, the workers' output kept in the node logs unless
    ``worker_logs``, no token authentication, every node on
    127.0.0.1, and this process's connection too (``connect``). :meth:`shutdown` (or leaving the ``with`` block) ends exactly the
    processes it started; it never runs ``ray stop``, which would end every Ray
    process of the machine.

    The nodes' processes inherit :data:`ENVIRONMENT`. Set it before this process first
    imports ``ray`` too: otherwise Ray looks up the machine's own network address once
    while starting a node (it sends nothing, but the address is not loopback).

    >>> with LocalCluster(workers=2) as cluster:           # doctest: +SKIP
    ...     ray.init(address=cluster.address)
    """

    def __init__(self, workers: int = 2, *, cpus: int = 1, object_store_mb: int = 80, head_cpus: Optional[int] = None,
                 connect: bool = True, node_timeout_ms: int = 2000, worker_logs: bool = False):
        # Ray reads the variable once, when it is first imported: set before that, or
        # already set then, it keeps every address on loopback.
        loopback_when_imported = "ray" not in sys.modules or os.environ.get(LOOPBACK_SWITCH) == "0"
        for key, value in ENVIRONMENT.items():
            os.environ[key] = value
        if not loopback_when_imported:
            # Ray would now hand out this machine's interface address in place of 127.0.0.1.
            raise RuntimeError(f"LocalCluster needs {LOOPBACK_SWITCH}=0 in the environment before Ray is first "
                               "imported (it keeps every address on loopback): set it in the shell, or in "
                               "os.environ before importing quillfen.cluster or ray")
        from ray.cluster_utils import Cluster

        self._node_args: Dict[str, Any] = {
            "num_cpus": cpus,
            "object_store_memory": object_store_mb * 1024 * 1024,
            "include_dashboard": False,
            "node_ip_address": LOOPBACK,
        }
        # A node that stops answering is declared dead after about node_timeout_ms (Ray's
        # default is tens of seconds, meant for real networks), so its actors restart soon.
        period = max(node_timeout_ms // 4, 100)
        head = dict(self._node_args, num_cpus=cpus if head_cpus is None else head_cpus,
                    _system_config={"health_check_period_ms": period, "health_check_timeout_ms": period,
                                    "health_check_failure_threshold": 4})
        self._cluster = Cluster(initialize_head=True, head_node_args=head, enable_token_auth=False)
        try:
            self.workers: List[Any] = [self.add_worker() for _ in range(workers)]
            if connect:
                import ray

                ray.init(address=self.address, logging_level="warning", log_to_driver=worker_logs,
                         _node_ip_address=LOOPBACK)
        except BaseException:
            self.shutdown()
            raise

    @property
    def address(self) -> str:
        return self._cluster.address

    @property
    def head(self) -> Any:
        return self._cluster.head_node

    def add_worker(self) -> Any:
        """Starts one more worker node and returns it."""
        node = self._cluster.add_node(**self._node_args)
        self._cluster.wait_for_nodes()
        return node

    def remove_worker(self, node: Any) -> None:
        """Ends a worker node's processes at once, its workers and actors too, as the loss
        of its machine would."""
        pids = _with_descendants({info.process.pid for infos in node.all_processes.values() for info in infos})
        self._cluster.remove_node(node, allow_graceful=False)
        for pid in pids:  # the node's workers, which would otherwise outlive it for a moment
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.workers = [w for w in self.workers if w is not node]

    def pids(self) -> Set[int]:
        """Every process the cluster's nodes run: the node services and their workers."""
        roots = set()
        for node in self._cluster.list_all_nodes():
            for infos in node.all_processes.values():
                roots.update(info.process.pid for info in infos)
        return _with_descendants(roots)

    def listening_addresses(self) -> Set[Tuple[str, int]]:
        """The (address, port) of every TCP socket the cluster's processes listen on."""
        return listening_sockets(self.pids())

    def shutdown(self) -> None:
        """Disconnects this process and ends every process the nodes started: the node
        services, then any worker still running a moment after its node went."""
        import ray

        started = {pid: _start_time(pid) for pid in self.pids()}
        if ray.is_initialized():
            ray.shutdown()
        self._cluster.shutdown()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            left = {pid for pid, since in started.items() if since is not None and _start_time(pid) == since}
            if not left:
                return
            time.sleep(0.1)
        for pid in left:  # the same process (same start time), not a later one given its number
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def __enter__(self) -> "LocalCluster":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.shutdown()


def _start_time(pid: int) -> Optional[int]:
    """When process ``pid`` started (clock ticks since boot); None when there is no such
    process, or only its exit status is left (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] == "Z" else int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def _with_descendants(pids: Set[int]) -> Set[int]:
    children: Dict[int, List[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = set(), list(pids)
    while todo:
        pid = todo.pop()
        if pid not in found:
            found.add(pid)
            todo.extend(children.get(pid, ()))
    return found


def _socket_inodes(pid: int) -> Set[str]:
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def _address(hex_address: str) -> str:
    """An address of /proc/net/tcp{,6} (little-endian 32-bit words) as text."""
    import ipaddress

    raw = bytes.fromhex(hex_address)
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    address = ipaddress.ip_address(words)
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return str(address)


def listening_sockets(pids: Set[int]) -> Set[Tuple[str, int]]:
    """The (address, port) of every listening TCP socket that one of ``pids`` holds (Linux)."""
    inodes = set()
    for pid in pids:
        inodes |= _socket_inodes(pid)
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and inode in inodes:  # 0A: LISTEN
                host, port = local.split(":")
                found.add((_address(host), int(port, 16)))
    return found
