"""The sidecar is the usearch wheel's own index format: a file the engine writes
restores in `usearch.index.Index` with the same keys, vectors and neighbours, deleted
slots included, and a file the wheel saves from the same keys and vectors is adopted
by the engine."""

from __future__ import annotations

import sqlite3

import pytest

try:
    # The wheel's compiled module, once loaded, makes a later `import onnxruntime`
    # crash the interpreter; loaded in this order both work.
    import onnxruntime  # noqa: F401
except ImportError:
    pass

np = pytest.importorskip("numpy")
usearch_index = pytest.importorskip("usearch.index")

import _quillfen_ext as ext  # noqa: E402
from support import make_document  # noqa: E402

DIM = 32
K = 10


def stored_chunks(db: str) -> dict[int, tuple[str, np.ndarray]]:
    """chunk_id -> (document_id, embedding) as the table holds them."""
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT chunk_id, document_id, embedding FROM chunks").fetchall()
    return {chunk_id: (document_id, np.frombuffer(blob, dtype="<f4")) for chunk_id, document_id, blob in rows}


def filled_engine(db: str, count: int, seed: int) -> tuple[ext.NativeEngine, np.ndarray]:
    vectors = np.random.default_rng(seed).standard_normal((count, DIM)).astype(np.float32)
    engine = ext.NativeEngine(db, DIM)
    engine.add_documents([make_document(f"d{i}", [(f"text {i}", v.tolist())]) for i, v in enumerate(vectors)])
    return engine, vectors


def engine_hits(engine: ext.NativeEngine, query: np.ndarray, chunk_of: dict[str, int]) -> list[int]:
    return [chunk_of[hit.document_id] for hit in engine.search_dense(query.tolist(), K)]


def test_the_engines_sidecar_restores_in_the_wheel_with_its_keys_vectors_and_neighbours(tmp_path):
    db = str(tmp_path / "engine.db")
    engine, _ = filled_engine(db, 400, seed=1)
    # Deletions and replacements leave deleted slots, which the file keeps.
    engine.delete_documents([f"d{i}" for i in range(0, 400, 9)])
    engine.upsert_documents(
        [make_document(f"d{i}", [(f"new text {i}", np.full(DIM, 0.1 * i, dtype=np.float32).tolist())])
         for i in range(1, 40, 7)])
    chunks = stored_chunks(db)
    chunk_of = {document_id: chunk_id for chunk_id, (document_id, _) in chunks.items()}

    restored = usearch_index.Index.restore(db + ".usearch")
    assert restored is not None
    assert len(restored) == len(chunks)
    assert sorted(int(key) for key in restored.keys) == sorted(chunks)
    for chunk_id, (_, embedding) in chunks.items():
        assert np.array_equal(restored.get(chunk_id), embedding), chunk_id

    restored.expansion_search = 64
    for query in np.random.default_rng(2).standard_normal((30, DIM)).astype(np.float32):
        found = restored.search(query, K)
        assert [int(key) for key in found.keys] == engine_hits(engine, query, chunk_of)


@pytest.mark.parametrize("with_removed", [False, True], ids=["as-added", "with-removed-keys"])
def test_a_sidecar_the_wheel_saves_from_the_same_keys_and_vectors_is_adopted(tmp_path, with_removed):
    db = str(tmp_path / "engine.db")
    engine, _ = filled_engine(db, 300, seed=3)
    del engine
    chunks = stored_chunks(db)
    chunk_of = {document_id: chunk_id for chunk_id, (document_id, _) in chunks.items()}
    keys = np.array(sorted(chunks), dtype=np.uint64)
    wheel = usearch_index.Index(ndim=DIM, metric="cos", dtype="f32", connectivity=16)
    if with_removed:
        # Keys the table does not hold, added and removed again: deleted entries in the file.
        extra = np.arange(10_000, 10_050, dtype=np.uint64)
        wheel.add(extra, np.random.default_rng(4).standard_normal((len(extra), DIM)).astype(np.float32))
    wheel.add(keys, np.stack([chunks[int(key)][1] for key in keys]))
    if with_removed:
        wheel.remove(extra)
    wheel.save(db + ".usearch")

    engine = ext.NativeEngine(db, DIM)
    assert engine.loaded_index_from_sidecar()
    wheel.expansion_search = 64
    for query in np.random.default_rng(5).standard_normal((30, DIM)).astype(np.float32):
        assert engine_hits(engine, query, chunk_of) == [int(key) for key in wheel.search(query, K).keys]
