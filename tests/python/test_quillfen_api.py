"""The quillfen Engine: opening, ingesting plain Python data, typed results, files."""

from __future__ import annotations

import json
import os
import sqlite3
import struct
from pathlib import Path

import pytest

import quillfen
from quillfen import Engine, Explanation, Hit


def stored_embeddings(path):
    with sqlite3.connect(path) as db:
        return [bytes(row[0]) for row in db.execute("SELECT embedding FROM chunks ORDER BY chunk_id")]


class TestOpening:
    def test_in_memory_by_default(self):
        with Engine(dim=4) as engine:
            assert engine.path == ":memory:" and len(engine) == 0 and engine.embedder is None

    def test_path_like_and_recorded_dimension(self, tmp_path):
        path = tmp_path / "store.db"
        with Engine(path, 8) as engine:
            engine.add_document("a", ["one chunk"], [[1.0] * 8])
        assert json.loads((tmp_path / "store.db.quillfen.json").read_text()) == {"dim": 8, "embedder": None}
        with Engine(path) as reopened:
            assert reopened.dim == 8 and len(reopened) == 1 and reopened.loaded_index_from_sidecar
        with pytest.raises(ValueError, match="created with dimension 8, not 16"):
            Engine(path, 16)
        with pytest.raises(ValueError, match="dim is required"):
            Engine(tmp_path / "new.db")
        with pytest.raises(ValueError, match="holds caller-supplied vectors; it cannot be opened with 'hashing'"):
            Engine(path, embedder="hashing")

    def test_close_releases_the_database(self, tmp_path):
        path = tmp_path / "closing.db"
        with Engine(path, 4, embedder="hashing") as engine:
            engine.add_texts({"x": "closing time"})
        with pytest.raises(RuntimeError, match="closed"):
            len(engine)
        engine.close()
        # The file is released at once: another engine opens it, adopts the sidecar and writes.
        with Engine(path) as again:
            assert again.embedder == "hashing" and again.loaded_index_from_sidecar
            again.add_texts({"y": "another"})
            assert [h.document_id for h in again.search("closing", k=1)] == ["x"]
        os.remove(path)

    def test_unknown_embedder(self):
        with pytest.raises(ValueError, match="unknown embedder"):
            Engine(dim=4, embedder="onnx")


class TestIngestion:
    def test_numpy_and_list_embeddings_store_identical_bytes(self, tmp_path):
        np = pytest.importorskip("numpy")
        rng = np.random.default_rng(3)
        vectors = rng.normal(size=(5, 16))
        texts = [f"chunk {i}" for i in range(5)]
        with Engine(tmp_path / "np.db", 16) as engine:
            engine.add_document("arr", texts, vectors)
            engine.add_document("arr32", texts, vectors.astype(np.float32))
        with Engine(tmp_path / "list.db", 16) as engine:
            engine.add_document("arr", texts, [[float(x) for x in row] for row in vectors])
        from_numpy = stored_embeddings(tmp_path / "np.db")
        from_lists = stored_embeddings(tmp_path / "list.db")
        assert from_numpy[:5] == from_lists == from_numpy[5:]
        assert list(struct.unpack("<16f", from_lists[0])) == pytest.approx(vectors[0].tolist(), rel=1e-6)
        with Engine(dim=16) as engine:
            with pytest.raises(ValueError, match=r"shape \(5, 16\)"):
                engine.add_document("bad", texts, vectors[:, :8])
            assert len(engine) == 0

    def test_batches_are_all_or_nothing(self):
        with Engine(dim=2) as engine:
            engine.add_documents([{"id": "a", "texts": ["first"], "embeddings": [[1.0, 0.0]]}])
            with pytest.raises(RuntimeError, match="failed to insert document 'a'"):
                engine.add_documents(
                    [
                        {"id": "b", "texts": ["second"], "embeddings": [[0.0, 1.0]]},
                        {"id": "a", "texts": ["dup"], "embeddings": [[1.0, 1.0]]},
                    ]
                )
            assert len(engine) == 1
            for bad, error in [
                ({"texts": ["x"]}, ValueError),
                ({"id": "c"}, ValueError),
                ({"id": "c", "texts": "not a list", "embeddings": [[1.0, 0.0]]}, TypeError),
                ({"id": "c", "texts": ["x", "y"], "embeddings": [[1.0, 0.0]]}, ValueError),
                ({"id": "c", "texts": ["x"], "embeddings": [[1.0, 0.0, 0.0]]}, ValueError),
            ]:
                with pytest.raises(error):
                    engine.add_documents([bad])
            assert len(engine) == 1

    def test_metadata_and_dates(self, tmp_path):
        path = tmp_path / "meta.db"
        with Engine(path, 2) as engine:
            engine.add_document("m", ["x"], [[1.0, 0.0]], metadata={"source": "mail", "n": 1}, created_at=1000)
            engine.add_document("s", ["y"], [[0.0, 1.0]], metadata="plain")
        with sqlite3.connect(path) as db:
            assert dict(db.execute("SELECT document_id, metadata FROM documents")) == {
                "m": '{"n": 1, "source": "mail"}',
                "s": "plain",
            }
            assert db.execute("SELECT created_at FROM chunks WHERE document_id = 'm'").fetchone() == (1000,)

    def test_without_embeddings_the_attached_embedder_is_used(self):
        with Engine(dim=32, embedder="hashing") as engine:
            engine.add_document("d", ["alpha beta", "gamma"])
            assert engine.dense(engine.embed("gamma"), k=1)[0].chunk_index == 1
        with Engine(dim=32) as plain:
            with pytest.raises(RuntimeError, match="no embedding model attached"):
                plain.add_document("d", ["alpha"])

    def test_files(self, tmp_path):
        words = " ".join(f"w{i}" for i in range(50))
        (tmp_path / "a.txt").write_text(words)
        (tmp_path / "b.md").write_text("short note")
        (tmp_path / "bin.dat").write_bytes(b"\x00\x01binary")
        with Engine(dim=32, embedder="hashing") as engine:
            counts = engine.add_files([tmp_path / "a.txt", tmp_path / "b.md"], window_tokens=20, overlap_tokens=5)
            assert counts == {str(tmp_path / "a.txt"): 3, str(tmp_path / "b.md"): 1}
            hit = engine.sparse("w49", k=1)[0]
            assert (hit.document_id, hit.chunk_index) == (str(tmp_path / "a.txt"), 2)
            with pytest.raises(quillfen.NotTextError):
                engine.add_files([tmp_path / "bin.dat"])
            assert len(engine) == 4


class TestSearch:
    @pytest.fixture
    def engine(self):
        with Engine(dim=32, embedder="hashing") as engine:
            engine.add_texts(
                {
                    "tea": "green tea brewed at eighty degrees",
                    "coffee": "espresso pulled at nine bar of pressure",
                    "teapot": "a teapot keeps tea warm",
                }
            )
            yield engine

    def test_typed_results_match_the_native_engine(self, engine):
        native = engine.native
        query = engine.embed("tea warm")
        pairs = [
            (engine.dense(query, k=3), native.search_dense(query, 3)),
            (engine.sparse("tea warm", k=3), native.search_sparse("tea warm", 3)),
            (engine.hybrid("tea warm", k=3), native.search_hybrid("tea warm", query, 3)),
            (engine.memory("tea warm", k=3, decay=0.5), native.search_memory("tea warm", query, 3, 0.5)),
            (engine.search("tea warm", k=3, mode="memory", decay=0.0), native.search_text("tea warm", 3)),
        ]
        for hits, results in pairs:
            assert hits and all(isinstance(h, Hit) for h in hits)
            assert [h.to_dict() for h in hits] == [
                {
                    "document_id": r.document_id,
                    "chunk_index": r.chunk_index,
                    "text": r.text,
                    "score": r.score,
                    "metadata": None,
                    "created_at": float(r.created_at_unix_seconds),
                }
                for r in results
            ]
        explained = engine.explain("tea", k=3)
        native_explained = native.search_explained("tea", engine.embed("tea"), 3)
        assert all(isinstance(x, Explanation) for x in explained)
        assert [(x.document_id, x.sparse_rank, x.fused_score) for x in explained] == [
            (x.document_id, x.sparse_rank, x.fused_score) for x in native_explained
        ]
        decayed = engine.explain("tea", k=3, decay=1.0)
        assert all(x.recency_factor == pytest.approx(1.0, abs=1e-3) for x in decayed)

    @pytest.mark.parametrize("decay", [float("nan"), float("inf"), -float("inf"), -1, -1e-300, 1e39, "0.5", True, None])
    def test_memory_searches_refuse_a_decay_that_is_not_a_finite_number_of_zero_or_more(self, engine, decay):
        searches = [lambda: engine.memory("tea", k=1, decay=decay),
                    lambda: engine.search("tea", k=1, mode="memory", decay=decay)]
        if decay is not None:  # explain(decay=None) is the hybrid explanation
            searches.append(lambda: engine.explain("tea", k=1, decay=decay))
        for search in searches:
            with pytest.raises(ValueError, match="decay must be"):
                search()
        assert engine.memory("tea", k=1, decay=0) and engine.explain("tea", k=1, decay=1e6)

    def test_results_are_frozen_and_modes_checked(self, engine):
        hit = engine.search("tea", k=1)[0]
        with pytest.raises(AttributeError):
            hit.score = 1.0  # type: ignore[misc]
        with pytest.raises(ValueError, match="unknown search mode"):
            engine.search("tea", mode="fuzzy")
        assert {h.document_id for h in engine.search("tea", k=3, mode="dense")} == {"tea", "coffee", "teapot"}

    def test_numpy_query_vectors(self, engine):
        np = pytest.importorskip("numpy")
        query = np.asarray(engine.embed("espresso"), dtype=np.float32)
        assert engine.dense(query, k=1)[0].document_id == "coffee"
        assert engine.hybrid("espresso", query, k=1)[0].document_id == "coffee"
