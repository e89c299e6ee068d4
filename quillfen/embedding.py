"""The built-in hashing embedder, attached through a model file that quillfen writes itself."""

from __future__ import annotations

import os
import tempfile

from _quillfen_ext import NativeEngine

MOCK_MODEL_HEADER = "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1"


def attach_hashing_embedder(native: NativeEngine, dim: int) -> None:
    """Loads the deterministic feature-hashing embedder of dimension ``dim`` into ``native``.

    The engine reads its model file once while loading it, so the file lives only
    for the duration of this call.
    """
    fd, path = tempfile.mkstemp(prefix="quillfen-hashing-", suffix=".model")
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(f"{MOCK_MODEL_HEADER}\ndim={dim}\n")
        native.load_embedding_model(path)
    finally:
        os.unlink(path)
