"""Engine.delete, Engine.upsert_documents and Engine.get, hits with metadata, and
searches running while documents are replaced."""

from __future__ import annotations

import random
import threading

import pytest

import quillfen
from quillfen import Document, Engine

DIM = 8


def vec(seed: int) -> list:
    rng = random.Random(seed)
    return [rng.gauss(0.0, 1.0) for _ in range(DIM)]


def doc(doc_id: str, n: int, seed: int, metadata=None, created_at=None) -> dict:
    return {
        "id": doc_id,
        "texts": [f"shared {doc_id}w{i}" for i in range(n)],
        "embeddings": [vec(seed + i) for i in range(n)],
        "metadata": metadata,
        "created_at": created_at,
    }


def found_anywhere(engine: Engine, seeds) -> set:
    ids = set()
    for seed in seeds:
        q = vec(seed)
        for hits in (
            engine.dense(q, k=100),
            engine.hybrid("shared", q, k=100),
            engine.memory("shared", q, k=100),
            engine.explain("shared", q, k=100),
            engine.explain("shared", q, k=100, decay=0.3),
        ):
            ids.update(h.document_id for h in hits)
    ids.update(h.document_id for h in engine.sparse("shared", k=500))
    return ids


def test_deleted_documents_are_gone_from_every_mode_and_the_reopen_adopts_the_sidecar(tmp_path):
    path = tmp_path / "db.sqlite"
    seeds = [100 * i for i in range(10)]
    with Engine(path, dim=DIM) as engine:
        engine.add_documents([doc(f"d{i}", 3, 100 * i) for i in range(10)])
        assert engine.delete(["d2", "d7", "d7", "never"]) == 2
        assert engine.delete(["d2"]) == 0
        assert len(engine) == 24
        assert found_anywhere(engine, seeds) == {f"d{i}" for i in range(10)} - {"d2", "d7"}
    with Engine(path) as reopened:
        assert reopened.loaded_index_from_sidecar
        assert len(reopened) == 24
        assert found_anywhere(reopened, seeds) == {f"d{i}" for i in range(10)} - {"d2", "d7"}
        assert reopened.dense(vec(300), k=1)[0].document_id == "d3"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.delete(), "needs ids or where"),
        (lambda e: e.delete("d1"), "not a single string"),
        (lambda e: e.get("d1"), "not a single string"),
        (lambda e: e.delete(where={"$bogus": 1}), "unknown operator"),
        (lambda e: e.delete(where={}), "use clear"),
    ],
)
def test_bad_delete_and_get_arguments_name_the_problem(call, message):
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc("d1", 1, 1)])
        with pytest.raises(ValueError, match=message):
            call(engine)
        assert len(engine) == 1


@pytest.mark.parametrize(
    "batch",
    [
        pytest.param([doc("a", 1, 50), {**doc("c", 1, 60), "embeddings": [[1.0] * (DIM - 1)]}], id="short-vector"),
        pytest.param([doc("a", 1, 50), {**doc("b", 1, 60), "embeddings": [[float("nan")] * DIM]}], id="nan"),
        pytest.param([doc("c", 1, 50), doc("c", 2, 60)], id="same-id-twice"),
    ],
)
def test_a_failed_upsert_changes_nothing(tmp_path, batch):
    path = tmp_path / "db.sqlite"
    with Engine(path, dim=DIM) as engine:
        engine.add_documents([doc("a", 2, 1, {"v": 1}), doc("b", 2, 11)])
        sidecar = (tmp_path / "db.sqlite.usearch").read_bytes()
        before = engine.get(["a", "b"])
        dense_before = [(h.document_id, h.chunk_index) for h in engine.dense(vec(1), k=10)]
        with pytest.raises((ValueError, RuntimeError)):  # bad vectors; a duplicate id breaks the primary key
            engine.upsert_documents(batch)
        assert engine.get(["a", "b", "c"]) == before
        assert [(h.document_id, h.chunk_index) for h in engine.dense(vec(1), k=10)] == dense_before
        assert (tmp_path / "db.sqlite.usearch").read_bytes() == sidecar


def test_upsert_replaces_whole_documents_and_get_reads_them_back():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc("a", 3, 1, {"v": 1}, created_at=1000), doc("b", 2, 11, "plain text")])
        engine.upsert_documents([doc("a", 1, 70, {"v": 2}, created_at=2000), doc("n", 1, 80)])
        got = engine.get(["n", "missing", "a", "b"])
        assert [d.id for d in got] == ["n", "a", "b"]
        a = got[1]
        assert isinstance(a, Document) and isinstance(a, quillfen.Document)
        assert a == Document("a", {"v": 2}, ["shared aw0"], [2000.0], [(0, 0)])
        assert got[2].metadata == "plain text"
        assert got[0].metadata is None
        assert len(engine) == 4
        assert not engine.sparse("aw2")
        hit = engine.dense(vec(70), k=1)[0]
        assert (hit.document_id, hit.metadata, hit.created_at) == ("a", {"v": 2}, 2000.0)


def test_get_by_ids_by_filter_or_everything_and_clear():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc(name, 1, i, {"i": i}) for i, name in enumerate(["c", "a", "d", "b"])])
        assert [d.id for d in engine.get()] == ["a", "b", "c", "d"]
        assert [d.id for d in engine.get(where={"i": {"$gte": 2}})] == ["b", "d"]
        assert [d.id for d in engine.get(["d", "x", "a", "c", "d"], where={"i": {"$lte": 2}})] == ["d", "a", "c"]
        assert [d.id for d in engine.get(["b", "a"])] == ["b", "a"]
        assert engine.clear() == 4
        assert len(engine) == 0 and engine.get() == []
        assert engine.clear() == 0


def test_hits_carry_metadata_and_creation_time_in_every_mode():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc("a", 1, 1, {"who": "ana"}, created_at=1234)])
        q = vec(1)
        for hits in (
            engine.dense(q),
            engine.sparse("shared"),
            engine.hybrid("shared", q),
            engine.memory("shared", q),
            engine.explain("shared", q),
            engine.explain("shared", q, decay=0.1),
        ):
            assert (hits[0].metadata, hits[0].created_at) == ({"who": "ana"}, 1234.0)
        assert engine.explain("shared", q)[0].created_at_unix_seconds == 0


def test_read_only_engines_refuse_edits(tmp_path):
    path = tmp_path / "db.sqlite"
    with Engine(path, dim=DIM) as engine:
        engine.add_documents([doc("a", 1, 1)])
    with Engine(path, read_only=True) as engine:
        for call in (lambda: engine.delete(["a"]), lambda: engine.upsert_documents([doc("a", 1, 2)])):
            with pytest.raises(RuntimeError, match="read-only"):
                call()
        assert [d.id for d in engine.get(["a"])] == ["a"]


def test_concurrent_searches_see_each_document_wholly_before_or_after_an_upsert(tmp_path):
    versions = {
        "old": doc("x", 3, 1, {"version": "old"}),
        "new": {**doc("x", 2, 9, {"version": "new"}), "texts": ["shared fresh0", "shared fresh1"]},
    }
    with Engine(tmp_path / "db.sqlite", dim=DIM) as engine:
        engine.add_documents([versions["old"], doc("y", 2, 40)])
        stop = threading.Event()
        seen = []
        errors = []

        def search():
            try:
                while not stop.is_set():
                    hits = [h for h in engine.hybrid("shared", vec(1), k=20) if h.document_id == "x"]
                    seen.append(frozenset((h.metadata["version"], h.text) for h in hits))
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=search) for _ in range(3)]
        for t in threads:
            t.start()
        for i in range(30):
            engine.upsert_documents([versions["new" if i % 2 == 0 else "old"]])
        stop.set()
        for t in threads:
            t.join()
        assert not errors
        wholes = {
            frozenset(("old", t) for t in versions["old"]["texts"]),
            frozenset(("new", t) for t in versions["new"]["texts"]),
        }
        assert seen and set(seen) <= wholes
