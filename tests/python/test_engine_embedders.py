"""The Engine with embedders: names, folders and objects, recorded settings, installed models."""

from __future__ import annotations

import json
import sqlite3
import struct

import numpy as np
import pytest

pytest.importorskip("onnxruntime")
pytest.importorskip("tokenizers")
pytest.importorskip("onnx")

from tiny_models import DIM, expected, make_folder  # noqa: E402

from quillfen import Engine  # noqa: E402
from quillfen.embedders import models  # noqa: E402


def stored_vectors(path):
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT embedding FROM chunks ORDER BY chunk_id").fetchall()
    return [struct.unpack(f"<{len(r[0]) // 4}f", r[0]) for r in rows]


class Recording:
    """A caller's own embedder: tags documents and queries differently and records every call."""

    name = "recording"
    dimension = 3

    def __init__(self):
        self.calls = []

    def _vector(self, text, kind):
        return [1.0 if "tea" in text else 0.0, 1.0 if "coffee" in text else 0.0, kind]

    def embed_documents(self, texts):
        self.calls.append(("documents", list(texts)))
        return np.array([self._vector(t, 0.0) for t in texts], dtype=np.float32)

    def embed_query(self, text):
        self.calls.append(("query", text))
        return self._vector(text, 0.5)


class TestModelFolder:
    def test_ingest_search_and_reopen(self, tmp_path):
        folder = make_folder(tmp_path / "tiny")
        path = tmp_path / "notes.db"
        progress = []
        with Engine(path, embedder=folder) as engine:
            assert (engine.dim, engine.embedder) == (DIM, "tiny")
            engine.add_texts({"a": "green tea", "b": "coffee at nine"}, progress=lambda *p: progress.append(p))
            engine.add_files([_text_file(tmp_path, "c.txt", "black cup of coffee at four")], window_tokens=3,
                             overlap_tokens=1)
            assert [h.document_id for h in engine.search("green tea", k=1)] == ["a"]
            assert engine.explain("coffee nine", k=1)[0].document_id == "b"
        assert progress == [(2, 2)]
        np.testing.assert_allclose(stored_vectors(path)[0], expected("green tea"), rtol=1e-5)
        settings = json.loads((tmp_path / "notes.db.quillfen.json").read_text())
        assert settings["embedder"] == "tiny" and settings["dim"] == DIM
        assert settings["model"]["location"] == str(folder.resolve()) and len(settings["model"]["checksum"]) == 64
        with Engine(path) as again:  # the folder is found again from the settings
            assert again.embedder == "tiny" and len(again) == 1 + 1 + 3
            assert again.search("coffee nine", k=1)[0].document_id == "b"

    def test_chunks_of_one_file_are_embedded_in_order(self, tmp_path):
        path = tmp_path / "f.db"
        with Engine(path, embedder=make_folder(tmp_path / "m")) as engine:
            counts = engine.add_files([_text_file(tmp_path, "x.txt", "tea at four green tea cup")], window_tokens=2,
                                      overlap_tokens=0)
        assert list(counts.values()) == [3]
        for got, text in zip(stored_vectors(path), ["tea at", "four green", "tea cup"]):
            np.testing.assert_allclose(got, expected(text), rtol=1e-5)

    @pytest.mark.parametrize(
        "second, message",
        [
            ("hashing", r"holds the 'tiny' embedder; it cannot be opened with 'hashing'"),
            ("other-weights", "checksum .* its weights or settings differ"),
            ("other-name", r"holds the 'tiny' embedder; it cannot be opened with 'other'"),
        ],
    )
    def test_reopening_with_another_embedder_is_refused(self, tmp_path, second, message):
        path = tmp_path / "x.db"
        with Engine(path, embedder=make_folder(tmp_path / "a" / "tiny")) as engine:
            engine.add_texts({"a": "tea"})
        other = {
            "hashing": "hashing",
            "other-weights": make_folder(tmp_path / "b" / "tiny", seed=11),
            "other-name": make_folder(tmp_path / "other"),
        }[second]
        with pytest.raises(ValueError, match=message):
            Engine(path, embedder=other)

    def test_dimension_must_agree(self, tmp_path):
        with pytest.raises(ValueError, match="got dimension 8, but the embedder 'm' makes 4-dimensional"):
            Engine(tmp_path / "d.db", 8, embedder=make_folder(tmp_path / "m"))

    def test_moved_folder_is_reported(self, tmp_path):
        folder = make_folder(tmp_path / "gone")
        with Engine(tmp_path / "g.db", embedder=folder):
            pass
        (folder / "model.onnx").rename(tmp_path / "kept.onnx")
        for child in folder.iterdir():
            child.unlink()
        folder.rmdir()
        with pytest.raises(ValueError, match="which no longer exists; pass embedder="):
            Engine(tmp_path / "g.db")


def _text_file(folder, name, text):
    path = folder / name
    path.write_text(text, encoding="utf-8")
    return path


class TestEmbedderObject:
    def test_documents_and_queries_go_through_their_own_methods(self, tmp_path):
        own = Recording()
        path = tmp_path / "own.db"
        with Engine(path, embedder=own) as engine:
            engine.add_documents([{"id": "t", "texts": ["tea time", "more tea"]},
                                  {"id": "v", "texts": ["x"], "embeddings": [[0.0, 0.0, 1.0]]},
                                  {"id": "c", "texts": ["coffee"]}])
            assert own.calls == [("documents", ["tea time", "more tea", "coffee"])]
            hits = engine.search("tea", k=1, mode="dense")
            assert hits[0].document_id == "t" and own.calls[-1] == ("query", "tea")
        assert stored_vectors(path)[0] == (1.0, 0.0, 0.0)  # documents without the query tag
        with pytest.raises(ValueError, match="made with the embedder 'recording'; pass it again as embedder="):
            Engine(path)
        with Engine(path, embedder=Recording()) as again:
            assert len(again) == 4

    @pytest.mark.parametrize(
        "returned, message",
        [
            ([[1.0, 0.0, 0.0]], "returned 1 vectors for 2 texts"),
            ([[1.0, 0.0], [0.0, 1.0]], "returned a vector of 2 values, not 3"),
        ],
    )
    def test_bad_vectors_are_refused_before_storing(self, returned, message):
        own = Recording()
        own.embed_documents = lambda texts: returned
        with Engine(embedder=own) as engine:
            with pytest.raises(ValueError, match=message):
                engine.add_texts({"a": "tea", "b": "coffee"})
            assert len(engine) == 0

    def test_progress_counts_embedded_texts(self, monkeypatch):
        import quillfen.engine

        monkeypatch.setattr(quillfen.engine, "EMBED_BATCH", 2)
        seen = []
        with Engine(embedder=Recording()) as engine:
            engine.add_documents([{"id": str(i), "texts": ["tea"] * 2} for i in range(3)],
                                 progress=lambda done, total: seen.append((done, total)))
        assert seen == [(2, 6), (4, 6), (6, 6)]


def test_default_model_through_the_engine(installed_default_model, monkeypatch, tmp_path):
    monkeypatch.setenv("QUILLFEN_MODELS_DIR", str(installed_default_model.parent))
    with Engine(tmp_path / "real.db", embedder=models.DEFAULT_MODEL) as engine:
        engine.add_texts({"food": "A man is eating a piece of bread.", "market": "Stock prices fell sharply."})
        assert engine.dim == 384
        assert [h.document_id for h in engine.search("someone eats a meal", k=2, mode="dense")] == ["food", "market"]


def test_single_chunk_texts_get_the_native_token_span(tmp_path):
    """add_texts through a Python embedder stores the same span the native add_text stores."""
    texts = {"a": "two  words", "b": "", "c": " lead\ttab\nline \r\n", "d": "caf\u00e9 au\u00a0lait", "e": "x\x0by\x0cz"}
    spans = {}
    for label, embedder, dim in (("native", "hashing", 3), ("python", Recording(), None)):
        path = tmp_path / f"{label}.db"
        with Engine(path, dim, embedder=embedder) as engine:
            engine.add_texts(texts)
        with sqlite3.connect(path) as db:
            spans[label] = db.execute("SELECT document_id, start_token, end_token FROM chunks ORDER BY 1").fetchall()
    assert spans["python"] == spans["native"]
    assert dict((d, end) for d, _, end in spans["python"]) == {"a": 2, "b": 0, "c": 3, "d": 2, "e": 3}
