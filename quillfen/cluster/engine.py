"""ClusterEngine: the Engine API over shards served by Ray actors."""

from __future__ import annotations

import itertools
import math
import numbers
import os
import time
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple, Union

import ray

from _quillfen_ext import SparseStatistics, fuse_results, fuse_results_explained

from ..embedders.models import KNOWN_MODELS
from ..engine import MODES, Ids, Metadata, Progress, Vector, Where, _created_at, _decay, _id_list, _texts_of
from ..filters import compile_filter
from ..rerank import DEFAULT_RERANK_TOP, RerankerLike, check_rerank_top, rerank_hits
from ..results import Document, Explanation, Hit, explanation_from_native, hit_from_native
from ..settings import HASHING_EMBEDDER
from . import fanout
from .errors import ClusterError
from .layout import ClusterLayout, load_layout, save_layout
from .merge import ClusterResults, merge_dense, merge_sparse
from .routing import group_by_shard, shard_of
from .shard import LegRequest, ShardInfo
from .shards import ShardSet

#: The most sparse hits the fused searches read, as in one database.
FUSED_SPARSE_LIMIT = 200
DEFAULT_TIMEOUT = 60.0


def _positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive int, got {value!r}")
    return value


def _k(k: Any) -> int:
    if isinstance(k, bool) or not isinstance(k, int) or k < 0:
        raise ValueError(f"k must be an int of 0 or more, got {k!r}")
    return k


def _seconds(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0 < float(value) < math.inf:
        raise ValueError(f"{name} must be a positive finite number of seconds, got {value!r}")
    return float(value)


def _as_list(vector: Any) -> List[float]:
    return vector.tolist() if hasattr(vector, "tolist") else list(vector)


def _embedder_name(embedder: Any) -> Optional[str]:
    """The name ``embedder`` gives without loading it: a name, or an object's ``name``;
    None for a folder (its model names itself once loaded)."""
    if isinstance(embedder, str) and embedder in (HASHING_EMBEDDER, *KNOWN_MODELS):
        return embedder
    if embedder is not None and not isinstance(embedder, (str, os.PathLike)):
        name = getattr(embedder, "name", None)
        return name if isinstance(name, str) else None
    return None


def _connect(address: Optional[str]) -> None:
    if ray.is_initialized():
        return
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    ray.init(address=address, ignore_reinit_error=True, logging_level="warning")


class ClusterEngine:
    """The :class:`quillfen.Engine` API over a collection split into shards, each one
    quillfen database file served by a Ray actor.

    ``root`` is the folder holding the shard files and the layout file
    (``quillfen-cluster.json``); in a deployment of several machines it must be on
    storage every node reaches at the same path. A new cluster needs ``shards``, and
    ``dim`` and/or ``embedder`` as :class:`~quillfen.Engine` does; reopening one needs
    only ``root`` (a different shard count, dimension or embedder is refused).
    ``address`` names a running Ray cluster; None joins the one ``ray.init()`` gives
    (``RAY_ADDRESS``, or a new local one). An existing Ray connection is used as is.

    Documents go to the shard of a stable hash of their id. Texts are embedded on the
    shards, never on this process. Searches ask every shard (``ids=`` only the shards
    holding those ids), merge each leg's ranked lists and fuse them here exactly as one
    database fuses its own, so that the answer is the one a single file holding every
    document would give: sparse searches score BM25 with the whole cluster's
    statistics, gathered from every shard first.

    ``timeout`` (seconds) bounds how long a call waits for shards, including one
    restarting after its process or node died; past it a search raises
    :class:`ShardUnavailableError` unless called with ``partial=True``, which answers
    from the shards that did answer and names the others in the result's
    ``missing_shards``. ``threads`` is each shard's index-building threads;
    ``shard_options`` are Ray actor options for the shards (``num_cpus``,
    ``resources``, ``scheduling_strategy``...). Use it as a context manager or call
    :meth:`close`, which saves and closes every shard and ends the actors.
    """

    def __init__(
        self,
        root: Union[str, "os.PathLike[str]"],
        shards: Optional[int] = None,
        dim: Optional[int] = None,
        *,
        embedder: Any = None,
        address: Optional[str] = None,
        stemming: bool = True,
        threads: int = 1,
        timeout: float = DEFAULT_TIMEOUT,
        shard_options: Optional[Mapping[str, Any]] = None,
    ):
        self._root = os.path.abspath(os.fspath(root))
        if shards is not None:
            _positive_int(shards, "shards")
        if dim is not None:
            _positive_int(dim, "dim")
        _positive_int(threads, "threads")
        self._timeout = _seconds(timeout, "timeout")
        self._shards: Optional[ShardSet] = None
        layout = load_layout(self._root)
        reopen = layout is not None
        if layout is None:
            if shards is None:
                raise ValueError(f"shards: '{self._root}' holds no cluster yet; pass shards= to create one")
            if embedder is None and dim is None:
                raise ValueError("dim is required for a cluster without an embedder (callers supply every vector)")
            layout = ClusterLayout.new(shards, dim or 1, stemming=bool(stemming))
        else:
            self._check_reopen(layout, shards, dim, embedder)
            if embedder is None:
                embedder = self._reopen_spec(layout)
            dim = layout.dim
        if embedder is not None and not isinstance(embedder, (str, os.PathLike)):
            self._check_picklable(embedder)
        elif isinstance(embedder, os.PathLike):
            embedder = os.path.abspath(os.fspath(embedder))
        self._spec = embedder
        _connect(address)
        self._shards = ShardSet(self._root, layout, embedder=embedder, dim=dim, stemming=bool(stemming),
                                threads=threads, reopen=reopen, options=shard_options)
        try:
            infos = self._shards.infos(self._timeout)
        except BaseException:
            self._shards.close(5.0)
            self._shards = None
            raise
        for info, path in zip(infos, layout.paths(self._root)):
            if os.path.abspath(info.path) != path:
                # The actors are named after the cluster's id, which a copied root shares;
                # they are another engine's, so they are left running.
                self._shards = None
                raise ClusterError(f"'{self._root}' records the cluster id of the cluster at "
                                   f"'{os.path.dirname(info.path)}', which is open in this Ray cluster: "
                                   "a copied cluster folder cannot be opened beside its original")
        try:
            self._layout = self._record(layout, infos, created=not reopen)
        except BaseException:
            self._shards.close(5.0)
            self._shards = None
            raise
        self._embedder = self._layout.embedder
        self._turn = itertools.count()

    # -- opening -------------------------------------------------------------------

    def _check_reopen(self, layout: ClusterLayout, shards: Optional[int], dim: Optional[int], embedder: Any) -> None:
        where = f"the cluster at '{self._root}'"
        if shards is not None and shards != layout.shards:
            raise ValueError(f"shards={shards}, but {where} has {layout.shards} shards (its documents are placed "
                             "by that count)")
        if dim is not None and dim != layout.dim:
            raise ValueError(f"dim={dim}, but {where} has dimension {layout.dim}")
        name = _embedder_name(embedder)
        if embedder is not None and name is not None and name != layout.embedder:
            made_with = f"the {layout.embedder!r} embedder" if layout.embedder else "caller-supplied vectors"
            raise ValueError(f"embedder: {where} holds {made_with}; it cannot be opened with {name!r}")

    def _reopen_spec(self, layout: ClusterLayout) -> Any:
        name = layout.embedder
        if name is None or name == HASHING_EMBEDDER or name in KNOWN_MODELS:
            return name
        if layout.location is not None:
            return layout.location
        raise ValueError(f"embedder: the cluster at '{self._root}' was made with the embedder {name!r}; "
                         "pass it again as embedder=")

    @staticmethod
    def _check_picklable(embedder: Any) -> None:
        try:
            ray.cloudpickle.dumps(embedder)
        except Exception as exc:  # noqa: BLE001 - any failure means it cannot travel
            raise TypeError(f"embedder: {type(embedder).__name__} cannot be sent to the shards ({exc}); pass a "
                            "model name or folder, or an embedder object that pickles") from exc

    def _record(self, layout: ClusterLayout, infos: Sequence[ShardInfo], *, created: bool) -> ClusterLayout:
        first = infos[0]
        for info in infos[1:]:
            if (info.embedder, info.dim, info.checksum) != (first.embedder, first.dim, first.checksum):
                raise ClusterError(f"shards 0 and {info.index} hold vectors of different embedders: "
                                   f"{first.embedder!r} ({first.dim}) and {info.embedder!r} ({info.dim})")
        if created:
            wanted = layout.with_embedder(first.embedder, first.dim, first.checksum, first.location)
            recorded = save_layout(self._root, wanted, replace_existing=False)
            if recorded.cluster_id != wanted.cluster_id:
                raise ClusterError(f"another process created a cluster at '{self._root}' at the same time; "
                                   "open it again")
            return recorded
        if (first.embedder, first.dim) != (layout.embedder, layout.dim) or (
                layout.checksum is not None and first.checksum != layout.checksum):
            raise ClusterError(f"the shards of '{self._root}' hold {first.embedder!r} vectors of dimension "
                               f"{first.dim}, but its layout records {layout.embedder!r} of dimension {layout.dim}")
        return layout

    # -- lifetime ------------------------------------------------------------------

    def close(self) -> None:
        """Saves every shard's index file, closes the databases and ends the shard actors
        (also for other engines on this root in this Ray cluster, which share them).
        Closing twice is harmless. Raises ClusterError naming shards that could not
        close cleanly (nothing stored is lost: the next open takes in what an index file lacks)."""
        shards, self._shards = self._shards, None
        if shards is None:
            return
        errors = shards.close(self._timeout)
        if errors:
            raise ClusterError(f"{len(errors)} shard(s) did not close cleanly: {errors[0]}")

    def __enter__(self) -> "ClusterEngine":
        return self

    def __exit__(self, exc_type: object, *exc_info: object) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except ClusterError:
            pass  # the error in flight matters more

    @property
    def _set(self) -> ShardSet:
        if self._shards is None:
            raise RuntimeError(f"the cluster engine for '{self._root}' is closed")
        return self._shards

    def _handle(self, index: int) -> Any:
        return self._set.handle(index)

    # -- properties ----------------------------------------------------------------

    @property
    def root(self) -> str:
        return self._root

    @property
    def layout(self) -> ClusterLayout:
        """The recorded layout: shard count and files, embedder, dimension, hash scheme."""
        return self._layout

    @property
    def shards(self) -> int:
        return self._layout.shards

    @property
    def dim(self) -> int:
        return self._layout.dim

    @property
    def embedder(self) -> Optional[str]:
        """The name of the shards' embedder, or None when callers supply every vector."""
        return self._embedder

    @property
    def timeout(self) -> float:
        """Seconds a call waits for shards (searches also take ``timeout=`` per call)."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._timeout = _seconds(seconds, "timeout")

    def shard_of(self, document_id: str) -> int:
        """The shard that holds (or would hold) ``document_id``."""
        return shard_of(document_id, self.shards)

    def shard_info(self, *, timeout: Optional[float] = None) -> List[ShardInfo]:
        """Each shard's report: its file, process, node, embedder and chunk count."""
        gathered = self._gather({i: lambda h: h.info.remote() for i in range(self.shards)}, "shard_info",
                                timeout, False)
        return [gathered.results[i] for i in range(self.shards)]

    def __len__(self) -> int:
        """Number of stored chunks, over every shard."""
        gathered = self._gather({i: lambda h: h.chunk_count.remote() for i in range(self.shards)}, "len",
                                None, False)
        return sum(gathered.results.values())

    def __repr__(self) -> str:
        state = "closed" if self._shards is None else f"{self.shards} shards"
        return f"ClusterEngine({self._root!r}, dim={self.dim}, embedder={self.embedder!r}, {state})"

    def _gather(self, calls: Mapping[int, fanout.Call], what: str, timeout: Optional[float],
                partial: bool) -> fanout.Gathered:
        seconds = self._timeout if timeout is None else _seconds(timeout, "timeout")
        return fanout.gather(self._handle, calls, timeout=seconds, partial=partial, what=what)

    # -- writing -------------------------------------------------------------------

    def add_document(self, document_id: str, texts: Sequence[str], embeddings: Any = None, *,
                     metadata: Metadata = None, created_at: Optional[int] = None) -> None:
        """Stores one document on its shard, as :meth:`quillfen.Engine.add_document`."""
        self.add_documents([{"id": document_id, "texts": texts, "embeddings": embeddings, "metadata": metadata,
                             "created_at": created_at}])

    def add_documents(self, documents: Iterable[Mapping[str, Any]], *,
                      progress: Optional[Progress] = None) -> None:
        """Stores documents, each on its shard (see :meth:`quillfen.Engine.add_documents`).

        Each shard stores its part in one transaction, embedding the texts itself. A
        shard that refuses its part (a stored id, a bad vector) leaves the other
        shards' parts stored: :class:`ClusterWriteError` names which. When a shard dies
        during the write, the write waits for it to restart and then sends its part
        again unless the shard holds it already; it is reported done only once stored.
        ``progress`` is called with (texts stored so far, texts to store).
        """
        self._write_documents("add", documents, progress)

    def upsert_documents(self, documents: Iterable[Mapping[str, Any]], *,
                         progress: Optional[Progress] = None) -> None:
        """Stores documents, replacing stored ones of the same ids (see :meth:`add_documents`)."""
        self._write_documents("upsert", documents, progress)

    def _write_documents(self, method: str, documents: Iterable[Mapping[str, Any]],
                         progress: Optional[Progress]) -> None:
        prepared = [self._plain_document(doc) for doc in documents]
        groups = group_by_shard(prepared, lambda doc: doc["id"], self.shards)
        sizes = {shard: sum(len(doc["texts"]) for doc in part) for shard, part in groups.items()}
        parts = {
            shard: fanout.WritePart(method, (part,), repeatable=method == "upsert",
                                    ids=tuple(doc["id"] for doc in part), size=sizes[shard])
            for shard, part in groups.items()
        }
        self._write(parts, progress, sum(sizes.values()))

    def _write(self, parts: Mapping[int, fanout.WritePart], progress: Optional[Progress], total: int) -> Dict[int, Any]:
        if not parts:
            if progress is not None:
                progress(0, 0)
            return {}
        done = [0]

        def report(size: int) -> None:
            done[0] += size
            if progress is not None:
                progress(done[0], total)

        return fanout.write(self._handle, parts, timeout=self._timeout, progress=report)

    def _plain_document(self, document: Mapping[str, Any]) -> Dict[str, Any]:
        """``document`` checked here (so that a malformed one stops the write before any
        shard stores anything) and reduced to plain values that travel to a shard."""
        texts = _texts_of(document)
        document_id = document["id"]
        if not isinstance(document_id, str):
            raise TypeError(f"a document id must be a str, not {type(document_id).__name__}")
        _created_at(document.get("created_at"))
        embeddings = document.get("embeddings")
        if embeddings is not None:
            embeddings = [_as_list(row) for row in (embeddings.tolist() if hasattr(embeddings, "tolist")
                                                    else embeddings)]
            if len(embeddings) != len(texts):
                raise ValueError(f"document {document_id!r}: got {len(embeddings)} embeddings for "
                                 f"{len(texts)} texts")
        elif texts and self._embedder is None:
            raise ValueError(f"document {document_id!r} has no embeddings, and the cluster has no embedder")
        metadata = document.get("metadata")
        return {"id": document_id, "texts": [str(t) if not isinstance(t, str) else t for t in texts],
                "embeddings": embeddings, "metadata": dict(metadata) if isinstance(metadata, Mapping) else metadata,
                "created_at": document.get("created_at")}

    def add_texts(self, texts: Mapping[str, str], *, metadata: Metadata = None, created_at: Optional[int] = None,
                  progress: Optional[Progress] = None) -> None:
        """Embeds (on the shards) and stores each text as the single chunk of a document,
        keyed by document id, as :meth:`quillfen.Engine.add_texts`."""
        _created_at(created_at)
        if self._embedder is None:
            raise ValueError("add_texts needs a cluster with an embedder")
        groups = group_by_shard(list(texts.items()), lambda item: item[0], self.shards)
        parts = {
            shard: fanout.WritePart("add_texts", (dict(part), metadata, created_at), repeatable=False,
                                    ids=tuple(i for i, _ in part), size=len(part))
            for shard, part in groups.items()
        }
        self._write(parts, progress, len(texts))

    def delete(self, ids: Ids = None, *, where: Where = None) -> int:
        """Deletes documents by ``ids`` and/or ``where`` on every shard holding any, and
        returns how many went (see :meth:`quillfen.Engine.delete`). A shard that dies
        during the delete is asked again once restarted; its count is then that of the
        call that completed."""
        if ids is None and not where:
            if where is not None:
                raise ValueError("where: an empty filter would delete every document; use clear() for that")
            raise ValueError("delete needs ids or where")
        compile_filter(where, ids)  # a malformed filter fails here, before any shard deletes
        if ids is None:
            targets: Dict[int, Optional[List[str]]] = {i: None for i in range(self.shards)}
        else:
            targets = dict(group_by_shard(_id_list(ids), lambda i: i, self.shards))
        parts = {shard: fanout.WritePart("delete", (part, where), repeatable=True) for shard, part in targets.items()}
        return sum(self._write(parts, None, 0).values())

    def clear(self) -> int:
        """Deletes every document on every shard; returns how many there were."""
        parts = {i: fanout.WritePart("delete", (None, None), repeatable=True) for i in range(self.shards)}
        return sum(self._write(parts, None, 0).values())

    # -- reading -------------------------------------------------------------------

    def get(self, ids: Ids = None, *, where: Where = None, timeout: Optional[float] = None) -> List[Document]:
        """Stored documents, as :meth:`quillfen.Engine.get`: those among ``ids`` in the
        order asked (each once, missing ones skipped), those ``where`` selects, or every
        document in id order."""
        compile_filter(where, ids)
        if ids is None:
            calls = {i: (lambda h: h.get.remote(None, where)) for i in range(self.shards)}
            found = self._gather(calls, "get", timeout, False).results
            return sorted((doc for part in found.values() for doc in part), key=lambda doc: doc.id)
        wanted = list(dict.fromkeys(_id_list(ids)))
        groups = group_by_shard(wanted, lambda i: i, self.shards)
        calls = {shard: (lambda h, part=part: h.get.remote(part, where)) for shard, part in groups.items()}
        found = self._gather(calls, "get", timeout, False).results
        by_id = {doc.id: doc for part in found.values() for doc in part}
        return [by_id[i] for i in wanted if i in by_id]

    def document_ids(self) -> List[str]:
        """Ids of the stored documents of every shard, sorted."""
        found = self._gather({i: lambda h: h.document_ids.remote() for i in range(self.shards)}, "document_ids",
                             None, False).results
        return sorted(i for part in found.values() for i in part)

    def checkpoint(self) -> None:
        """Saves every shard's dense index file now (see :meth:`quillfen.Engine.checkpoint`)."""
        self._gather({i: lambda h: h.checkpoint.remote() for i in range(self.shards)}, "checkpoint", None, False)

    # -- searching -----------------------------------------------------------------

    def embed_query(self, text: str) -> List[float]:
        """The embedder's vector for the search text ``text``, computed on a shard."""
        shard = next(self._turn) % self.shards
        return self._gather({shard: lambda h: h.embed_query.remote(text)}, "embed_query", None, False).results[shard]

    def _legs(self, text: str, vector: Optional[Vector], *, dense_k: int, sparse_k: int, where: Where, ids: Ids,
              partial: bool, timeout: Optional[float]) -> Tuple[list, list, Set[int]]:
        """Both phases of a search: the merged dense and sparse lists, and the shards missing."""
        compile_filter(where, ids)  # a malformed filter fails here, once
        seconds = self._timeout if timeout is None else _seconds(timeout, "timeout")
        deadline = time.monotonic() + seconds
        if ids is None:
            targets: Dict[int, Optional[Tuple[str, ...]]] = {i: None for i in range(self.shards)}
        else:
            targets = {s: tuple(part) for s, part in group_by_shard(_id_list(ids), lambda i: i, self.shards).items()}
        if not targets:
            return [], [], set()
        query = None if vector is None else _as_list(vector)
        missing: Set[int] = set()
        statistics: Optional[SparseStatistics] = None
        need_statistics = sparse_k > 0 and self.shards > 1
        embed_first = dense_k > 0 and query is None and len(targets) > 1
        if need_statistics or embed_first:
            # First phase: every shard's BM25 statistics (a single file scores with those
            # of all its rows, whatever the filter), and one shard's query vector.
            embedder = sorted(targets)[next(self._turn) % len(targets)]
            asked = range(self.shards) if need_statistics else [embedder]
            calls = {i: (lambda h, e=(embed_first and i == embedder): h.prepare.remote(
                text, statistics=need_statistics, embed=e)) for i in asked}
            first = fanout.gather(self._handle, calls, timeout=max(deadline - time.monotonic(), 0.001),
                                  partial=partial, what="search")
            missing |= first.missing
            if need_statistics:
                parts = [first.results[i][0] for i in sorted(first.results)]
                if parts:
                    statistics = parts[0]
                    for part in parts[1:]:
                        statistics = statistics + part
            if embed_first and embedder in first.results:
                query = first.results[embedder][1]
        request = {
            shard: LegRequest(text, query, dense_k, sparse_k, where, part, statistics)
            for shard, part in targets.items() if shard not in missing
        }
        calls = {shard: (lambda h, r=r: h.legs.remote(r)) for shard, r in request.items()}
        second = fanout.gather(self._handle, calls, timeout=max(deadline - time.monotonic(), 0.001),
                               partial=partial, what="search")
        missing |= second.missing
        legs = second.results.values()
        return merge_dense((d for d, _ in legs), dense_k), merge_sparse((s for _, s in legs), sparse_k), missing

    def dense(self, vector: Vector, k: int = 10, *, where: Where = None, ids: Ids = None, partial: bool = False,
              timeout: Optional[float] = None) -> ClusterResults[Hit]:
        """The ``k`` chunks nearest to ``vector``; score = cosine distance, ascending."""
        found, _, missing = self._legs("", vector, dense_k=_k(k), sparse_k=0, where=where, ids=ids,
                                       partial=partial, timeout=timeout)
        return ClusterResults((hit_from_native(r) for r in found), missing)

    def sparse(self, text: str, k: int = 10, *, where: Where = None, ids: Ids = None, partial: bool = False,
               timeout: Optional[float] = None) -> ClusterResults[Hit]:
        """The ``k`` best BM25 matches of any word of ``text``, scored over the whole
        cluster; score = bm25, ascending."""
        _, found, missing = self._legs(text, None, dense_k=0, sparse_k=_k(k), where=where, ids=ids,
                                       partial=partial, timeout=timeout)
        return ClusterResults((hit_from_native(r) for r in found), missing)

    def _fused(self, text: str, vector: Optional[Vector], k: int, decay: Optional[float], explained: bool,
               where: Where, ids: Ids, partial: bool, timeout: Optional[float]) -> ClusterResults:
        k = _k(k)
        if decay is not None:
            decay = _decay(decay)
        dense, sparse, missing = self._legs(text, vector, dense_k=k, sparse_k=min(k, FUSED_SPARSE_LIMIT),
                                            where=where, ids=ids, partial=partial, timeout=timeout)
        if explained:
            if decay is None:
                fused = fuse_results_explained(dense, sparse, k)
            else:
                fused = fuse_results_explained(dense, sparse, k, decay_lambda=decay, now_unix_seconds=int(time.time()))
            return ClusterResults((explanation_from_native(x) for x in fused), missing)
        if decay is None:
            hits = fuse_results(dense, sparse, k)
        else:
            hits = fuse_results(dense, sparse, k, decay_lambda=decay, now_unix_seconds=int(time.time()))
        return ClusterResults((hit_from_native(r) for r in hits), missing)

    def hybrid(self, text: str, vector: Optional[Vector] = None, k: int = 10, *, where: Where = None,
               ids: Ids = None, partial: bool = False, timeout: Optional[float] = None) -> ClusterResults[Hit]:
        """Dense and sparse results fused by reciprocal rank; score descending.
        ``vector`` defaults to the embedder's vector for ``text`` (computed on a shard)."""
        return self._fused(text, vector, k, None, False, where, ids, partial, timeout)

    def memory(self, text: str, vector: Optional[Vector] = None, k: int = 10, decay: float = 0.1, *,
               where: Where = None, ids: Ids = None, partial: bool = False,
               timeout: Optional[float] = None) -> ClusterResults[Hit]:
        """Hybrid search with each score weighted by exp(-decay * age in days), floored at 0.01."""
        return self._fused(text, vector, k, decay, False, where, ids, partial, timeout)

    def explain(self, text: str, vector: Optional[Vector] = None, k: int = 10, *, decay: Optional[float] = None,
                where: Where = None, ids: Ids = None, partial: bool = False,
                timeout: Optional[float] = None) -> ClusterResults[Explanation]:
        """Hybrid results with their ranks and raw scores; with ``decay``, memory results."""
        return self._fused(text, vector, k, decay, True, where, ids, partial, timeout)

    def search(self, text: str, vector: Optional[Vector] = None, k: int = 10, *, mode: str = "hybrid",
               decay: float = 0.1, where: Where = None, ids: Ids = None, rerank: Optional[RerankerLike] = None,
               rerank_top: int = DEFAULT_RERANK_TOP, partial: bool = False,
               timeout: Optional[float] = None) -> ClusterResults[Hit]:
        """Searches in one of :data:`quillfen.MODES`, as :meth:`quillfen.Engine.search`
        (the reranker, if any, runs in this process on the merged hits)."""
        if rerank is not None:
            check_rerank_top(rerank_top)
            hits = self.search(text, vector, max(k, rerank_top), mode=mode, decay=decay, where=where, ids=ids,
                               partial=partial, timeout=timeout)
            return ClusterResults(rerank_hits(text, hits, rerank, rerank_top)[:k], hits.missing_shards)
        options: Dict[str, Any] = {"where": where, "ids": ids, "partial": partial, "timeout": timeout}
        if mode == "dense":
            if vector is None:
                return self._dense_text(text, k, **options)
            return self.dense(vector, k, **options)
        if mode == "sparse":
            return self.sparse(text, k, **options)
        if mode == "hybrid":
            return self.hybrid(text, vector, k, **options)
        if mode == "memory":
            return self.memory(text, vector, k, decay, **options)
        raise ValueError(f"unknown search mode {mode!r}; expected one of {', '.join(MODES)}")

    def _dense_text(self, text: str, k: int, **options: Any) -> ClusterResults[Hit]:
        found, _, missing = self._legs(text, None, dense_k=_k(k), sparse_k=0, **options)
        return ClusterResults((hit_from_native(r) for r in found), missing)

    # -- bulk ingestion ------------------------------------------------------------

    def ingest(self, source: Any, **options: Any) -> "Any":
        """Chunks, embeds and stores many documents with Ray Data across the cluster:
        see :func:`quillfen.cluster.ingest.ingest`."""
        from .ingest import ingest

        return ingest(self, source, **options)

    # for the ingestion pipeline
    def _shard_handles(self) -> List[Any]:
        return [self._handle(i) for i in range(self.shards)]

    def _embedder_spec(self) -> Any:
        """What the shards were given to load their embedder (None: caller-supplied vectors)."""
        return self._spec


__all__ = ["ClusterEngine", "ClusterResults"]
