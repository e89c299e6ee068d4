"""A Model Context Protocol memory server over one quillfen database, or a cluster of them.

``create_server(db_path)`` builds an MCP server (on the official ``mcp`` SDK) whose
tools let an agent keep memories: ``remember`` stores a text, ``recall`` finds
memories by hybrid search with recency decay and says why each was found,
``forget`` deletes by id or by metadata filter and ``get`` reads one memory back.
``quillfen mcp --db PATH`` serves it over stdio. A :class:`quillfen.cluster.ClusterEngine`
can stand in for the database everywhere (``quillfen mcp --cluster ROOT``).
Needs ``pip install "quillfen[mcp]"``.
"""

import datetime
import os
import uuid
from typing import TYPE_CHECKING, Annotated, Any, Dict, List, Optional, Union

from pydantic import BaseModel, Field

try:
    from mcp.server import MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError('the quillfen MCP server needs the mcp package: pip install "quillfen[mcp]"') from exc

from .cluster_check import is_cluster_engine
from .embedders import Embedder, preferred_model
from .engine import Engine
from .settings import HASHING_EMBEDDER, DatabaseSettings, is_in_memory

#: Dimension of a new database of the hashing embedder (when no model is installed).
HASHING_DIM = 384
DEFAULT_K = 5
DEFAULT_DECAY = 0.1
MAX_K = 1000
#: Longest text ``remember`` stores and longest query ``recall`` searches, in characters.
MAX_TEXT_CHARS = 100_000
MAX_QUERY_CHARS = 10_000

INSTRUCTIONS = (
    "Long-term memory. Call remember to store a fact, note or event (optionally with JSON metadata); "
    "call recall with a question to find the memories most relevant to it, recent ones ranked higher; "
    "call get to read a memory by id and forget to delete memories by id or by metadata filter."
)

if TYPE_CHECKING:  # pragma: no cover
    from .cluster import ClusterEngine

Metadata = Dict[str, Any]
Where = Dict[str, Any]


class RecallExplanation(BaseModel):
    """Why a memory was recalled: its rank and raw score on each side of the hybrid search."""

    dense_rank: Optional[int] = Field(description="rank by embedding similarity (1 = nearest); null when not found so")
    dense_distance: Optional[float] = Field(description="cosine distance to the query; null when not found so")
    sparse_rank: Optional[int] = Field(description="rank by BM25 keyword match; null when no query word matched")
    sparse_bm25: Optional[float] = Field(description="BM25 score (more negative = better match); null when unmatched")
    fused_score: float = Field(description="reciprocal-rank fusion of both sides")
    age_days: float = Field(description="age of the memory in days")
    recency_factor: float = Field(description="weight exp(-decay * age in days), floored at 0.01")


class Memory(BaseModel):
    """A stored memory."""

    id: str
    text: str
    metadata: Optional[Any] = Field(description="the metadata given to remember, or null")
    created_at: Optional[float] = Field(description="when it was stored, Unix seconds; null for a memory of no text")
    created: Optional[str] = Field(
        description="when it was stored, ISO 8601 UTC; null when unknown or outside the years 1 to 9999"
    )


class RecalledMemory(Memory):
    """A memory found by recall, with its score and how it came about."""

    score: float = Field(description="fused score weighted by recency; larger is better")
    explanation: RecallExplanation


class Recalled(BaseModel):
    memories: List[RecalledMemory] = Field(description="best first")


class Forgotten(BaseModel):
    deleted: int = Field(description="number of memories deleted")


def _iso(seconds: Optional[float]) -> Optional[str]:
    """``seconds`` as ISO 8601 UTC; None when there are none or they fall outside the
    years datetime represents (a database written by other means may hold such times)."""
    if seconds is None:
        return None
    try:
        moment = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None
    return moment.isoformat(timespec="seconds").replace("+00:00", "Z")


def _at_most(value: str, limit: int, what: str) -> None:
    if len(value) > limit:
        raise ToolError(f"{what} is {len(value):,} characters long; at most {limit:,} are allowed")


def open_memory_engine(db_path: Union[str, "os.PathLike[str]"], embedder: Union[str, Embedder, None] = None,
                       *, stemming: bool = True) -> Engine:
    """The engine behind the server: an existing database with its own embedder, else a new
    one with ``embedder``, the installed model a new database gets by default, or the
    hashing embedder; a new database stems English words unless ``stemming`` is False."""
    path = os.fspath(db_path)
    recorded = None if is_in_memory(path) else DatabaseSettings.load(path)
    if recorded is not None:
        if recorded.embedder is None:
            raise ValueError(f"'{path}' holds caller-supplied vectors; the memory server needs a database "
                             "made with an embedder")
        return Engine(path, embedder=embedder)
    if embedder is None:
        embedder = preferred_model() or HASHING_EMBEDDER
    if embedder == HASHING_EMBEDDER:
        return Engine(path, HASHING_DIM, embedder=HASHING_EMBEDDER, stemming=stemming)
    return Engine(path, embedder=embedder, stemming=stemming)


def create_server(db_path: Union[str, "os.PathLike[str]", "ClusterEngine"],
                  embedder: Union[str, Embedder, None] = None, *, stemming: bool = True) -> MCPServer:
    """An MCP server with the tools remember, recall, forget and get over the database at ``db_path``.

    ``embedder`` is used for a new database (a model name, a folder, ``"hashing"`` or an
    embedder object), and stems English words unless ``stemming`` is False; an existing
    one keeps the embedder and tokenizer it was made with. The database
    is opened here, so a bad path or embedder fails before anything is served.
    ``db_path`` may be a :class:`quillfen.cluster.ClusterEngine` instead, served as it is
    (and left to its creator to close).
    """
    if is_cluster_engine(db_path):
        return server_for(db_path)
    return server_for(open_memory_engine(db_path, embedder, stemming=stemming))


def server_for(engine: Union[Engine, "ClusterEngine"]) -> MCPServer:
    """An MCP server with the tools remember, recall, forget and get over ``engine`` (an
    Engine or a ClusterEngine), which stays the caller's to close."""
    server = MCPServer("quillfen-memory", instructions=INSTRUCTIONS)

    def failure(exc: Exception) -> ToolError:
        return ToolError(str(exc))

    @server.tool()
    def remember(
        text: Annotated[
            str, Field(min_length=1, description=f"what to remember, at most {MAX_TEXT_CHARS:,} characters")
        ],
        metadata: Annotated[Optional[Metadata], Field(description="JSON object stored with it, for filters")] = None,
    ) -> str:
        """Stores a memory and returns its new id."""
        _at_most(text, MAX_TEXT_CHARS, "text")
        if not text.strip():
            raise ToolError("text must not be blank")
        memory_id = uuid.uuid4().hex
        try:
            engine.add_document(memory_id, [text], metadata=metadata)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise failure(exc) from exc
        return memory_id

    @server.tool()
    def recall(
        query: Annotated[
            str, Field(min_length=1, description=f"what to look for, in words; at most {MAX_QUERY_CHARS:,} characters")
        ],
        k: Annotated[int, Field(ge=1, le=MAX_K, description="how many memories to return")] = DEFAULT_K,
        decay: Annotated[
            float, Field(ge=0, allow_inf_nan=False, description="recency decay per day; 0 ignores age")
        ] = DEFAULT_DECAY,
        where: Annotated[
            Optional[Where],
            Field(description='metadata filter, e.g. {"topic": "work"} or {"year": {"$gte": 2024}}'),
        ] = None,
    ) -> Recalled:
        """Finds the memories most relevant to the query, recent ones weighted up, with why each was found."""
        _at_most(query, MAX_QUERY_CHARS, "query")
        try:
            explained = engine.explain(query, k=k, decay=decay, where=where)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise failure(exc) from exc
        memories = []
        for x in explained:
            memories.append(RecalledMemory(
                id=x.document_id,
                text=x.text,
                metadata=x.metadata,
                created_at=x.created_at,
                created=_iso(x.created_at),
                score=x.decayed_score,
                explanation=RecallExplanation(
                    dense_rank=x.dense_rank if x.dense_present else None,
                    dense_distance=x.dense_distance if x.dense_present else None,
                    sparse_rank=x.sparse_rank if x.sparse_present else None,
                    sparse_bm25=x.sparse_bm25_score if x.sparse_present else None,
                    fused_score=x.fused_score,
                    age_days=x.age_seconds / 86400.0,
                    recency_factor=x.recency_factor,
                ),
            ))
        return Recalled(memories=memories)

    @server.tool()
    def forget(
        id: Annotated[Optional[str], Field(min_length=1, description="id of the memory to delete")] = None,
        where: Annotated[Optional[Where], Field(description="delete every memory whose metadata matches")] = None,
    ) -> Forgotten:
        """Deletes one memory by id, or every memory matching a metadata filter (give exactly one)."""
        if (id is None) == (where is None):
            raise ToolError("give exactly one of id or where")
        if where is not None and not where:
            raise ToolError("where must not be empty: {} would match every memory")
        try:
            deleted = engine.delete([id]) if id is not None else engine.delete(where=where)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise failure(exc) from exc
        return Forgotten(deleted=deleted)

    @server.tool()
    def get(id: Annotated[str, Field(min_length=1, description="id returned by remember or recall")]) -> Memory:
        """Reads one memory by id."""
        try:
            found = engine.get([id])
        except (ValueError, TypeError, RuntimeError) as exc:
            raise failure(exc) from exc
        if not found:
            raise ToolError(f"no memory with id {id!r}")
        document = found[0]
        created_at = float(document.created_at[0]) if document.created_at else None
        return Memory(id=document.id, text="\n".join(document.texts), metadata=document.metadata,
                      created_at=created_at, created=_iso(created_at))

    return server


def serve_stdio(db_path: Union[str, "os.PathLike[str]", "ClusterEngine"],
                embedder: Union[str, Embedder, None] = None, *, stemming: bool = True) -> None:
    """Serves the memory server over stdin/stdout until the client closes the stream, then
    closes the database (saving its index file, see :meth:`quillfen.Engine.close`), or the
    ClusterEngine given as ``db_path``."""
    engine = db_path if is_cluster_engine(db_path) else open_memory_engine(db_path, embedder, stemming=stemming)
    try:
        server_for(engine).run("stdio")
    finally:
        engine.close()
