"""Turning what a caller names (a name, a folder or an object) into an embedder."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Optional

from .base import Embedder, check_embedder
from .hashing import HASHING_NAME, HashingEmbedder
from .models import DEFAULT_MODEL, KNOWN_MODELS, hub_snapshot, installed_path, verify_files

EmbedderSpec = object  # a name (str), a folder (str or os.PathLike) or an Embedder


def load_embedder(spec: EmbedderSpec, *, dim: Optional[int] = None) -> Embedder:
    """The embedder ``spec`` names.

    - ``"hashing"``: the feature-hashing embedder of dimension ``dim`` (required);
    - a known model name (``"all-MiniLM-L6-v2"``): that model, once installed with
      ``quillfen models --install NAME``;
    - a folder: an :class:`~quillfen.embedders.OnnxEmbedder` on it;
    - ``"org/name"``: a sentence-transformers ONNX export from the hub cache
      (fetched only when the offline switch is off and huggingface_hub is installed);
    - any object with ``name``, ``dimension``, ``embed_documents`` and ``embed_query``.
    """
    if not isinstance(spec, (str, os.PathLike)):
        return check_embedder(spec)
    text = os.fspath(spec)
    if text == HASHING_NAME:
        if dim is None:
            raise ValueError("dim is required for the 'hashing' embedder")
        return HashingEmbedder(dim)
    if text in KNOWN_MODELS:
        return load_known_model(text)
    if Path(text).is_dir():
        from .onnx import OnnxEmbedder

        return OnnxEmbedder(text)
    if isinstance(spec, str) and spec.count("/") == 1 and not spec.startswith((".", "/")):
        from .onnx import OnnxEmbedder

        return OnnxEmbedder(hub_snapshot(spec), name=spec)
    raise ValueError(
        f"unknown embedder {text!r}: not 'hashing', a known model ({', '.join(KNOWN_MODELS)}) or a model folder"
    )


def load_known_model(name: str) -> Embedder:
    """The installed known model ``name``; ValueError saying how to install it when it is not."""
    from .onnx import OnnxEmbedder

    folder = installed_path(name)
    if folder is None:
        raise ValueError(f"model {name!r} is not installed; run: quillfen models --install {name}")
    embedder = OnnxEmbedder(folder, name=name)
    pinned = {f.target: f.sha256 for f in KNOWN_MODELS[name].files}
    if (embedder.file_sha256.get("model") != pinned.get("model.onnx")
            or embedder.file_sha256.get("tokenizer") != pinned.get("tokenizer.json")):
        verify_files(name, folder)  # raises, naming the file that changed
    return embedder


def default_model_available() -> bool:
    """Whether the default model is installed and its runtime packages importable."""
    if installed_path(DEFAULT_MODEL) is None:
        return False
    try:
        import numpy  # noqa: F401
        import onnxruntime  # noqa: F401
        import tokenizers  # noqa: F401
    except ImportError:
        return False
    return True
