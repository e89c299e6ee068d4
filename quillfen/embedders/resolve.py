"""Turning what a caller names (a name, a folder or an object) into an embedder."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Optional

from .base import Embedder, check_embedder
from .hashing import HASHING_NAME, HashingEmbedder
from .models import (DEFAULT_MODEL, FALLBACK_MODELS, KNOWN_MODELS, REFERENCE_GRAPH, hub_snapshot, installed_files,
                     installed_path, integer_graph_identity, verify_files)

EmbedderSpec = object  # a name (str), a folder (str or os.PathLike) or an Embedder


def load_embedder(spec: EmbedderSpec, *, dim: Optional[int] = None, checksum: Optional[str] = None,
                  threads: Optional[int] = None) -> Embedder:
    """The embedder ``spec`` names.

    - ``"hashing"``: the feature-hashing embedder of dimension ``dim`` (required);
    - a known model name (``"all-MiniLM-L6-v2"``): that model, once installed with
      ``quillfen models --install NAME``;
    - a folder: an :class:`~quillfen.embedders.OnnxEmbedder` on it;
    - ``"org/name"``: a sentence-transformers ONNX export from the hub cache
      (fetched only when the offline switch is off and huggingface_hub is installed);
    - any object with ``name``, ``dimension``, ``embed_documents`` and ``embed_query``.

    ``checksum`` (what a database recorded) lets a known model load the graph that made it.
    ``threads`` caps a model's onnxruntime threads (its default, one per core, when None),
    for a process that shares the machine's cores with others embedding alike.
    """
    if not isinstance(spec, (str, os.PathLike)):
        return check_embedder(spec)
    text = os.fspath(spec)
    if text == HASHING_NAME:
        if dim is None:
            raise ValueError("dim is required for the 'hashing' embedder")
        return HashingEmbedder(dim)
    if text in KNOWN_MODELS:
        return load_known_model(text, checksum=checksum, threads=threads)
    if Path(text).is_dir():
        from .onnx import OnnxEmbedder

        return OnnxEmbedder(text, threads=threads)
    if isinstance(spec, str) and spec.count("/") == 1 and not spec.startswith((".", "/")):
        from .onnx import OnnxEmbedder

        return OnnxEmbedder(hub_snapshot(spec), name=spec, threads=threads)
    raise ValueError(
        f"unknown embedder {text!r}: not 'hashing', a known model ({', '.join(KNOWN_MODELS)}) or a model folder"
    )


def load_known_model(name: str, *, checksum: Optional[str] = None, threads: Optional[int] = None) -> Embedder:
    """The installed known model ``name``; ValueError saying how to install it when it is not.

    ``checksum`` is what a database recorded: when the model's integer graph does not
    give it but the pinned graph kept beside it does (a database made before the
    integer graph was built), the pinned graph is loaded, so the database still opens.
    """
    from .onnx import OnnxEmbedder

    folder = installed_path(name)
    if folder is None:
        raise ValueError(f"model {name!r} is not installed; run: quillfen models --install {name}")
    listed = installed_files(folder)
    embedder = OnnxEmbedder(folder, name=name, model_identity=integer_graph_identity(folder), threads=threads)
    _check_loaded(name, folder, embedder, listed)
    reference = folder / REFERENCE_GRAPH
    if checksum is not None and embedder.checksum != checksum and REFERENCE_GRAPH in listed \
            and listed.get("model.onnx") != listed[REFERENCE_GRAPH]:
        pinned = OnnxEmbedder(folder, name=name, model_file=reference, threads=threads)
        if pinned.checksum == checksum:
            _check_loaded(name, folder, pinned, listed, REFERENCE_GRAPH)
            return pinned
    return embedder


def _check_loaded(name: str, folder: Path, embedder, listed, graph: str = "model.onnx") -> None:
    """Verifies every file (naming the one that changed) unless the loaded graph and
    tokenizer already have the sha256 the manifest and the pins expect."""
    pinned = {f.target: f.sha256 for f in KNOWN_MODELS[name].files}
    expected_graph = pinned.get(graph, listed.get(graph))
    if (embedder.file_sha256.get("model") != expected_graph
            or embedder.file_sha256.get("tokenizer") != pinned.get("tokenizer.json")):
        verify_files(name, folder)  # raises, naming the file that changed


def preferred_model() -> Optional[str]:
    """The model a new database gets when none is named: the default model when it is
    installed, else the first installed of :data:`FALLBACK_MODELS`; None when none is
    installed or the runtime packages are missing."""
    if not _runtime_available():
        return None
    for name in (DEFAULT_MODEL, *FALLBACK_MODELS):
        if installed_path(name) is not None:
            return name
    return None


def default_model_available() -> bool:
    """Whether the default model is installed and its runtime packages importable."""
    return installed_path(DEFAULT_MODEL) is not None and _runtime_available()


def _runtime_available() -> bool:
    try:
        import numpy  # noqa: F401
        import onnxruntime  # noqa: F401
        import tokenizers  # noqa: F401
    except ImportError:
        return False
    return True
