"""Embedding models: the loader's checks, the hashing embedder, text ingestion and text search."""

from __future__ import annotations

import math
import sqlite3

import pytest

import _quillfen_ext as ext
from support import MOCK_HEADER, NO_MODEL, make_text_document


def engine_with_model(mock_model, dim, path=":memory:"):
    engine = ext.NativeEngine(path, dim)
    engine.load_embedding_model(mock_model(dim))
    return engine


class TestNoModel:
    def test_every_embedding_operation_needs_a_model(self):
        engine = ext.NativeEngine(":memory:", 8)
        assert engine.has_embedding_model() is False
        calls = [
            lambda: engine.embedding_dim(),
            lambda: engine.embed("text"),
            lambda: engine.add_text([]),
            lambda: engine.add_text([make_text_document("d", "text")]),
            lambda: engine.search_text("text", 3),
            lambda: engine.search_text("text", 3, 1.0),
        ]
        for call in calls:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == NO_MODEL
        assert engine.chunk_count() == 0


class TestLoader:
    @pytest.mark.parametrize(
        ("content", "message"),
        [
            ("", "unrecognized embedding-model format in '{p}' (first line: ''). Expected a '.onnx' model or the mock-model header."),
            ("retrieval_engine_mock_embedding_model v1\ndim=8\n",
             "unrecognized embedding-model format in '{p}' (first line: 'retrieval_engine_mock_embedding_model v1'). "
             "Expected a '.onnx' model or the mock-model header."),
            (f"{MOCK_HEADER}\n", "malformed mock model file '{p}': expected a 'dim=<n>' line, got ''"),
            (f"{MOCK_HEADER}\ndimension=8\n", "malformed mock model file '{p}': expected a 'dim=<n>' line, got 'dimension=8'"),
            (f"{MOCK_HEADER}\ndim=abc\n", "malformed mock model file '{p}': dim value 'abc' is not a positive integer"),
            (f"{MOCK_HEADER}\ndim=0\n", "malformed mock model file '{p}': dim value '0' is not a positive integer"),
            (f"{MOCK_HEADER}\ndim=-4\n", "malformed mock model file '{p}': dim value '-4' is not a positive integer"),
            (f"{MOCK_HEADER}\ndim=8x\n", "malformed mock model file '{p}': dim value '8x' is not a positive integer"),
            (f"{MOCK_HEADER}\ndim=\n", "malformed mock model file '{p}': dim value '' is not a positive integer"),
            (f"{MOCK_HEADER}\ndim=99999999999999999999\n",
             "malformed mock model file '{p}': dim value '99999999999999999999' is not a positive integer"),
        ],
    )
    def test_malformed_files(self, write_model, content, message):
        path = write_model(content)
        engine = ext.NativeEngine(":memory:", 8)
        with pytest.raises(RuntimeError) as info:
            engine.load_embedding_model(path)
        assert str(info.value) == "load_embedding_model: " + message.format(p=path)
        assert engine.has_embedding_model() is False

    def test_missing_and_onnx_files(self, tmp_path, write_model):
        engine = ext.NativeEngine(":memory:", 8)
        for name in ["missing.model", "x.onnx"]:
            path = str(tmp_path / name)
            with pytest.raises(RuntimeError) as info:
                engine.load_embedding_model(path)
            assert str(info.value) == (
                f"load_embedding_model: cannot open model file '{path}' (no such file or not readable)"
            )
        onnx = write_model(f"{MOCK_HEADER}\ndim=8\n", name="x.onnx")
        with pytest.raises(RuntimeError) as info:
            engine.load_embedding_model(onnx)
        assert str(info.value) == (
            f"load_embedding_model: '{onnx}' is an ONNX model, but this build has no ONNX Runtime backend "
            "(configure with -DRETRIEVAL_ENGINE_WITH_ONNX=ON)"
        )
        # Only the lower-case suffix marks an ONNX model.
        engine.load_embedding_model(write_model(f"{MOCK_HEADER}\ndim=8\n", name="x.ONNX"))
        assert engine.embedding_dim() == 8

    @pytest.mark.parametrize(
        ("content", "dim"),
        [
            (f"  {MOCK_HEADER}  \r\n\tdim=8 \r\n", 8),
            (f"{MOCK_HEADER}\ndim=+8\nthird line is ignored\n\0\0", 8),
            (f"{MOCK_HEADER}\ndim= 16", 16),
            (f"{MOCK_HEADER}\ndim=007\n", 7),
        ],
    )
    def test_accepted_files(self, write_model, content, dim):
        engine = ext.NativeEngine(":memory:", dim)
        engine.load_embedding_model(write_model(content))
        assert engine.has_embedding_model() and engine.embedding_dim() == dim
        assert len(engine.embed("some words")) == dim

    def test_wrong_dimension_keeps_the_previous_model(self, mock_model):
        engine = ext.NativeEngine(":memory:", 16)
        with pytest.raises(ValueError) as info:
            engine.load_embedding_model(mock_model(8))
        assert str(info.value) == (
            f"load_embedding_model: model '{mock_model(8)}' produces 8-dimensional vectors, "
            "but the engine was constructed for 16 dimensions"
        )
        assert engine.has_embedding_model() is False
        engine.load_embedding_model(mock_model(16))
        with pytest.raises(ValueError):
            engine.load_embedding_model(mock_model(8))
        assert engine.has_embedding_model() and engine.embedding_dim() == 16


class TestHashingEmbedder:
    @pytest.mark.parametrize(
        ("text", "dim", "expected"),
        [
            ("abc", 8, {5: 1.0}),
            ("abc", 16, {13: 1.0}),
            ("ABC", 8, {5: 1.0}),
            ("abc!!", 8, {5: 1.0}),
            ("hello world", 8, {1: 1.0}),
            ("hello world", 16, {1: 0.70710677, 9: 0.70710677}),
            ("hello hello", 16, {1: 1.0}),
            ("", 8, {}),
            ("... !!! ---", 8, {}),
            ("anything at all", 1, {0: 1.0}),
            ("", 1, {}),
        ],
    )
    def test_worked_values(self, mock_model, text, dim, expected):
        vector = engine_with_model(mock_model, dim).embed(text)
        assert len(vector) == dim
        assert {i: v for i, v in enumerate(vector) if v != 0.0} == pytest.approx(expected, rel=1e-7)

    def test_unit_length_and_non_ascii_splitting(self, mock_model):
        engine = engine_with_model(mock_model, 64)
        vector = engine.embed("The quick brown fox, the QUICK dog; 42 times!")
        assert math.fsum(v * v for v in vector) == pytest.approx(1.0, rel=1e-6)
        assert engine.embed("caf\u00e9 au lait") == engine.embed("caf au lait")
        assert engine.embed("na\u00efve") == engine.embed("na ve")


class TestTextIngestion:
    def test_each_text_is_one_chunk_stored_whole(self, mock_model, tmp_path):
        path = str(tmp_path / "texts.db")
        engine = engine_with_model(mock_model, 8, path)
        texts = {"two": "hello  world", "none": "  \t\n", "long": " ".join(["word"] * 5000)}
        engine.add_text([make_text_document(k, v, metadata=f"m-{k}", created_at=-7 if k == "two" else 0)
                         for k, v in texts.items()])
        assert engine.chunk_count() == 3
        with sqlite3.connect(path) as db:
            rows = {
                r[0]: r[1:]
                for r in db.execute(
                    "SELECT document_id, chunk_index, text, start_token, end_token, embedding, created_at FROM chunks"
                )
            }
            metadata = dict(db.execute("SELECT document_id, metadata FROM documents"))
        assert metadata == {k: f"m-{k}" for k in texts}
        assert rows["two"][:4] == (0, "hello  world", 0, 2) and rows["two"][5] == -7
        assert rows["none"][:4] == (0, "  \t\n", 0, 0)
        assert rows["long"][3] == 5000 and rows["long"][1] == texts["long"]
        import struct
        assert list(struct.unpack("<8f", rows["two"][4])) == engine.embed("hello  world")
        assert list(struct.unpack("<8f", rows["none"][4])) == [0.0] * 8

    def test_search_text_is_hybrid_search_with_the_embedded_query(self, mock_model):
        engine = engine_with_model(mock_model, 32)
        engine.add_text([make_text_document(f"d{i}", text) for i, text in enumerate(
            ["sqlite stores the chunks", "the graph answers vector queries", "bm25 ranks words",
             "fusion merges both rankings", "chunks of text with words"])])
        for query in ["chunks words", "vector graph", "nothing here matches", ""]:
            expected = [(r.document_id, r.score) for r in engine.search_hybrid(query, engine.embed(query), 4)]
            assert [(r.document_id, r.score) for r in engine.search_text(query, 4)] == expected
            assert [(r.document_id, r.score) for r in engine.search_text(query, 4, 0.0)] == expected

    def test_failed_add_text_stores_nothing(self, mock_model):
        engine = engine_with_model(mock_model, 8)
        engine.add_text([make_text_document("a", "first")])
        with pytest.raises(RuntimeError):
            engine.add_text([make_text_document("b", "second"), make_text_document("a", "again")])
        assert engine.chunk_count() == 1
        assert [r.document_id for r in engine.search_sparse("second", 5)] == []
