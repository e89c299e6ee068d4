"""NativeEngine: construction, ingestion, every search, and the error contract."""

from __future__ import annotations

import math
import os
import sqlite3
import time

import pytest

import _quillfen_ext as ext
from support import NO_MODEL, make_document, make_text_document, unit


def ids(results):
    return [(r.document_id, r.chunk_index) for r in results]


def triples(results):
    return [(r.document_id, r.chunk_index, r.score) for r in results]


class TestConstruction:
    def test_dim_zero_and_negative(self, tmp_path):
        path = tmp_path / "never.db"
        with pytest.raises(ValueError) as info:
            ext.NativeEngine(str(path), 0)
        assert str(info.value) == "RetrievalEngine: dim must be greater than zero"
        assert not path.exists()
        with pytest.raises(TypeError):
            ext.NativeEngine(":memory:", -1)
        with pytest.raises(TypeError):
            ext.NativeEngine(db_path=":memory:")

    @pytest.mark.parametrize("path", [":memory:", ""])
    def test_in_memory_databases_keep_no_sidecar(self, path, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        engine = ext.NativeEngine(path, 4)
        engine.add_documents([make_document("d", [("text", unit(4, 0))])])
        assert engine.chunk_count() == 1
        assert engine.loaded_index_from_sidecar() is False
        assert os.listdir(tmp_path) == []
        # Each in-memory engine is private.
        assert ext.NativeEngine(path, 4).chunk_count() == 0

    def test_unopenable_database(self, tmp_path):
        missing = tmp_path / "no" / "such" / "dir.db"
        with pytest.raises(RuntimeError) as info:
            ext.NativeEngine(str(missing), 4)
        assert str(info.value).startswith(f"SqliteConnection: failed to open database at '{missing}': ")
        not_db = tmp_path / "not.db"
        not_db.write_bytes(b"this is not a database file" * 100)
        with pytest.raises(RuntimeError) as info:
            ext.NativeEngine(str(not_db), 4)
        assert "file is not a database" in str(info.value)

    def test_keyword_construction(self):
        engine = ext.NativeEngine(db_path=":memory:", dim=3)
        assert engine.chunk_count() == 0


class TestFileDatabase:
    def test_reopen_adopts_sidecar_and_answers_the_same(self, tmp_path):
        path = str(tmp_path / "store.db")
        engine = ext.NativeEngine(path, 4)
        assert engine.loaded_index_from_sidecar() is False
        assert os.path.exists(path + ".usearch")
        engine.add_documents(
            [make_document(f"d{i}", [(f"word{i} shared", [float(i), 1.0, -float(i % 3), 0.5])]) for i in range(30)]
        )
        queries = [([1.0, 0.0, 0.0, 0.0], "shared word7"), ([0.0, 1.0, 1.0, 0.0], "word3")]
        before = [
            (triples(engine.search_dense(q, 5)), triples(engine.search_hybrid(t, q, 5))) for q, t in queries
        ]
        del engine

        reopened = ext.NativeEngine(path, 4)
        assert reopened.loaded_index_from_sidecar() is True
        assert reopened.chunk_count() == 30
        after = [
            (triples(reopened.search_dense(q, 5)), triples(reopened.search_hybrid(t, q, 5))) for q, t in queries
        ]
        assert after == before

    def test_other_dimension_sidecar_is_rebuilt_and_stored_rows_checked(self, tmp_path):
        path = str(tmp_path / "store.db")
        engine = ext.NativeEngine(path, 4)
        engine.add_documents([make_document("d", [("text", unit(4, 1))])])
        del engine
        with pytest.raises(RuntimeError) as info:
            ext.NativeEngine(path, 6)
        assert "a stored chunk embedding's size does not match" in str(info.value)
        assert ext.NativeEngine(path, 4).chunk_count() == 1

    def test_damaged_sidecar_is_rebuilt(self, tmp_path):
        path = str(tmp_path / "store.db")
        engine = ext.NativeEngine(path, 4)
        engine.add_documents([make_document("d", [("text", unit(4, 1)), ("more", unit(4, 2))])])
        expected = triples(engine.search_dense(unit(4, 1), 2))
        del engine
        with open(path + ".usearch", "r+b") as f:
            f.truncate(100)
        reopened = ext.NativeEngine(path, 4)
        assert reopened.loaded_index_from_sidecar() is False
        assert triples(reopened.search_dense(unit(4, 1), 2)) == expected
        del reopened
        assert ext.NativeEngine(path, 4).loaded_index_from_sidecar() is True

    def test_stored_rows(self, tmp_path):
        path = str(tmp_path / "store.db")
        engine = ext.NativeEngine(path, 2)
        before = int(time.time())
        engine.add_documents(
            [
                make_document("a\0b", [("x\0y", [1.0, 2.0]), ("second", [3.0, 4.0], -5)], metadata="m\0eta"),
                make_document("empty", []),
            ]
        )
        after = int(time.time())
        with sqlite3.connect(path) as db:
            docs = dict(db.execute("SELECT document_id, metadata FROM documents"))
            rows = db.execute(
                "SELECT document_id, chunk_index, text, created_at, last_accessed_at, length(embedding) "
                "FROM chunks ORDER BY chunk_id"
            ).fetchall()
        assert docs == {"a\0b": "m\0eta", "empty": ""}
        assert rows[0][:3] == ("a\0b", 0, "x\0y") and rows[0][5] == 8
        assert before <= rows[0][3] == rows[0][4] <= after
        assert rows[1][1:5] == (1, "second", -5, -5)
        assert [r.text for r in engine.search_sparse("y", 5)] == ["x\0y"]


class TestSearches:
    def test_every_method_by_position_and_keyword(self, corpus_engine, mock_model):
        e = corpus_engine
        q = [1.0, 0.0, 0.0, 0.0]
        pairs = [
            (e.search_dense(q, 2), e.search_dense(query=q, k=2)),
            (e.search_sparse("dog", 3), e.search_sparse(query_text="dog", k=3)),
            (e.search_hybrid("quick", q, 3), e.search_hybrid(query_text="quick", query_vec=q, k=3)),
            (e.search_memory("quick", q, 3, 0.5), e.search_memory(query_text="quick", query_vec=q, k=3, decay_lambda=0.5)),
        ]
        for positional, keyword in pairs:
            assert positional and triples(positional) == triples(keyword)
        explained = [
            (e.search_explained("dog", q, 3), e.search_explained(query_text="dog", query_vec=q, k=3)),
            (
                e.search_memory_explained("dog", q, 3, 1.0),
                e.search_memory_explained(query_text="dog", query_vec=q, k=3, decay_lambda=1.0),
            ),
        ]
        for positional, keyword in explained:
            assert [(x.document_id, x.final_rank) for x in positional] == [
                (x.document_id, x.final_rank) for x in keyword
            ]
        e.load_embedding_model(model_path=mock_model(4))
        assert e.has_embedding_model() and e.embedding_dim() == 4
        assert e.embed(text="fox") == e.embed("fox")
        e.add_text(documents=[make_text_document("t1", "fox news")])
        e.add_documents(documents=[make_document("k", [("kw", unit(4, 3))])])
        assert e.chunk_count() == 6
        assert triples(e.search_text("fox", 3)) == triples(e.search_text(query_text="fox", k=3, decay_lambda=0.0))
        with pytest.raises(TypeError):
            e.search_memory("dog", q, 3)
        with pytest.raises(TypeError):
            e.search_memory_explained("dog", q, 3)

    def test_score_meanings_and_orders(self, corpus_engine):
        dense = corpus_engine.search_dense([1.0, 0.0, 0.0, 0.0], 4)
        assert ids(dense)[0] == ("alpha", 0) and dense[0].score == pytest.approx(0.0, abs=1e-6)
        assert [r.score for r in dense] == sorted(r.score for r in dense)
        sparse = corpus_engine.search_sparse("dog quick", 4)
        assert sparse and all(r.score < 0 for r in sparse)
        assert [r.score for r in sparse] == sorted(r.score for r in sparse)
        hybrid = corpus_engine.search_hybrid("lazy", [0.0, 0.0, 1.0, 0.0], 4)
        assert ids(hybrid)[0] == ("beta", 0)
        assert hybrid[0].score == pytest.approx(2 / 61, rel=1e-6)
        assert [r.score for r in hybrid] == sorted((r.score for r in hybrid), reverse=True)

    def test_hybrid_without_text_matches_is_the_dense_list(self, corpus_engine):
        q = [0.3, 0.9, 0.1, 0.0]
        dense = corpus_engine.search_dense(q, 4)
        for text in ["nothing matches this", "   ", ""]:
            hybrid = corpus_engine.search_hybrid(text, q, 4)
            assert ids(hybrid) == ids(dense)
            assert [r.score for r in hybrid] == [pytest.approx(1 / (61 + i), rel=1e-6) for i in range(4)]

    @pytest.mark.parametrize("k", [0, 1, 4, 100, 2**40, 2**64 - 1])
    def test_k_bounds(self, corpus_engine, k):
        q = [0.0, 0.0, 0.0, 1.0]
        expected = min(k, 4)
        assert len(corpus_engine.search_dense(q, k)) == expected
        assert len(corpus_engine.search_hybrid("dog", q, k)) == expected
        assert len(corpus_engine.search_memory("dog", q, k, 1.0)) == expected
        assert len(corpus_engine.search_sparse("dog", k)) == min(k, 2)
        assert len({r.document_id + str(r.chunk_index) for r in corpus_engine.search_dense(q, k)}) == expected

    def test_explanations(self, corpus_engine):
        explained = corpus_engine.search_explained("lazy", [0.0, 0.0, 1.0, 0.0], 4)
        assert [x.final_rank for x in explained] == [1, 2, 3, 4]
        top = explained[0]
        assert (top.document_id, top.dense_present, top.dense_rank, top.sparse_present, top.sparse_rank) == (
            "beta", True, 1, True, 1,
        )
        assert top.dense_distance == pytest.approx(0.0, abs=1e-6) and top.sparse_bm25_score < 0
        for x in explained:
            assert (x.created_at_unix_seconds, x.age_seconds, x.recency_factor, x.decayed_score) == (0, 0.0, 1.0, 0.0)
            if not x.sparse_present:
                assert (x.sparse_bm25_score, x.sparse_rank) == (0.0, 0)
        assert any(not x.sparse_present for x in explained)

    def test_memory_search_weights_by_age(self):
        engine = ext.NativeEngine(":memory:", 2)
        now = int(time.time())
        engine.add_documents(
            [
                make_document("old", [("note about tea", [1.0, 0.0], now - 30 * 86400)]),
                make_document("recent", [("note about coffee", [0.9, 0.1], now - 3600)]),
                make_document("future", [("note from tomorrow", [0.0, 1.0], now + 86400)]),
            ]
        )
        q = [1.0, 0.0]
        hybrid = engine.search_hybrid("note", q, 3)
        assert triples(engine.search_memory("note", q, 3, 0.0)) == triples(hybrid)
        decayed = engine.search_memory_explained("note", q, 3, 1.0)
        by_id = {x.document_id: x for x in decayed}
        assert by_id["old"].recency_factor == 0.01
        assert by_id["future"].recency_factor == 1.0 and by_id["future"].age_seconds < 0
        assert by_id["recent"].recency_factor == pytest.approx(math.exp(-1 / 24), rel=1e-3)
        assert [x.final_rank for x in decayed] == [1, 2, 3]
        assert ids(hybrid)[0] == ("old", 0) and decayed[-1].document_id == "old"
        for x in decayed:
            assert x.decayed_score == pytest.approx(x.fused_score * x.recency_factor, rel=1e-6)

    def test_vectors_accept_any_sequence_but_not_strings(self, corpus_engine):
        assert ids(corpus_engine.search_dense((1, 0, 0, 0), 1)) == [("alpha", 0)]
        for bad in ["abcd", b"abcd", [1.0, "x", 0.0, 0.0], None]:
            with pytest.raises(TypeError):
                corpus_engine.search_dense(bad, 1)
        with pytest.raises(TypeError):
            corpus_engine.search_sparse("dog", -1)
        with pytest.raises(TypeError):
            corpus_engine.add_documents([None])


class TestInputsAndResults:
    def test_records_passed_in_are_copied(self):
        engine = ext.NativeEngine(":memory:", 2)
        doc = make_document("d", [("original text", [1.0, 0.0])])
        engine.add_documents([doc])
        doc.chunks[0].text = "changed"
        doc.document_id = "other"
        assert [(r.document_id, r.text) for r in engine.search_dense([1.0, 0.0], 1)] == [("d", "original text")]
        assert doc.chunks[0].text == "changed"

    def test_results_are_read_only(self, corpus_engine):
        result = corpus_engine.search_dense([1.0, 0.0, 0.0, 0.0], 1)[0]
        explanation = corpus_engine.search_explained("fox", [1.0, 0.0, 0.0, 0.0], 1)[0]
        for obj, field in [(result, "score"), (result, "text"), (explanation, "fused_score")]:
            with pytest.raises(AttributeError):
                setattr(obj, field, 1)

    def test_bad_input_loses_nothing(self, corpus_engine, write_model):
        e = corpus_engine
        q = [0.2, 0.4, 0.1, 0.3]
        before = (e.chunk_count(), triples(e.search_hybrid("dog fox", q, 4)))
        failing = [
            (ValueError, "ChunkStore::add_documents: chunk embedding size does not match index dimensionality",
             lambda: e.add_documents([make_document("new", [("ok", unit(4, 0))]),
                                      make_document("bad", [("short", [1.0])])])),
            (RuntimeError, "ChunkRepository::add_documents: failed to insert document 'alpha': "
                           "UNIQUE constraint failed: documents.document_id",
             lambda: e.add_documents([make_document("fresh", [("x", unit(4, 0))]), make_document("alpha", [])])),
            (RuntimeError, "ChunkRepository::add_documents: failed to insert document 'twice': "
                           "UNIQUE constraint failed: documents.document_id",
             lambda: e.add_documents([make_document("twice", []), make_document("twice", [])])),
            (ValueError, "DenseIndex::Search: query size does not match index dimensionality",
             lambda: e.search_dense([1.0], 3)),
            (ValueError, "DenseIndex::Search: query size does not match index dimensionality",
             lambda: e.search_hybrid("dog", [], 3)),
            (RuntimeError, NO_MODEL, lambda: e.search_text("dog", 3)),
            (RuntimeError, None, lambda: e.load_embedding_model(write_model("garbage"))),
        ]
        for exc_type, message, call in failing:
            with pytest.raises(exc_type) as info:
                call()
            if message is not None:
                assert str(info.value) == message
            assert (e.chunk_count(), triples(e.search_hybrid("dog fox", q, 4))) == before
        e.add_documents([make_document("fresh", [("fresh text", unit(4, 3))])])
        assert e.chunk_count() == before[0] + 1

    def test_hostile_query_text(self, corpus_engine):
        q = [0.0, 1.0, 0.0, 0.0]
        for text in ['"', '""', "a\0b", "NOT", "dog AND", "text:dog", "(dog", "dog*", "^dog", "\ud7ff\u0000x",
                     "NEAR(dog fox)", "-dog", "{text}: dog", "'; DROP TABLE chunks; --"]:
            corpus_engine.search_sparse(text, 5)
            corpus_engine.search_hybrid(text, q, 5)
        assert corpus_engine.chunk_count() == 4
        assert ids(corpus_engine.search_sparse("a\0dog", 5))[0] == ("beta", 0)
