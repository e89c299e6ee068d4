"""The LangChain vector store and retriever: LangChain's standard suites, then what they leave out."""

from __future__ import annotations

import asyncio
import time
from typing import List

import pytest

pytest.importorskip("langchain_core", reason="the LangChain adapter needs the langchain extra (Python 3.11+)")
pytest.importorskip("langchain_tests", reason="LangChain's standard suites come with the test extra")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings  # noqa: E402
from langchain_tests.integration_tests import (  # noqa: E402
    RetrieversIntegrationTests,
    VectorStoreIntegrationTests,
)
from pydantic import ValidationError  # noqa: E402

from quillfen.embedders import HashingEmbedder  # noqa: E402
from quillfen.integrations.langchain import QuillfenRetriever, QuillfenVectorStore  # noqa: E402

DAY = 86400

NOTES = {
    "cats": "cats eat fish and sleep all day",
    "dogs": "dogs eat meat and bark at the post",
    "tea": "green tea is brewed at eighty degrees",
    "trains": "the night train to Vienna leaves at ten",
}


class WordEmbeddings(Embeddings):
    """Feature hashing of words: texts sharing words are near each other."""

    def __init__(self, size: int = 64):
        self._hashing = HashingEmbedder(size)

    def embed_documents(self, texts: List[str]) -> List[List[float]]:
        return self._hashing.embed_documents(texts)

    def embed_query(self, text: str) -> List[float]:
        return self._hashing.embed_query(text)


def notes_store(**kwargs) -> QuillfenVectorStore:
    store = QuillfenVectorStore(WordEmbeddings(), **kwargs)
    store.add_texts(list(NOTES.values()), [{"topic": key, "legs": 4 if key in ("cats", "dogs") else 0} for key in NOTES],
                    ids=list(NOTES))
    return store


class TestInMemoryStoreStandard(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self):
        store = QuillfenVectorStore(self.get_embeddings())
        try:
            yield store
        finally:
            store.close()


class TestFileStoreStandard(VectorStoreIntegrationTests):
    """The same suite on a database file, whose dense index is saved beside it after every write."""

    @pytest.fixture()
    def vectorstore(self, tmp_path):
        store = QuillfenVectorStore(self.get_embeddings(), tmp_path / "store.db")
        try:
            yield store
        finally:
            store.close()


class TestHybridRetrieverStandard(RetrieversIntegrationTests):
    @property
    def retriever_constructor(self):
        return QuillfenRetriever

    @property
    def retriever_constructor_params(self):
        return {"vectorstore": notes_store(), "mode": "hybrid"}

    @property
    def retriever_query_example(self):
        return "what do cats eat"


class TestMemoryRetrieverStandard(RetrieversIntegrationTests):
    @property
    def retriever_constructor(self):
        return QuillfenRetriever

    @property
    def retriever_constructor_params(self):
        return {"vectorstore": notes_store(), "mode": "memory", "decay": 0.5, "explain": True}

    @property
    def retriever_query_example(self):
        return "when does the train leave"


def test_metadata_round_trips_with_json_types():
    metadata = {"int": 3, "float": 2.5, "bool": True, "none": None, "list": [1, "two", [3]],
                "nested": {"deep": {"er": "ü"}}, "empty": {}}
    store = QuillfenVectorStore(DeterministicFakeEmbedding(size=8))
    store.add_documents([Document(page_content="with metadata", metadata=metadata, id="m"),
                         Document(page_content="without metadata", id="n")])
    got = {doc.id: doc.metadata for doc in store.get_by_ids(["n", "m"])}
    assert got == {"m": metadata, "n": {}}
    assert {key: type(v) for key, v in got["m"].items()} == {key: type(v) for key, v in metadata.items()}
    assert store.similarity_search("with metadata", k=1)[0].metadata == metadata


def test_get_by_ids_keeps_the_order_asked_for():
    store = notes_store()
    assert [doc.id for doc in store.get_by_ids(["trains", "missing", "cats", "trains"])] == ["trains", "cats"]


def test_add_texts_checks_lengths_and_last_duplicate_wins():
    store = QuillfenVectorStore(DeterministicFakeEmbedding(size=8))
    with pytest.raises(ValueError, match="2 metadatas for 1 texts"):
        store.add_texts(["a"], [{}, {}])
    with pytest.raises(ValueError, match="2 ids for 1 texts"):
        store.add_texts(["a"], ids=["x", "y"])
    assert store.add_texts(["first", "second"], ids=["same", "same"]) == ["same", "same"]
    assert [doc.page_content for doc in store.get_by_ids(["same"])] == ["second"]
    generated = store.add_texts(["no id"])
    assert len(generated) == 1 and generated[0] and generated[0] != "same"
    with pytest.raises(TypeError, match="unexpected keyword arguments: colour"):
        store.add_texts(["a"], colour="red")
    # LangChain's indexing API passes batch_size.
    assert store.add_documents([Document(f"text {i}", id=f"b{i}") for i in range(5)], batch_size=2) == [
        f"b{i}" for i in range(5)]
    assert len(store.get_by_ids([f"b{i}" for i in range(5)])) == 5


@pytest.mark.parametrize(
    "where, expected",
    [
        ({"topic": "tea"}, ["tea"]),
        ({"legs": {"$gt": 0}}, ["cats", "dogs"]),
        ({"$or": [{"topic": "tea"}, {"topic": "trains"}]}, ["tea", "trains"]),
        ({"topic": {"$in": []}}, []),
    ],
)
def test_filter_is_a_where_on_metadata(where, expected):
    store = notes_store()
    found = store.similarity_search("anything at all", k=10, filter=where)
    assert sorted(doc.id for doc in found) == expected
    vector = store.embeddings.embed_query("anything at all")
    assert sorted(doc.id for doc in store.similarity_search_by_vector(vector, k=10, filter=where)) == expected


def test_delete_by_filter_and_everything():
    store = notes_store()
    store.delete(filter={"legs": 4})
    assert sorted(doc.id for doc in store.similarity_search("eat", k=10)) == ["tea", "trains"]
    store.delete(["tea"], filter={"topic": "trains"})  # both must match
    assert sorted(doc.id for doc in store.similarity_search("eat", k=10)) == ["tea", "trains"]
    store.delete()
    assert store.similarity_search("eat", k=10) == []


def test_scores_are_cosine_distances_with_relevance_scores():
    store = notes_store()
    (best, distance), *_ = store.similarity_search_with_score(NOTES["tea"], k=4)
    assert best.id == "tea" and distance == pytest.approx(0.0, abs=1e-5)
    (_, relevance), *_ = store.similarity_search_with_relevance_scores(NOTES["tea"], k=1)
    assert relevance == pytest.approx(1.0, abs=1e-5)


def test_from_texts_and_reopening_a_file(tmp_path):
    path = tmp_path / "notes.db"
    store = QuillfenVectorStore.from_texts(["a red apple", "a yellow banana"], WordEmbeddings(),
                                           [{"colour": "red"}, {"colour": "yellow"}], ids=["apple", "banana"], path=path)
    store.close()
    with QuillfenVectorStore(WordEmbeddings(), path) as reopened:
        assert reopened.similarity_search("banana", k=1) == [
            Document(id="banana", page_content="a yellow banana", metadata={"colour": "yellow"})]
    with pytest.raises(ValueError, match="langchain:DeterministicFakeEmbedding"):
        QuillfenVectorStore(DeterministicFakeEmbedding(size=64), path)


async def test_async_calls_share_the_store_from_executor_threads():
    store = QuillfenVectorStore(WordEmbeddings())
    await asyncio.gather(*(store.aadd_texts([f"note {i} about {word}"], ids=[f"n{i}"])
                           for i, word in enumerate(["tea", "cats", "trains", "rain"] * 4)))
    results = await asyncio.gather(*(store.asimilarity_search("tea", k=3) for _ in range(16)))
    assert all(len(found) == 3 for found in results)
    assert len(await store.aget_by_ids([f"n{i}" for i in range(16)])) == 16
    await store.adelete([f"n{i}" for i in range(8)])
    assert len(await store.aget_by_ids([f"n{i}" for i in range(16)])) == 8


def test_retriever_modes():
    store = notes_store()
    ids = lambda docs: [doc.id for doc in docs]  # noqa: E731
    assert ids(QuillfenRetriever(vectorstore=store, mode="sparse").invoke("tea degrees")) == ["tea"]
    assert ids(QuillfenRetriever(vectorstore=store, mode="dense", k=2).invoke(NOTES["cats"]))[0] == "cats"
    hybrid = QuillfenRetriever(vectorstore=store, k=3).invoke("what do dogs eat")
    assert ids(hybrid)[0] == "dogs" and len(hybrid) == 3
    assert hybrid[0].metadata["topic"] == "dogs"
    assert hybrid[0].metadata["score"] > hybrid[1].metadata["score"]
    assert sorted(ids(QuillfenRetriever(vectorstore=store, where={"legs": 0}).invoke("what do dogs eat"))) == ["tea", "trains"]
    retriever = QuillfenRetriever(vectorstore=store, k=4)
    assert len(retriever.invoke("eat", k=1)) == 1
    assert ids(retriever.invoke("eat", where={"topic": "tea"})) == ["tea"]


def test_memory_retriever_weights_recent_documents_up():
    store = QuillfenVectorStore(WordEmbeddings())
    now = int(time.time())
    store.engine.add_document("old", ["rent is due on the first"], metadata={"kind": "bill"}, created_at=now - 40 * DAY)
    store.engine.add_document("new", ["rent due"], metadata={"kind": "bill"}, created_at=now)
    timeless = QuillfenRetriever(vectorstore=store, mode="memory", decay=0.0).invoke("when is rent due on the first")
    recent = QuillfenRetriever(vectorstore=store, mode="memory", decay=1.0, explain=True).invoke(
        "when is rent due on the first")
    assert [doc.id for doc in timeless] == ["old", "new"]
    assert [doc.id for doc in recent] == ["new", "old"]
    old = recent[1].metadata
    assert old["kind"] == "bill"
    assert old["explanation"]["age_seconds"] == pytest.approx(40 * DAY, rel=1e-3)
    assert old["explanation"]["recency_factor"] == pytest.approx(0.01)
    assert old["score"] == pytest.approx(old["explanation"]["decayed_score"])
    assert old["explanation"]["dense_rank"] == 1 and old["explanation"]["sparse_rank"] == 1


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"mode": "dense", "explain": True}, "explain=True needs mode"),
        ({"mode": "fuzzy"}, "mode"),
        ({"k": 0}, "k"),
        ({"decay": -1.0}, "decay"),
    ],
)
def test_retriever_rejects_bad_settings(arguments, message):
    with pytest.raises(ValidationError, match=message):
        QuillfenRetriever(vectorstore=QuillfenVectorStore(WordEmbeddings()), **arguments)


def test_retriever_rejects_a_bad_k_per_call():
    retriever = QuillfenRetriever(vectorstore=notes_store())
    with pytest.raises(ValueError, match="k must be a positive int"):
        retriever.invoke("tea", k=0)
