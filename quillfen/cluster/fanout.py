"""Calling shard actors: fan-out with a deadline, waiting out restarts, and writes that
are reported done only once committed."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple

import ray
from ray.exceptions import GetTimeoutError, RayActorError, RayTaskError

from ..errors import IndexNotSavedError
from .errors import ClusterWriteError, ShardUnavailableError

#: How long to wait before asking a shard again after it died under a call.
RETRY_PAUSE = 0.1

#: A call of one shard: given its actor handle, the ObjectRef of the call.
Call = Callable[[Any], "ray.ObjectRef"]


def unwrap(error: RayTaskError) -> BaseException:
    """The exception the shard's method raised, as the caller of one database would get it."""
    cause = getattr(error, "cause", None)
    return cause if isinstance(cause, BaseException) else error


def _names(shards: Sequence[int]) -> str:
    shards = sorted(shards)
    return ("shard " if len(shards) == 1 else "shards ") + ", ".join(str(s) for s in shards)


@dataclass
class Gathered:
    """What a fan-out returned: each shard's result, and the shards that did not answer."""

    results: Dict[int, Any]
    missing: Set[int]


def gather(handles: Callable[[int], Any], calls: Mapping[int, Call], *, timeout: float, partial: bool,
           what: str) -> Gathered:
    """Calls every shard in ``calls`` at once and waits for all of them, up to ``timeout`` seconds.

    A shard whose actor dies under the call (killed, its node lost) is asked again once
    Ray restarts it, until the deadline; ``handles(i)`` gives shard i's current handle.
    With ``partial``, a shard that died or did not answer in time is left out and
    named in ``missing`` instead; otherwise ShardUnavailableError is raised. An
    exception the shard's method raised is raised here as is (the calls are reads,
    or writes safe to repeat).
    """
    deadline = time.monotonic() + timeout
    pending: Dict[Any, int] = {calls[i](handles(i)): i for i in calls}
    results: Dict[int, Any] = {}
    lost: Dict[int, str] = {}
    while pending:
        left = deadline - time.monotonic()
        ready, _ = ray.wait(list(pending), num_returns=1, timeout=max(left, 0.0))
        if not ready:
            break
        for ref in ready:
            shard = pending.pop(ref)
            try:
                results[shard] = ray.get(ref)
            except RayTaskError as error:
                raise unwrap(error) from None
            except RayActorError as error:
                if partial or time.monotonic() + RETRY_PAUSE >= deadline:
                    lost[shard] = str(error).splitlines()[0]
                    continue
                time.sleep(RETRY_PAUSE)
                pending[calls[shard](handles(shard))] = shard
    # Calls that did not answer in time are left to finish. Ray cannot interrupt a call an
    # actor is running, and cancelling one still queued can leave the calls queued behind
    # it on that actor waiting for good: a later search would then hang on a healthy shard.
    for shard in pending.values():
        lost[shard] = f"no answer within {timeout:g} s"
    if lost and not partial:
        details = "; ".join(f"shard {s}: {why}" for s, why in sorted(lost.items()))
        raise ShardUnavailableError(
            f"{what}: {_names(list(lost))} did not answer ({details}); pass partial=True to accept the other "
            "shards' answer alone", list(lost))
    return Gathered(results, set(lost))


@dataclass(frozen=True)
class WritePart:
    """One shard's part of a write: the method to call, its arguments, and how to tell
    afterwards whether a call whose answer was lost was committed."""

    method: str
    args: Tuple[Any, ...]
    #: Safe to send again whatever became of the first call (an upsert, a delete).
    repeatable: bool
    #: For an add: the ids it stores, all of them or none (one transaction).
    ids: Tuple[str, ...] = ()
    #: Documents (or texts) in the part, for progress reports.
    size: int = 0


def _committed(handle: Any, ids: Sequence[str], deadline: float) -> Optional[bool]:
    """Whether the add of ``ids`` was committed, asked of the restarted shard: True (all
    stored), False (none), None when the shard did not answer before the deadline."""
    while time.monotonic() < deadline:
        try:
            stored = ray.get(handle.stored.remote(list(ids)), timeout=max(deadline - time.monotonic(), 0.01))
        except (RayActorError, GetTimeoutError):
            time.sleep(RETRY_PAUSE)
            continue
        if len(stored) == len(set(ids)):
            return True
        if not stored:
            return False
        raise AssertionError(f"a part stored in one transaction is partly stored: {len(stored)} of {len(ids)}")
    return None


def write(handles: Callable[[int], Any], parts: Mapping[int, WritePart], *, timeout: float,
          progress: Optional[Callable[[int], None]] = None) -> Dict[int, Any]:
    """Sends each shard its part of a write at once and returns each shard's result.

    A part is reported done only once its shard committed it. When a shard dies under
    the call, the write waits (up to ``timeout`` seconds) for Ray to restart it, then
    sends a repeatable part again, and for an add first asks the shard whether the
    part is stored (it was committed whole or not at all) and sends it again only if
    not. Errors: one shard's own error is raised as is (ShardUnavailableError when it
    did not come back); when several shards were written, ClusterWriteError names the
    shards whose parts are stored and each failure. IndexNotSavedError (stored, but an
    index file not saved) is raised once every part is stored.
    """
    deadline = time.monotonic() + timeout

    def send(shard: int) -> Any:
        part = parts[shard]
        return getattr(handles(shard), part.method).remote(*part.args)

    pending: Dict[Any, int] = {send(i): i for i in parts}
    results: Dict[int, Any] = {}
    failed: Dict[int, BaseException] = {}
    unsaved: List[IndexNotSavedError] = []
    while pending:
        ready, _ = ray.wait(list(pending), num_returns=1, timeout=max(deadline - time.monotonic(), 0.0))
        if not ready:
            break
        for ref in ready:
            shard = pending.pop(ref)
            part = parts[shard]
            try:
                results[shard] = ray.get(ref)
            except RayTaskError as error:
                cause = unwrap(error)
                if isinstance(cause, IndexNotSavedError):
                    results[shard] = part.size
                    unsaved.append(cause)
                else:
                    failed[shard] = cause
                    continue
            except RayActorError as error:
                if part.repeatable:
                    again = True
                else:
                    committed = _committed(handles(shard), part.ids, deadline)
                    if committed:
                        results[shard] = part.size
                    again = committed is False
                    if committed is None:
                        failed[shard] = ShardUnavailableError(
                            f"shard {shard} died during the write ({str(error).splitlines()[0]}) and did not come "
                            f"back within {timeout:g} s: its part may or may not be stored; check with get()", [shard])
                        continue
                if again:
                    if time.monotonic() >= deadline:
                        failed[shard] = ShardUnavailableError(
                            f"shard {shard} did not come back within {timeout:g} s; its part is not stored", [shard])
                        continue
                    time.sleep(RETRY_PAUSE)
                    pending[send(shard)] = shard
                    continue
            if progress is not None:
                progress(part.size)
    for shard in pending.values():  # left to finish, as in gather()
        failed[shard] = ShardUnavailableError(
            f"shard {shard} did not answer within {timeout:g} s; its part is not reported stored, but may be stored "
            "if the shard comes back and runs it: check with get()", [shard])
    if failed:
        if len(parts) == 1:
            raise next(iter(failed.values()))
        stored = sorted(results)
        first = min(failed)
        reasons = "; ".join(f"shard {s}: {type(e).__name__}: {e}" for s, e in sorted(failed.items()))
        done = f"the parts of {_names(stored)} are stored" if stored else "no part is stored"
        raise ClusterWriteError(f"the write failed on {_names(list(failed))} ({reasons}); {done}",
                                stored, failed) from failed[first]
    if unsaved:
        raise unsaved[0]
    return results
