"""A LlamaIndex vector store over a quillfen database.

Every node is one quillfen document of one chunk whose id is the node id; the node's
text is the chunk's text (so BM25 searches it), and the node itself, with its
metadata at the top level for filtering, is the document's metadata. Queries run
dense (the default mode), BM25 (``sparse`` and ``text_search``) or hybrid searches.
Needs ``pip install "quillfen[llamaindex]"``.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence

try:
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.schema import BaseNode, MetadataMode, TextNode
    from llama_index.core.vector_stores.types import (
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        'quillfen.integrations.llamaindex needs llama-index-core: pip install "quillfen[llamaindex]"'
    ) from exc

from ..engine import Engine
from ..results import Hit
from ..settings import DatabaseSettings, is_in_memory

Where = Dict[str, Any]

_OPERATORS = {
    FilterOperator.EQ: "$eq",
    FilterOperator.NE: "$ne",
    FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt",
    FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in",
    FilterOperator.NIN: "$nin",
}

_MODES = (VectorStoreQueryMode.DEFAULT, VectorStoreQueryMode.SPARSE, VectorStoreQueryMode.TEXT_SEARCH,
          VectorStoreQueryMode.HYBRID)


def filters_to_where(filters: Optional[MetadataFilters]) -> Optional[Where]:
    """LlamaIndex ``MetadataFilters`` as a quillfen ``where``; None for no filter.

    Raises ValueError for what a ``where`` cannot express (the operators any, all,
    contains, text_match, text_match_insensitive and is_empty, and the condition not),
    rather than filtering differently from what was asked.
    """
    if filters is None or not filters.filters:
        return None
    parts: List[Where] = []
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            nested = filters_to_where(item)
            if nested is not None:
                parts.append(nested)
            continue
        parts.append(_filter_to_where(item))
    condition = filters.condition or FilterCondition.AND
    if condition == FilterCondition.NOT:
        raise ValueError("quillfen filters cannot express the condition 'not'; use the operators != and nin")
    if len(parts) == 1:
        return parts[0]
    return {"$and" if condition == FilterCondition.AND else "$or": parts}


def _filter_to_where(item: MetadataFilter) -> Where:
    operator = _OPERATORS.get(item.operator)
    if operator is None:
        supported = ", ".join(op.value for op in _OPERATORS)
        raise ValueError(
            f"quillfen filters cannot express the operator {item.operator.value!r} (on {item.key!r}); "
            f"supported: {supported}"
        )
    if item.key.startswith("$"):
        raise ValueError(f"metadata filter keys must not start with '$': {item.key!r}")
    return {item.key: {operator: item.value}}


def _and(*wheres: Optional[Where]) -> Optional[Where]:
    parts = [w for w in wheres if w]
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"$and": parts}


def _node(document_id: str, text: str, metadata: Any) -> BaseNode:
    """The node stored as ``document_id``; documents not written by this store become text nodes."""
    if isinstance(metadata, dict) and "_node_content" in metadata:
        return metadata_dict_to_node(metadata, text=text)
    extra = metadata if isinstance(metadata, dict) else ({} if metadata is None else {"metadata": metadata})
    return TextNode(id_=document_id, text=text, metadata=extra)


class QuillfenVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store in one quillfen database (a file, or ``":memory:"``).

    ``dim`` is the embedding dimension; when it is not given it comes from the database
    file or else from the first nodes added. A new database's full-text index stems
    English words unless ``stemming=False``. Nodes need embeddings (LlamaIndex computes
    them before ``add``). :meth:`query` runs the modes ``default`` (dense), ``sparse`` and
    ``text_search`` (both BM25 over the node texts) and ``hybrid`` (both fused by
    reciprocal rank); similarities are larger-is-better in each. ``MetadataFilters`` are
    translated to quillfen filters; an operator they cannot express is a ValueError.
    """

    stores_text: bool = True
    is_embedding_query: bool = True
    flat_metadata: bool = False

    path: str = ":memory:"
    dim: Optional[int] = None
    stemming: bool = True

    _engine: Optional[Engine] = PrivateAttr(default=None)

    def __init__(self, path: "str | os.PathLike[str]" = ":memory:", dim: Optional[int] = None, **kwargs: Any):
        super().__init__(path=os.fspath(path), dim=dim, **kwargs)
        if dim is None and not is_in_memory(self.path):
            recorded = DatabaseSettings.load(self.path)
            if recorded is not None:
                self.dim = recorded.dim
        if self.dim is not None:
            self._engine = Engine(self.path, self.dim, stemming=self.stemming)

    @classmethod
    def class_name(cls) -> str:
        return "QuillfenVectorStore"

    @property
    def client(self) -> Optional[Engine]:
        """The quillfen engine; None until the dimension is known."""
        return self._engine

    def close(self) -> None:
        """Closes the database; the store cannot be used afterwards."""
        if self._engine is not None:
            self._engine.close()

    # -- writing ------------------------------------------------------------------

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> List[str]:
        """Stores ``nodes`` (replacing stored nodes of the same ids); returns their ids."""
        if not nodes:
            return []
        embeddings = []
        for node in nodes:
            if node.embedding is None:
                raise ValueError(f"node {node.node_id!r} has no embedding; embed nodes before adding them")
            embeddings.append(node.get_embedding())
        if self._engine is None:
            self.dim = len(embeddings[0])
            self._engine = Engine(self.path, self.dim, stemming=self.stemming)
        latest = {node.node_id: (node, embedding) for node, embedding in zip(nodes, embeddings)}
        documents = [
            {
                "id": node_id,
                "texts": [node.get_content(metadata_mode=MetadataMode.NONE)],
                "embeddings": [embedding],
                "metadata": node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata),
            }
            for node_id, (node, embedding) in latest.items()
        ]
        self._engine.upsert_documents(documents)
        return [node.node_id for node in nodes]

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the source document ``ref_doc_id``."""
        if self._engine is not None:
            self._engine.delete(where={"ref_doc_id": ref_doc_id})

    def delete_nodes(
        self,
        node_ids: Optional[List[str]] = None,
        filters: Optional[MetadataFilters] = None,
        **delete_kwargs: Any,
    ) -> None:
        """Deletes the nodes of ``node_ids`` that match ``filters`` (either may be left out, not both)."""
        where = filters_to_where(filters)
        if node_ids is None and where is None:
            raise ValueError("delete_nodes needs node_ids or filters; clear() deletes every node")
        if self._engine is not None:
            self._engine.delete(node_ids, where=where)

    def clear(self) -> None:
        """Deletes every node."""
        if self._engine is not None:
            self._engine.clear()

    # -- reading ------------------------------------------------------------------

    def get_nodes(
        self,
        node_ids: Optional[List[str]] = None,
        filters: Optional[MetadataFilters] = None,
    ) -> List[BaseNode]:
        """The stored nodes of ``node_ids`` that match ``filters``, in the order of ``node_ids``."""
        where = filters_to_where(filters)
        if node_ids is None and where is None:
            raise ValueError("get_nodes needs node_ids or filters")
        if self._engine is None:
            return []
        wanted = self._engine.get(list(dict.fromkeys(node_ids)), where=where) if node_ids is not None \
            else self._engine.get(where=where)
        found = {doc.id: doc for doc in wanted}
        order = list(dict.fromkeys(node_ids)) if node_ids is not None else list(found)
        return [_node(i, "\n".join(found[i].texts), found[i].metadata) for i in order if i in found]

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """Runs ``query`` in its mode, restricted to ``filters`` and to ``node_ids`` and ``doc_ids``
        when they are not empty."""
        if query.mode not in _MODES:
            supported = ", ".join(mode.value for mode in _MODES)
            raise ValueError(f"quillfen cannot run {query.mode.value!r} queries; supported modes: {supported}")
        if query.alpha is not None:
            raise ValueError("quillfen's hybrid search fuses by reciprocal rank and takes no alpha weighting")
        where = _and(
            filters_to_where(query.filters),
            {"ref_doc_id": {"$in": list(query.doc_ids)}} if query.doc_ids else None,
        )
        if self._engine is None:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])
        # An index over a store that keeps its own text passes node_ids=[]: no restriction.
        ids = list(query.node_ids) if query.node_ids else None
        k = query.similarity_top_k
        engine = self._engine
        if query.mode == VectorStoreQueryMode.DEFAULT:
            if query.query_embedding is None:
                raise ValueError("a default (dense) query needs query_embedding")
            hits = engine.dense(query.query_embedding, k, where=where, ids=ids)
            similarities = [1.0 - hit.score for hit in hits]
        elif query.mode == VectorStoreQueryMode.HYBRID:
            if not query.query_str or query.query_embedding is None:
                raise ValueError("a hybrid query needs both query_str and query_embedding")
            hits = engine.hybrid(query.query_str, query.query_embedding, query.hybrid_top_k or k, where=where, ids=ids)
            similarities = [hit.score for hit in hits]
        else:
            if not query.query_str:
                raise ValueError(f"a {query.mode.value} query needs query_str")
            hits = engine.sparse(query.query_str, query.sparse_top_k or k, where=where, ids=ids)
            similarities = [-hit.score for hit in hits]  # BM25 values are negative, best first
        return self._result(hits, similarities)

    @staticmethod
    def _result(hits: List[Hit], similarities: List[float]) -> VectorStoreQueryResult:
        return VectorStoreQueryResult(
            nodes=[_node(hit.document_id, hit.text, hit.metadata) for hit in hits],
            similarities=similarities,
            ids=[hit.document_id for hit in hits],
        )
