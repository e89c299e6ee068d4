"""Shared fixtures: engines and mock model files."""

from __future__ import annotations

import pathlib

import pytest

import _quillfen_ext as ext
from support import MOCK_HEADER, make_document, unit


@pytest.fixture
def write_model(tmp_path: pathlib.Path):
    """Writes a model file with the given content and returns its path as a str."""

    def write(content: str, name: str = "model.txt") -> str:
        path = tmp_path / name
        path.write_bytes(content.encode())
        return str(path)

    return write


@pytest.fixture
def mock_model(write_model):
    """Path of a valid mock model file for the given dimension."""

    def for_dim(dim: int) -> str:
        return write_model(f"{MOCK_HEADER}\ndim={dim}\n", name=f"mock-{dim}.model")

    return for_dim


@pytest.fixture
def corpus_engine():
    """An in-memory engine of dimension 4 holding three small documents."""
    engine = ext.NativeEngine(":memory:", 4)
    engine.add_documents(
        [
            make_document("alpha", [("the quick brown fox", unit(4, 0)), ("jumps over the dog", unit(4, 1))]),
            make_document("beta", [("a lazy dog sleeps", unit(4, 2))]),
            make_document("gamma", [("quick thinking wins", [0.5, 0.5, 0.0, 0.0])]),
        ]
    )
    return engine
