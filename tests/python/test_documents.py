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


def test_ids_that_share_a_prefix_up_to_a_nul_are_different_documents(tmp_path):
    with Engine(tmp_path / "db.sqlite", dim=DIM) as engine:
        engine.add_documents([doc("a", 1, 1), doc("b", 2, 10), doc("c", 1, 20)])
        assert engine.delete(["b\x00nope"]) == 0
        assert engine.get(["b"])[0].texts == ["shared bw0", "shared bw1"]
        assert engine.get(["a\x00zzz"]) == []
        assert engine.delete(where={"$id": "a\x00zzz"}) == 0

        engine.upsert_documents([doc("c\x00x", 1, 30)])
        assert engine.get(["c"])[0].texts == ["shared cw0"]
        assert [d.id for d in engine.get(["c\x00x", "a\x00zzz", "c"])] == ["c\x00x", "c"]
        assert [d.id for d in engine.get(where={"$id": {"$in": ["c\x00x", "b\x00"]}})] == ["c\x00x"]
        for mode in ("dense", "sparse", "hybrid", "memory"):
            for ids, expected in ((["a\x00zzz"], set()), (["c\x00x", "b\x00nope"], {"c\x00x"})):
                hits = engine.search("shared", vec(1), k=10, mode=mode, ids=ids)
                assert {h.document_id for h in hits} == expected, (mode, ids)
        assert engine.delete(where={"$id": "c\x00x"}) == 1
        assert found_anywhere(engine, [1, 10, 20, 30]) == {"a", "b", "c"}
        assert engine.delete(["c\x00x", "c"]) == 1
        assert [d.id for d in engine.get()] == ["a", "b"]


def test_metadata_texts_holding_nul_equal_only_themselves():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc("nul", 1, 1, {"k": "x\x00y"}), doc("x", 1, 2, {"k": "x"})])
        assert engine.get(["nul"])[0].metadata == {"k": "x\x00y"}
        for where, expected in (
            ({"k": "x"}, {"x"}),
            ({"k": {"$ne": "x"}}, {"nul"}),
            ({"k": {"$in": ["x", "y"]}}, {"x"}),
            ({"k": {"$gt": "x"}}, {"nul"}),
            ({"k": {"$lte": "x"}}, {"x"}),
        ):
            assert {h.document_id for h in engine.sparse("shared", where=where)} == expected, where
            assert {h.document_id for h in engine.dense(vec(1), where=where)} == expected, where
        with pytest.raises(ValueError, match="NUL character"):
            engine.sparse("shared", where={"k": "x\x00y"})


def test_a_document_of_no_texts_keeps_its_metadata_and_is_found_by_no_search():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents([doc("a", 1, 1), {"id": "empty", "texts": [], "metadata": {"kind": "note"}}])
        assert engine.get(["empty"]) == [Document("empty", {"kind": "note"}, [], [], [])]
        assert found_anywhere(engine, [1]) == {"a"}
        assert [d.id for d in engine.get(where={"kind": "note"})] == ["empty"]
        assert engine.delete(["empty"]) == 1


@pytest.mark.parametrize("created_at", [10**12, -(10**12), 253_402_300_800, -62_135_596_801, 10**30])
def test_creation_times_outside_the_years_1_to_9999_are_refused_before_anything_is_stored(created_at):
    with Engine(":memory:", dim=DIM, embedder="hashing") as engine:
        for write in (
            lambda: engine.add_document("x", ["text"], created_at=created_at),
            lambda: engine.upsert_documents([doc("x", 1, 1, created_at=created_at)]),
            lambda: engine.add_texts({"x": "text"}, created_at=created_at),
        ):
            with pytest.raises(ValueError, match="outside years 1 to 9999") as raised:
                write()
            assert len(str(raised.value)) < 200
        assert len(engine) == 0
        for edge in quillfen.engine.CREATED_AT_RANGE:
            engine.add_document(f"at {edge}", ["text"], created_at=edge)
        assert sorted(d.created_at[0] for d in engine.get()) == [float(t) for t in quillfen.engine.CREATED_AT_RANGE]
