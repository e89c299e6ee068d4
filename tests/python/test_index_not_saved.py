"""A batch that was committed but whose index file could not be saved raises
quillfen.IndexNotSavedError, from every ingesting entry point when each write saves
and from checkpoint() and close() when saves wait for checkpoints: the batch is
stored, a retry is refused as a duplicate, and the next open takes in what the index
file lacks."""

from __future__ import annotations

import shutil

import pytest

import _quillfen_ext as ext
import quillfen
from quillfen import Engine, IndexNotSavedError
from support import make_document, make_text_document, unit

DIM = 8


class WordEmbedder:
    """A tiny embedder computed in Python, so ingestion goes through add_documents."""

    name = "words-test"
    dimension = DIM

    def embed_documents(self, texts):
        return [self.embed_query(text) for text in texts]

    def embed_query(self, text):
        vector = [0.0] * DIM
        for word in text.split():
            vector[sum(map(ord, word)) % DIM] += 1.0
        return vector if any(vector) else unit(DIM, 0)


def _block(path, suffix):
    """A non-empty directory where the save has to write: it can be neither replaced nor removed."""
    entry = path.with_name(path.name + suffix)
    if entry.exists():
        entry.unlink()
    (entry / "occupied").mkdir(parents=True)
    return entry


WRITES = {
    "add_document": lambda engine, doc_id, path: engine.add_document(doc_id, [f"{doc_id} notes"]),
    "add_documents": lambda engine, doc_id, path: engine.add_documents(
        [{"id": doc_id, "texts": [f"{doc_id} notes"], "embeddings": [unit(DIM, 3)]}]),
    "add_documents_embedded": lambda engine, doc_id, path: engine.add_documents(
        [{"id": doc_id, "texts": [f"{doc_id} notes"]}]),
    "add_texts": lambda engine, doc_id, path: engine.add_texts({doc_id: f"{doc_id} notes"}),
    "add_files": lambda engine, doc_id, path: engine.add_files([path]),
}


@pytest.mark.parametrize("checkpoints", [False, True], ids=["every-write", "checkpoints"])
@pytest.mark.parametrize("embedder", ["hashing", WordEmbedder()], ids=["native-hashing", "python-embedder"])
@pytest.mark.parametrize("suffix", [".usearch", ".usearch.tmp"], ids=["sidecar-is-dir", "temp-is-dir"])
@pytest.mark.parametrize("write", list(WRITES))
def test_committed_batch_with_unsaved_index(tmp_path, write, suffix, embedder, checkpoints):
    db = tmp_path / "notes.db"
    note = tmp_path / "second.txt"
    note.write_text("second notes about pears")
    doc_id = str(note) if write == "add_files" else "second"
    # A share of 1: a write saves only once the unsaved changes outnumber the vectors.
    with Engine(db, DIM, embedder=embedder, checkpoints=checkpoints, checkpoint_share=1.0) as engine:
        engine.add_texts({"first": "first notes about apples"})
        entry = _block(db, suffix)

        if checkpoints:
            # The write saves nothing; the checkpoint that would is what fails.
            WRITES[write](engine, doc_id, note)
            assert engine.unsaved_changes == 2
            with pytest.raises(IndexNotSavedError) as raised:
                engine.checkpoint()
            assert f"every write is stored in '{db}'" in str(raised.value)
        else:
            with pytest.raises(IndexNotSavedError) as raised:
                WRITES[write](engine, doc_id, note)
            message = str(raised.value)
            assert f"the batch is stored in '{db}'" in message
            assert "takes it in from the stored rows" in message and "do not retry" in message
        error = raised.value
        assert isinstance(error, RuntimeError) and isinstance(error, ext.IndexNotSavedError)
        assert "DenseIndex::Save" in str(error)  # the native cause is kept
        assert isinstance(error.__cause__, ext.IndexNotSavedError)

        assert len(engine) == 2
        assert [hit.document_id for hit in engine.sparse("second", k=1)] == [doc_id]
        assert {hit.document_id for hit in engine.search("pears", k=2, mode="dense")} == {"first", doc_id}
        with pytest.raises(RuntimeError) as retried:
            WRITES[write](engine, doc_id, note)
        assert not isinstance(retried.value, ext.IndexNotSavedError)
        shutil.rmtree(entry)
        # Leaving the block closes the engine, which saves what the file lacks.

    with Engine(db, DIM, embedder=embedder) as reopened:
        assert reopened.loaded_index_from_sidecar
        assert {hit.document_id for hit in reopened.search("pears", k=2, mode="dense")} == {"first", doc_id}


def test_a_close_that_cannot_save_raises_and_the_next_open_takes_in_what_the_file_lacks(tmp_path):
    db = tmp_path / "notes.db"
    engine = Engine(db, DIM, embedder="hashing", checkpoint_share=10.0)
    engine.add_texts({"first": "apples"})
    engine.checkpoint()
    engine.add_texts({"second": "pears"})
    entry = _block(db, ".usearch.tmp")
    with pytest.raises(IndexNotSavedError, match="every write is stored in"):
        engine.close()
    with pytest.raises(RuntimeError, match="is closed"):
        len(engine)
    engine.close()  # closed once: nothing more to save or raise
    shutil.rmtree(entry)
    with Engine(db, DIM, embedder="hashing") as reopened:
        assert reopened.loaded_index_from_sidecar  # the older file, brought level
        assert [hit.document_id for hit in reopened.search("pears", k=1, mode="dense")] == ["second"]


def test_native_engine_raises_the_native_class_with_the_message_unchanged(tmp_path, mock_model):
    db = tmp_path / "n.db"
    engine = ext.NativeEngine(str(db), 4)
    engine.load_embedding_model(mock_model(4))
    _block(db, ".usearch")
    calls = [
        lambda: engine.add_documents([make_document("a", [("alpha", unit(4, 0))])]),
        lambda: engine.add_text([make_text_document("b", "beta")]),
    ]
    for call in calls:
        with pytest.raises(ext.IndexNotSavedError) as raised:
            call()
        assert not isinstance(raised.value, quillfen.IndexNotSavedError)
        assert str(raised.value).startswith("DenseIndex::Save: could not move sidecar into place: ")
    assert engine.chunk_count() == 2


def test_failures_before_the_commit_are_not_reported_as_stored(tmp_path):
    with Engine(tmp_path / "x.db", embedder="hashing", dim=DIM) as engine:
        engine.add_texts({"a": "alpha"})
        failures = [
            (RuntimeError, lambda: engine.add_texts({"a": "again"})),
            (ValueError, lambda: engine.add_document("nan", ["x"], [[float("nan")] * DIM])),
        ]
        for kind, call in failures:
            with pytest.raises(kind) as raised:
                call()
            assert not isinstance(raised.value, ext.IndexNotSavedError)
        assert len(engine) == 1
