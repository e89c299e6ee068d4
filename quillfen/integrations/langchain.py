"""LangChain adapters: a vector store and a retriever over a quillfen database.

Every LangChain ``Document`` is one quillfen document of one chunk whose id is the
document's id; its metadata is stored as JSON and comes back with its JSON types.
:class:`QuillfenVectorStore` is LangChain's ``VectorStore`` (dense similarity search);
:class:`QuillfenRetriever` adds the searches a vector store cannot express: hybrid,
memory (hybrid with recency decay), sparse (BM25) and dense, with per-hit scores and
explanations in the metadata. Needs ``pip install "quillfen[langchain]"``.
"""

from __future__ import annotations

import os
import uuid
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Literal, Optional, Sequence, Tuple, Type,
                    TypeVar)

try:
    from langchain_core.callbacks import CallbackManagerForRetrieverRun
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.retrievers import BaseRetriever
    from langchain_core.vectorstores import VectorStore
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError('quillfen.integrations.langchain needs langchain-core: pip install "quillfen[langchain]"') from exc

from pydantic import ConfigDict, Field, model_validator

from ..cluster_check import is_cluster_engine
from ..engine import Engine
from ..results import Hit
from ..settings import DatabaseSettings, is_in_memory

if TYPE_CHECKING:  # pragma: no cover
    from ..cluster import ClusterEngine

Where = Dict[str, Any]
VST = TypeVar("VST", bound="QuillfenVectorStore")

#: Metadata keys the retriever adds to each document it returns.
SCORE_KEY = "score"
EXPLANATION_KEY = "explanation"


class LangChainEmbedder:
    """quillfen's embedder protocol over a LangChain ``Embeddings`` object.

    The name records the embeddings class (and its ``model`` or ``model_name`` when
    it has one), so a database is never reopened with another embeddings model. The
    dimension is taken from ``dimension`` when given, else from one probe embedding,
    computed when first asked for.
    """

    checksum = None

    def __init__(self, embeddings: Embeddings, dimension: Optional[int] = None):
        if not callable(getattr(embeddings, "embed_documents", None)) or not callable(
            getattr(embeddings, "embed_query", None)
        ):
            raise TypeError(f"embedding must be a LangChain Embeddings object, not {type(embeddings).__name__}")
        self.embeddings = embeddings
        model = getattr(embeddings, "model", None) or getattr(embeddings, "model_name", None)
        self.name = f"langchain:{type(embeddings).__name__}" + (f":{model}" if isinstance(model, str) else "")
        self._dimension = dimension

    @property
    def dimension(self) -> int:
        if self._dimension is None:
            self._dimension = len(self.embeddings.embed_query("dimension probe"))
        return self._dimension

    def embed_documents(self, texts: Sequence[str]) -> List[List[float]]:
        return self.embeddings.embed_documents(list(texts))

    def embed_query(self, text: str) -> List[float]:
        return self.embeddings.embed_query(text)

    def __repr__(self) -> str:
        return f"LangChainEmbedder({self.name!r})"


def _metadata(value: Any) -> Dict[str, Any]:
    """A stored metadata value as a LangChain metadata dict."""
    if value is None:
        return {}
    if isinstance(value, dict):
        return dict(value)
    return {"metadata": value}  # stored by another writer as a bare JSON value or text


def _document(hit: Hit) -> Document:
    return Document(id=hit.document_id, page_content=hit.text, metadata=_metadata(hit.metadata))


class QuillfenVectorStore(VectorStore):
    """A LangChain vector store in one quillfen database (a file, or ``":memory:"``), or
    in a :class:`quillfen.cluster.ClusterEngine` given as ``path`` (made with
    ``embedder=LangChainEmbedder(embedding)``, so that its shards embed with ``embedding``).

    ``embedding`` embeds both the stored texts and the queries. ``dim`` skips the probe
    embedding that otherwise finds its dimension. A new database's full-text index stems
    English words unless ``stemming=False``. A database file remembers which embeddings
    class made it and refuses another one. Adding a document whose id is
    stored already replaces it. ``filter=`` on the searches and on :meth:`delete` is a
    quillfen ``where`` filter on the metadata (``{"topic": "tea"}``,
    ``{"year": {"$gte": 2020}}``, ``{"$or": [...]}``).
    """

    def __init__(
        self,
        embedding: Embeddings,
        path: "str | os.PathLike[str] | ClusterEngine" = ":memory:",
        *,
        dim: Optional[int] = None,
        read_only: bool = False,
        stemming: bool = True,
    ):
        self._embedding = embedding
        if is_cluster_engine(path):
            # A cluster in place of a file: its shards embed the texts, with an embedder
            # made from this same embeddings object (ClusterEngine(..., embedder=LangChainEmbedder(embedding))).
            wanted = LangChainEmbedder(embedding, dim).name
            if path.embedder != wanted:
                raise ValueError(f"path: the cluster embeds with {path.embedder!r}, not this store's embedding "
                                 f"{wanted!r}; create it with embedder=LangChainEmbedder(embedding)")
            self._engine: Any = path
            self._owned = False
            return
        path = os.fspath(path)
        if dim is None and not is_in_memory(path):
            recorded = DatabaseSettings.load(path)
            dim = recorded.dim if recorded is not None else None
        self._engine = Engine(path, embedder=LangChainEmbedder(embedding, dim), read_only=read_only,
                              stemming=stemming)
        self._owned = True

    @property
    def engine(self) -> "Engine | ClusterEngine":
        """The quillfen engine underneath: an Engine, or the ClusterEngine given as ``path``."""
        return self._engine

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    def close(self) -> None:
        """Closes the database; the store cannot be used afterwards. A cluster given as
        ``path`` stays open: it is its creator's to close."""
        if self._owned:
            self._engine.close()

    def __enter__(self: VST) -> VST:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- writing ------------------------------------------------------------------

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: Optional[List[Dict[str, Any]]] = None,
        *,
        ids: Optional[Sequence[Optional[str]]] = None,
        batch_size: Optional[int] = None,
        **kwargs: Any,
    ) -> List[str]:
        """Embeds and stores ``texts``; returns their ids (``ids``, or new UUIDs where missing).

        A text whose id is stored already replaces it; of repeated ids in one call the
        last one wins. ``batch_size`` texts are stored per transaction (default: all).
        """
        if kwargs:
            raise TypeError(f"unexpected keyword arguments: {', '.join(sorted(kwargs))}")
        if batch_size is not None and (not isinstance(batch_size, int) or batch_size < 1):
            raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        given = list(ids) if ids is not None else [None] * len(texts)
        new_ids = [str(i) if i else str(uuid.uuid4()) for i in given]
        latest = {}
        for position, document_id in enumerate(new_ids):
            latest[document_id] = position
        documents = [
            {"id": document_id, "texts": [texts[p]], "metadata": dict(metadatas[p] or {}) if metadatas else {}}
            for document_id, p in latest.items()
        ]
        step = batch_size or max(len(documents), 1)
        for start in range(0, len(documents), step):
            self._engine.upsert_documents(documents[start:start + step])
        return new_ids

    def delete(self, ids: Optional[List[str]] = None, *, filter: Optional[Where] = None, **kwargs: Any) -> bool:
        """Deletes the documents of ``ids`` (missing ids are ignored), or those matching
        ``filter``; with neither, every document."""
        if kwargs:
            raise TypeError(f"unexpected keyword arguments: {', '.join(sorted(kwargs))}")
        if ids is not None:
            self._engine.delete(list(ids), where=filter)
        elif filter is not None:
            self._engine.delete(where=filter)
        else:
            self._engine.clear()
        return True

    # -- reading ------------------------------------------------------------------

    def get_by_ids(self, ids: Sequence[str], /) -> List[Document]:
        """The stored documents of ``ids``, in that order; missing ids are left out."""
        found = {doc.id: doc for doc in self._engine.get(list(dict.fromkeys(ids)))}
        return [
            Document(id=found[i].id, page_content="\n".join(found[i].texts), metadata=_metadata(found[i].metadata))
            for i in dict.fromkeys(ids)
            if i in found
        ]

    def similarity_search(
        self, query: str, k: int = 4, *, filter: Optional[Where] = None, **kwargs: Any
    ) -> List[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, *, filter: Optional[Where] = None, **kwargs: Any
    ) -> List[Tuple[Document, float]]:
        """The ``k`` nearest documents with their cosine distance (smaller is nearer)."""
        # Through the engine's embedder, made from this store's embedding (a cluster's
        # shards run it, as they do for everything they store).
        vector = self._engine.embed_query(query)
        return self.similarity_search_with_score_by_vector(vector, k, filter=filter, **kwargs)

    def similarity_search_by_vector(
        self, embedding: List[float], k: int = 4, *, filter: Optional[Where] = None, **kwargs: Any
    ) -> List[Document]:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter=filter, **kwargs)]

    def similarity_search_with_score_by_vector(
        self, embedding: List[float], k: int = 4, *, filter: Optional[Where] = None, **kwargs: Any
    ) -> List[Tuple[Document, float]]:
        if kwargs:
            raise TypeError(f"unexpected keyword arguments: {', '.join(sorted(kwargs))}")
        return [(_document(hit), hit.score) for hit in self._engine.dense(embedding, k, where=filter)]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        # 1 - cosine distance, kept in [0, 1] against rounding and opposite vectors
        return lambda distance: min(1.0, max(0.0, 1.0 - distance))

    @classmethod
    def from_texts(
        cls: Type[VST],
        texts: List[str],
        embedding: Embeddings,
        metadatas: Optional[List[Dict[str, Any]]] = None,
        *,
        ids: Optional[List[str]] = None,
        path: "str | os.PathLike[str]" = ":memory:",
        **kwargs: Any,
    ) -> VST:
        """A store at ``path`` (in memory by default) holding ``texts``."""
        store = cls(embedding, path, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store


class QuillfenRetriever(BaseRetriever):
    """A LangChain retriever for quillfen's searches over a :class:`QuillfenVectorStore`.

    ``mode`` is ``"hybrid"`` (dense and BM25 fused by reciprocal rank), ``"memory"``
    (hybrid with each score weighted by exp(-``decay`` * age in days)), ``"sparse"``
    (BM25) or ``"dense"``. ``k`` and ``where`` (a metadata filter) can also be given per
    call: ``retriever.invoke(query, k=2, where={...})``. Each document's metadata gains
    ``"score"``, and with ``explain=True`` (hybrid and memory) ``"explanation"``: the
    ranks and raw scores of both sides and the recency weighting.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    vectorstore: QuillfenVectorStore
    k: int = Field(default=4, ge=1)
    mode: Literal["hybrid", "memory", "sparse", "dense"] = "hybrid"
    decay: float = Field(default=0.1, ge=0, allow_inf_nan=False)
    where: Optional[Where] = None
    explain: bool = False

    @model_validator(mode="after")
    def _explainable(self) -> "QuillfenRetriever":
        if self.explain and self.mode not in ("hybrid", "memory"):
            raise ValueError(f"explain=True needs mode 'hybrid' or 'memory', not {self.mode!r}")
        return self

    def _get_relevant_documents(
        self,
        query: str,
        *,
        run_manager: CallbackManagerForRetrieverRun,
        k: Optional[int] = None,
        where: Optional[Where] = None,
    ) -> List[Document]:
        k = self.k if k is None else k
        if not isinstance(k, int) or isinstance(k, bool) or k < 1:
            raise ValueError(f"k must be a positive int, not {k!r}")
        where = self.where if where is None else where
        engine = self.vectorstore.engine
        if self.explain:
            decay = self.decay if self.mode == "memory" else None
            documents = []
            for x in engine.explain(query, k=k, decay=decay, where=where):
                details = x.to_dict()
                for key in ("document_id", "text", "metadata"):
                    details.pop(key)
                score = x.decayed_score if decay is not None else x.fused_score
                extra = {SCORE_KEY: score, EXPLANATION_KEY: details}
                documents.append(Document(id=x.document_id, page_content=x.text, metadata={**_metadata(x.metadata), **extra}))
            return documents
        hits = engine.search(query, k=k, mode=self.mode, decay=self.decay, where=where)
        return [
            Document(id=hit.document_id, page_content=hit.text, metadata={**_metadata(hit.metadata), SCORE_KEY: hit.score})
            for hit in hits
        ]
