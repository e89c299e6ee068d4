"""The LlamaIndex vector store, driven through a VectorStoreIndex as LlamaIndex's own integrations are."""

from __future__ import annotations

from typing import Any, List

import pytest

pytest.importorskip("llama_index.core", reason="the LlamaIndex adapter needs the llamaindex extra (Python 3.11+)")

from llama_index.core import StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.bridge.pydantic import PrivateAttr  # noqa: E402
from llama_index.core.embeddings import BaseEmbedding  # noqa: E402
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)

from quillfen.embedders import HashingEmbedder  # noqa: E402
from quillfen.integrations.llamaindex import QuillfenVectorStore, filters_to_where  # noqa: E402

DIM = 64


class WordEmbedding(BaseEmbedding):
    """A mock embedding of feature-hashed words: texts sharing words are near each other."""

    _hashing: Any = PrivateAttr()

    def __init__(self, **kwargs: Any):
        super().__init__(model_name="word-hashing", **kwargs)
        self._hashing = HashingEmbedder(DIM)

    def _get_query_embedding(self, query: str) -> List[float]:
        return self._hashing.embed_query(query)

    def _get_text_embedding(self, text: str) -> List[float]:
        return self._hashing.embed_documents([text])[0]

    async def _aget_query_embedding(self, query: str) -> List[float]:
        return self._get_query_embedding(query)


# (node id, source document, text, metadata)
NODES = [
    ("cats-1", "pets", "cats eat fish and sleep all day", {"animal": "cat", "legs": 4, "year": 2021}),
    ("dogs-1", "pets", "dogs eat meat and bark at the postman", {"animal": "dog", "legs": 4, "year": 2023}),
    ("birds-1", "pets", "birds eat seeds and sing at dawn", {"animal": "bird", "legs": 2, "year": 2024}),
    ("tea-1", "kitchen", "green tea is brewed at eighty degrees", {"topic": "tea", "year": 2022}),
    ("bread-1", "kitchen", "bread dough rises overnight in the fridge", {"topic": "bread", "year": 2020}),
]


def nodes() -> List[TextNode]:
    return [
        TextNode(id_=node_id, text=text, metadata=dict(metadata),
                 relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=source)})
        for node_id, source, text, metadata in NODES
    ]


def build_index(store: QuillfenVectorStore) -> VectorStoreIndex:
    return VectorStoreIndex(nodes(), storage_context=StorageContext.from_defaults(vector_store=store),
                            embed_model=WordEmbedding())


@pytest.fixture
def store():
    store = QuillfenVectorStore()
    build_index(store)
    yield store
    store.close()


def retrieve_ids(store, query, mode="default", k=3, filters=None):
    index = VectorStoreIndex.from_vector_store(store, embed_model=WordEmbedding())
    retriever = index.as_retriever(similarity_top_k=k, vector_store_query_mode=mode, filters=filters)
    found = retriever.retrieve(query)
    scores = [n.score for n in found]
    assert scores == sorted(scores, reverse=True), f"{mode}: scores not best first: {scores}"
    return [n.node.node_id for n in found]


@pytest.mark.parametrize("mode", ["default", "sparse", "text_search", "hybrid"])
def test_each_mode_finds_the_matching_node_with_text_and_metadata(store, mode):
    index = VectorStoreIndex.from_vector_store(store, embed_model=WordEmbedding())
    found = index.as_retriever(similarity_top_k=2, vector_store_query_mode=mode).retrieve("when is green tea brewed")
    best = found[0].node
    assert best.node_id == "tea-1"
    assert best.get_content() == "green tea is brewed at eighty degrees"
    assert best.metadata == {"topic": "tea", "year": 2022}
    assert best.ref_doc_id == "kitchen"


def test_bm25_modes_return_only_nodes_sharing_a_word(store):
    assert retrieve_ids(store, "postman", mode="sparse", k=5) == ["dogs-1"]
    assert retrieve_ids(store, "postman", mode="text_search", k=5) == ["dogs-1"]
    assert len(retrieve_ids(store, "postman", mode="default", k=5)) == 5


F = MetadataFilter


@pytest.mark.parametrize(
    "filters, expected",
    [
        (MetadataFilters(filters=[F(key="animal", value="dog")]), ["dogs-1"]),
        (MetadataFilters(filters=[F(key="legs", value=4, operator=FilterOperator.NE)]), ["birds-1", "bread-1", "tea-1"]),
        (MetadataFilters(filters=[F(key="year", value=2022, operator=FilterOperator.GT)]), ["birds-1", "dogs-1"]),
        (MetadataFilters(filters=[F(key="year", value=2022, operator=FilterOperator.GTE),
                                  F(key="legs", value=4, operator=FilterOperator.LTE)]), ["birds-1", "dogs-1"]),
        (MetadataFilters(filters=[F(key="year", value=2021, operator=FilterOperator.LT)]), ["bread-1"]),
        (MetadataFilters(filters=[F(key="animal", value=["cat", "bird"], operator=FilterOperator.IN)]),
         ["birds-1", "cats-1"]),
        (MetadataFilters(filters=[F(key="topic", value=["tea"], operator=FilterOperator.NIN),
                                  F(key="animal", value="cat", operator=FilterOperator.NE)]),
         ["birds-1", "bread-1", "dogs-1"]),
        (MetadataFilters(filters=[F(key="topic", value="bread"), F(key="animal", value="cat")],
                         condition=FilterCondition.OR), ["bread-1", "cats-1"]),
        (MetadataFilters(filters=[
            F(key="legs", value=4),
            MetadataFilters(filters=[F(key="year", value=2021), F(key="year", value=2024)], condition=FilterCondition.OR),
        ]), ["cats-1"]),
    ],
)
def test_metadata_filters(store, filters, expected):
    for mode in ("default", "sparse", "hybrid"):
        assert sorted(retrieve_ids(store, "eat tea bread seeds meat fish", mode=mode, k=10, filters=filters)) == expected


@pytest.mark.parametrize(
    "filters, message",
    [
        (MetadataFilters(filters=[F(key="tags", value="x", operator=FilterOperator.CONTAINS)]), "'contains'"),
        (MetadataFilters(filters=[F(key="tags", value=["x"], operator=FilterOperator.ANY)]), "'any'"),
        (MetadataFilters(filters=[F(key="tags", value=["x"], operator=FilterOperator.ALL)]), "'all'"),
        (MetadataFilters(filters=[F(key="topic", value="te", operator=FilterOperator.TEXT_MATCH)]), "'text_match'"),
        (MetadataFilters(filters=[F(key="topic", value=None, operator=FilterOperator.IS_EMPTY)]), "'is_empty'"),
        (MetadataFilters(filters=[F(key="topic", value="tea")], condition=FilterCondition.NOT), "'not'"),
        (MetadataFilters(filters=[F(key="$id", value="tea-1")]), "must not start with"),
    ],
)
def test_filters_quillfen_cannot_express_are_errors(store, filters, message):
    with pytest.raises(ValueError, match=message):
        filters_to_where(filters)
    with pytest.raises(ValueError, match=message):
        store.query(VectorStoreQuery(query_embedding=[1.0] * DIM, similarity_top_k=3, filters=filters))


def test_query_restricts_to_node_ids_and_doc_ids(store):
    vector = WordEmbedding().get_query_embedding("eat")
    by_nodes = store.query(VectorStoreQuery(query_embedding=vector, similarity_top_k=10, node_ids=["tea-1", "dogs-1"]))
    assert sorted(by_nodes.ids) == ["dogs-1", "tea-1"]
    by_docs = store.query(VectorStoreQuery(query_embedding=vector, similarity_top_k=10, doc_ids=["kitchen"]))
    assert sorted(by_docs.ids) == ["bread-1", "tea-1"]
    assert [n.node_id for n in by_docs.nodes] == by_docs.ids
    assert len(by_docs.similarities) == 2


@pytest.mark.parametrize(
    "query, message",
    [
        (VectorStoreQuery(query_str="tea", query_embedding=[1.0] * DIM, mode=VectorStoreQueryMode.MMR), "'mmr'"),
        (VectorStoreQuery(query_str="tea", query_embedding=[1.0] * DIM, mode=VectorStoreQueryMode.HYBRID, alpha=0.5),
         "alpha"),
        (VectorStoreQuery(query_str="tea"), "query_embedding"),
        (VectorStoreQuery(query_embedding=[1.0] * DIM, mode=VectorStoreQueryMode.SPARSE), "query_str"),
    ],
)
def test_queries_quillfen_cannot_run_are_errors(store, query, message):
    with pytest.raises(ValueError, match=message):
        store.query(query)


def test_delete_by_source_document_and_by_node(store):
    index = VectorStoreIndex.from_vector_store(store, embed_model=WordEmbedding())
    index.delete_ref_doc("kitchen")
    assert sorted(retrieve_ids(store, "eat", k=10)) == ["birds-1", "cats-1", "dogs-1"]
    store.delete_nodes(["cats-1"])
    store.delete_nodes(filters=MetadataFilters(filters=[F(key="legs", value=2)]))
    assert retrieve_ids(store, "eat", k=10) == ["dogs-1"]
    with pytest.raises(ValueError, match="node_ids or filters"):
        store.delete_nodes()
    store.clear()
    assert retrieve_ids(store, "eat", k=10) == []


def test_get_nodes_by_id_and_by_filter(store):
    got = store.get_nodes(["tea-1", "missing", "cats-1"])
    assert [n.node_id for n in got] == ["tea-1", "cats-1"]
    assert got[0].get_content() == "green tea is brewed at eighty degrees" and got[0].metadata["topic"] == "tea"
    by_filter = store.get_nodes(filters=MetadataFilters(filters=[F(key="legs", value=4)]))
    assert sorted(n.node_id for n in by_filter) == ["cats-1", "dogs-1"]
    both = store.get_nodes(["cats-1", "tea-1"], filters=MetadataFilters(filters=[F(key="legs", value=4)]))
    assert [n.node_id for n in both] == ["cats-1"]


def test_adding_a_node_again_replaces_it(store):
    node = TextNode(id_="tea-1", text="black tea wants boiling water", metadata={"topic": "tea", "year": 2025},
                    embedding=WordEmbedding().get_text_embedding("black tea wants boiling water"))
    assert store.add([node]) == ["tea-1"]
    (stored,) = store.get_nodes(["tea-1"])
    assert stored.get_content() == "black tea wants boiling water" and stored.metadata["year"] == 2025
    assert retrieve_ids(store, "boiling", mode="sparse") == ["tea-1"]
    assert len(store.client) == len(NODES)


def test_dimension_comes_from_the_first_nodes():
    store = QuillfenVectorStore()
    assert store.client is None
    assert store.query(VectorStoreQuery(query_embedding=[1.0] * 3, similarity_top_k=2)).ids == []
    store.add([TextNode(id_="a", text="a", embedding=[1.0, 0.0, 0.0])])
    assert store.dim == 3 and store.client.dim == 3
    with pytest.raises(ValueError, match="has no embedding"):
        store.add([TextNode(id_="b", text="b")])


def test_reopened_file_keeps_nodes_and_dimension(tmp_path):
    path = tmp_path / "index.db"
    first = QuillfenVectorStore(path)
    build_index(first)
    first.close()
    reopened = QuillfenVectorStore(path)
    assert reopened.dim == DIM
    assert retrieve_ids(reopened, "when is green tea brewed", mode="hybrid", k=1) == ["tea-1"]
    (node,) = reopened.get_nodes(["dogs-1"])
    assert node.ref_doc_id == "pets" and node.metadata["animal"] == "dog"
