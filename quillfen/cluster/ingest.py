"""Bulk ingestion with Ray Data: chunking and embedding spread over the cluster's nodes,
then batched writes to the shards."""

from __future__ import annotations

import math
import pickle
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional

import numpy as np
import ray

from _quillfen_ext import chunk_text

from ..embedders import load_embedder
from ..embedders.base import as_rows
from ..engine import DEFAULT_OVERLAP_TOKENS, DEFAULT_WINDOW_TOKENS, Progress, _created_at, _metadata_text
from . import fanout
from .routing import shard_of

if TYPE_CHECKING:  # pragma: no cover
    from .engine import ClusterEngine

#: Documents per embedding call and per write batch, by default.
EMBED_BATCH = 256
WRITE_BATCH = 2048


@dataclass(frozen=True)
class IngestReport:
    """What a bulk ingestion stored, and how long it took."""

    documents: int
    chunks: int
    seconds: float

    @property
    def chunks_per_second(self) -> float:
        return self.chunks / self.seconds if self.seconds > 0 else float("inf")


class ChunkAndEmbed:
    """The Ray Data step that chunks and embeds a batch of documents; one instance per
    worker actor, so a model is loaded once per worker rather than once per batch."""

    def __init__(self, embedder: Any, dim: int, shards: int, window_tokens: int, overlap_tokens: int):
        # A model runs on the CPUs Ray gave this worker, not one thread per core of the
        # node: the node's other embedding workers have the other cores.
        cpus = ray.get_runtime_context().get_assigned_resources().get("CPU")
        threads = max(1, int(cpus)) if cpus else None
        self._model = load_embedder(embedder, dim=dim, threads=threads)
        self._dim = dim
        self._shards = shards
        self._window = window_tokens
        self._overlap = overlap_tokens

    def __call__(self, batch: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        ids = [str(i) for i in batch["id"]]
        texts = [str(t) for t in batch["text"]]
        metadata = batch.get("metadata")
        created = batch.get("created_at")
        chunked = [chunk_text(text, self._window, self._overlap) for text in texts]
        flat = [chunk.text for chunks in chunked for chunk in chunks]
        rows = iter(as_rows(self._model.embed_documents(flat), len(flat), self._dim, self._model.name)) if flat \
            else iter(())
        payloads, shards, counts = [], [], []
        for position, (document_id, chunks) in enumerate(zip(ids, chunked)):
            document = {
                "id": document_id,
                "chunks": [(c.text, c.start_token, c.end_token) for c in chunks],
                "embeddings": [next(rows) for _ in chunks],
                "metadata": _metadata_text(_plain(metadata[position])) if metadata is not None else "",
                "created_at": _created_at(None if created is None else _plain(created[position])),
            }
            payloads.append(pickle.dumps(document, protocol=pickle.HIGHEST_PROTOCOL))
            shards.append(shard_of(document_id, self._shards))
            counts.append(len(chunks))
        return {"shard": np.array(shards, dtype=np.int64), "chunks": np.array(counts, dtype=np.int64),
                "payload": np.array(payloads, dtype=object)}


def _plain(value: Any) -> Any:
    """A value of a Ray Data batch as Python has it (NumPy scalars to int, str...)."""
    if value is None:
        return None
    if isinstance(value, np.generic):
        return value.item()
    return value


def write_batch(batch: Dict[str, np.ndarray], *, handles: List[Any], replace: bool,
                timeout: float) -> Dict[str, np.ndarray]:
    """The Ray Data step that stores a batch of prepared documents: one write per shard,
    all shards at once, reported done only once committed (see fanout.write)."""
    groups: Dict[int, List[Dict[str, Any]]] = {}
    for shard, payload in zip(batch["shard"], batch["payload"]):
        groups.setdefault(int(shard), []).append(pickle.loads(payload))
    parts = {
        shard: fanout.WritePart("store_chunks", (documents, replace), repeatable=replace,
                                ids=tuple(d["id"] for d in documents), size=len(documents))
        for shard, documents in groups.items()
    }
    fanout.write(handles.__getitem__, parts, timeout=timeout)
    return {"documents": np.array([len(batch["payload"])], dtype=np.int64),
            "chunks": np.array([int(np.sum(batch["chunks"]))], dtype=np.int64)}


#: Documents per block of a dataset made from an iterable: Ray Data schedules one task
#: per block at a cost of milliseconds, so blocks of a few rows would cost more than
#: the work; fewer blocks than workers would leave workers idle.
BLOCK_DOCUMENTS = 1_000


def _dataset(source: Any, workers: int) -> Any:
    from ray import data as ray_data

    if isinstance(source, ray_data.Dataset):
        return source
    if isinstance(source, (str, bytes, Mapping)):
        raise TypeError("source: expected a ray.data.Dataset or an iterable of documents, not a single "
                        f"{type(source).__name__}")
    items = []
    for document in source:
        if not isinstance(document, Mapping) or "id" not in document or "text" not in document:
            raise ValueError("source: each document must be a mapping with 'id' and 'text'")
        # Metadata travels as JSON text: Ray Data would turn mappings of different keys
        # into one record type, adding the keys each lacks.
        items.append({"id": str(document["id"]), "text": str(document["text"]),
                      "metadata": _metadata_text(document.get("metadata")),
                      "created_at": _created_at(document.get("created_at"))})
    blocks = max(4 * workers, math.ceil(len(items) / BLOCK_DOCUMENTS))
    return ray_data.from_items(items, override_num_blocks=max(1, min(blocks, len(items))))


def ingest(
    engine: "ClusterEngine",
    source: Any,
    *,
    window_tokens: int = DEFAULT_WINDOW_TOKENS,
    overlap_tokens: int = DEFAULT_OVERLAP_TOKENS,
    embed_batch: int = EMBED_BATCH,
    write_batch_size: int = WRITE_BATCH,
    concurrency: Optional[int] = None,
    replace: bool = True,
    progress: Optional[Progress] = None,
) -> IngestReport:
    """Stores many documents in ``engine``'s cluster through Ray Data.

    ``source`` is a ``ray.data.Dataset`` with columns ``id`` and ``text`` (and optionally
    ``metadata``, JSON text or a mapping, and ``created_at``, Unix seconds), or an
    iterable of such mappings. Each text is split into windows of ``window_tokens``
    tokens sharing ``overlap_tokens`` (as :meth:`quillfen.Engine.add_files` does) and
    embedded by ``concurrency`` Ray actors (default: one per CPU of the cluster), each
    loading the cluster's embedder once and running it on the CPUs Ray gave it, in
    batches of ``embed_batch`` documents (fewer for a small input, so that every actor
    gets a share); the documents then go to their shards in
    writes of up to ``write_batch_size`` documents, each shard's part in one
    transaction. With ``replace`` (the default) a document replaces a stored one of
    the same id, so that a batch Ray Data runs again stores the same thing again;
    ``replace=False`` refuses stored ids. ``progress`` is called with (documents stored
    so far, documents in ``source``) after each write batch.
    """
    embedder = engine._embedder_spec()
    if embedder is None:
        raise ValueError("ingest needs a cluster with an embedder")
    for name, value in (("embed_batch", embed_batch), ("write_batch_size", write_batch_size)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"{name} must be a positive int, got {value!r}")
    if concurrency is None:
        concurrency = max(1, int(ray.cluster_resources().get("CPU", 1)))
    from ray.data import ActorPoolStrategy

    started = time.perf_counter()
    dataset = _dataset(source, concurrency)
    total = dataset.count()
    # Batches no larger than a quarter of each worker's share, so that a small input is
    # still spread over every worker rather than taken whole by the first.
    embed_batch = max(1, min(embed_batch, math.ceil(total / (4 * concurrency))))
    prepared = dataset.map_batches(
        ChunkAndEmbed,
        fn_constructor_kwargs={"embedder": embedder, "dim": engine.dim, "shards": engine.shards,
                               "window_tokens": window_tokens, "overlap_tokens": overlap_tokens},
        batch_size=embed_batch,
        batch_format="numpy",
        compute=ActorPoolStrategy(size=concurrency),
    )
    written = prepared.map_batches(
        write_batch,
        fn_kwargs={"handles": engine._shard_handles(), "replace": replace, "timeout": engine.timeout},
        batch_size=write_batch_size,
        batch_format="numpy",
        num_cpus=0,  # waits on the shards: it must not wait for a CPU the embedders hold
    )
    documents = chunks = 0
    for batch in written.iter_batches(batch_size=None, batch_format="numpy"):
        documents += int(np.sum(batch["documents"]))
        chunks += int(np.sum(batch["chunks"]))
        if progress is not None:
            progress(documents, total)
    return IngestReport(documents, chunks, time.perf_counter() - started)


def documents_of(texts: Mapping[str, str]) -> Iterable[Dict[str, str]]:
    """``{id: text}`` as the documents :func:`ingest` takes."""
    return ({"id": document_id, "text": text} for document_id, text in texts.items())
