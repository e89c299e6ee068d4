"""Sentence embeddings from a local ONNX model folder, on onnxruntime and tokenizers.

The folder follows the usual sentence-transformers / ONNX export layout:

- ``model.onnx`` or ``onnx/model.onnx``: a transformer encoder taking ``input_ids``,
  ``attention_mask`` and, if the graph asks for it, ``token_type_ids``; its first
  output is either the token states (batch, tokens, hidden) or already pooled
  sentence vectors (batch, hidden);
- ``tokenizer.json``: a Hugging Face ``tokenizers`` file;
- optionally ``1_Pooling/config.json`` (mean or CLS pooling, the dimension),
  ``sentence_bert_config.json`` (``max_seq_length``), ``modules.json`` (a Normalize
  module), ``config.json`` (``max_position_embeddings``, ``hidden_size``),
  ``config_sentence_transformers.json`` (``prompts`` with query and document
  prefixes) and ``quillfen_model.json`` (written by ``quillfen models --install``,
  which states everything above explicitly).

Explicit keyword arguments override what the folder says.
"""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

MODEL_FILES = ("model.onnx", os.path.join("onnx", "model.onnx"))
MANIFEST = "quillfen_model.json"
POOLINGS = ("mean", "cls")
DEFAULT_BATCH_SIZE = 32
#: Used when neither the folder nor the caller states a token limit.
DEFAULT_MAX_TOKENS = 512

PathLike = Union[str, "os.PathLike[str]"]


def _read_json(path: Path) -> Optional[Dict[str, Any]]:
    if not path.is_file():
        return None
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as exc:
        raise ValueError(f"cannot read '{path}': {exc}") from exc
    return data if isinstance(data, dict) else None


def file_sha256(path: PathLike) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def find_model_file(folder: Path) -> Path:
    for relative in MODEL_FILES:
        candidate = folder / relative
        if candidate.is_file():
            return candidate
    raise ValueError(f"no model.onnx or onnx/model.onnx in '{folder}'")


def find_tokenizer_file(folder: Path, model_file: Path) -> Path:
    for candidate in (folder / "tokenizer.json", model_file.parent / "tokenizer.json"):
        if candidate.is_file():
            return candidate
    raise ValueError(f"no tokenizer.json in '{folder}'")


def folder_settings(folder: Path) -> Dict[str, Any]:
    """What the folder's configuration files say: pooling, normalize, max_tokens,
    dimension, query_prefix, document_prefix and name (each key only when stated)."""
    found: Dict[str, Any] = {}
    pooling = _read_json(folder / "1_Pooling" / "config.json")
    if pooling is not None:
        if pooling.get("pooling_mode_cls_token"):
            found["pooling"] = "cls"
        elif pooling.get("pooling_mode_mean_tokens"):
            found["pooling"] = "mean"
        if isinstance(pooling.get("word_embedding_dimension"), int):
            found["dimension"] = pooling["word_embedding_dimension"]
    modules = folder / "modules.json"
    if modules.is_file():
        try:
            listed = json.loads(modules.read_text(encoding="utf-8"))
        except (OSError, ValueError) as exc:
            raise ValueError(f"cannot read '{modules}': {exc}") from exc
        if isinstance(listed, list):
            found["normalize"] = any(isinstance(m, dict) and str(m.get("type", "")).endswith("Normalize")
                                     for m in listed)
    bert = _read_json(folder / "sentence_bert_config.json")
    if bert is not None and isinstance(bert.get("max_seq_length"), int):
        found["max_tokens"] = bert["max_seq_length"]
    config = _read_json(folder / "config.json")
    if config is not None:
        limit = config.get("max_position_embeddings")
        if isinstance(limit, int) and "max_tokens" not in found:
            found["max_tokens"] = limit
        if isinstance(config.get("hidden_size"), int) and "dimension" not in found:
            found["dimension"] = config["hidden_size"]
    prompts = (_read_json(folder / "config_sentence_transformers.json") or {}).get("prompts")
    if isinstance(prompts, dict):
        if isinstance(prompts.get("query"), str):
            found["query_prefix"] = prompts["query"]
        for key in ("document", "passage"):
            if isinstance(prompts.get(key), str):
                found["document_prefix"] = prompts[key]
                break
    manifest = _read_json(folder / MANIFEST)
    if manifest is not None:
        for key in ("name", "pooling", "normalize", "max_tokens", "dimension", "query_prefix", "document_prefix"):
            if key in manifest:
                found[key] = manifest[key]
    return found


def runtime_tokenizer(who: str) -> Any:
    """The ``tokenizers.Tokenizer`` class once numpy, onnxruntime and tokenizers import;
    ImportError saying how to install them otherwise."""
    try:
        import numpy  # noqa: F401
        import onnxruntime  # noqa: F401
        from tokenizers import Tokenizer
    except ImportError as exc:
        raise ImportError(
            f"{who} needs onnxruntime, tokenizers and numpy ({exc.name} is missing): pip install 'quillfen[onnx]'"
        ) from exc
    return Tokenizer


def existing_folder(folder: PathLike, what: str) -> Path:
    path = Path(folder)
    if not path.is_dir():
        raise ValueError(f"{what} folder '{path}' does not exist")
    return path


class EncoderSession:
    """An onnxruntime session of a transformer encoder at ``model_file``, fed token ids,
    the attention mask and, when the graph takes them, token type ids; ``threads`` sets
    onnxruntime's intra-op threads (its default when None). ``role`` names the user
    of the session in errors."""

    def __init__(self, model_file: Path, threads: Optional[int], role: str):
        import onnxruntime

        options = onnxruntime.SessionOptions()
        if threads is not None:
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
        try:
            self._session = onnxruntime.InferenceSession(
                str(model_file), sess_options=options, providers=["CPUExecutionProvider"]
            )
        except Exception as exc:  # onnxruntime raises its own exception types
            raise ValueError(f"onnxruntime cannot load '{model_file}': {exc}") from exc
        self.inputs = {i.name: ("int32" if i.type == "tensor(int32)" else "int64") for i in self._session.get_inputs()}
        for required in ("input_ids", "attention_mask"):
            if required not in self.inputs:
                raise ValueError(f"'{model_file}' has no '{required}' input (inputs: {', '.join(self.inputs)})")
        unknown = set(self.inputs) - {"input_ids", "attention_mask", "token_type_ids"}
        if unknown:
            raise ValueError(f"'{model_file}' takes inputs this {role} cannot fill: {', '.join(sorted(unknown))}")
        self.output = self._session.get_outputs()[0].name

    def run(self, ids: List[List[int]], types: List[List[int]]) -> Tuple[Any, Any]:
        """(first output as float32, attention mask) for one batch, padded to its longest row."""
        import numpy as np

        length = max(1, max(len(x) for x in ids))
        token_ids = np.zeros((len(ids), length), dtype=np.int64)
        type_ids = np.zeros((len(ids), length), dtype=np.int64)
        mask = np.zeros((len(ids), length), dtype=np.int64)
        for row, (x, t) in enumerate(zip(ids, types)):
            token_ids[row, :len(x)] = x
            type_ids[row, :len(t)] = t
            mask[row, :len(x)] = 1
        feeds = {"input_ids": token_ids, "attention_mask": mask}
        if "token_type_ids" in self.inputs:
            feeds["token_type_ids"] = type_ids
        feeds = {k: v.astype(self.inputs[k], copy=False) for k, v in feeds.items()}
        (output,) = self._session.run([self.output], feeds)
        return np.asarray(output, dtype=np.float32), mask


class OnnxEmbedder:
    """Sentence embeddings from a local ONNX model folder (see the module docstring).

    ``pooling`` is "mean" (over the attention mask) or "cls" (the first token);
    ``normalize`` scales every vector to unit length; texts are cut to
    ``max_tokens`` tokens (special tokens included); texts are embedded
    ``batch_size`` at a time, grouped by length so that padding costs little;
    ``threads`` sets onnxruntime's intra-op threads (its default when None).
    ``query_prefix`` and ``document_prefix`` are prepended to queries and
    documents (e5-style "query: " / "passage: "). ``model_file`` names the graph to load
    when it is not the folder's ``model.onnx``. ``model_identity`` stands in for the
    graph's sha256 in :attr:`checksum`: a graph built on this machine from a pinned one,
    whose bytes depend on the tool's version, is identified by what it was built from.

    Instances are safe to share between threads.
    """

    def __init__(
        self,
        folder: PathLike,
        *,
        pooling: Optional[str] = None,
        normalize: Optional[bool] = None,
        max_tokens: Optional[int] = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        threads: Optional[int] = None,
        query_prefix: Optional[str] = None,
        document_prefix: Optional[str] = None,
        name: Optional[str] = None,
        model_file: Optional[PathLike] = None,
        model_identity: Optional[str] = None,
    ):
        Tokenizer = runtime_tokenizer("OnnxEmbedder")
        self.folder = existing_folder(folder, "model")
        stated = folder_settings(self.folder)
        self.pooling = pooling if pooling is not None else stated.get("pooling", "mean")
        if self.pooling not in POOLINGS:
            raise ValueError(f"pooling must be one of {', '.join(POOLINGS)}, not {self.pooling!r}")
        self.normalize = bool(normalize if normalize is not None else stated.get("normalize", True))
        self.max_tokens = max_tokens if max_tokens is not None else stated.get("max_tokens", DEFAULT_MAX_TOKENS)
        _positive("max_tokens", self.max_tokens)
        _positive("batch_size", batch_size)
        if threads is not None:
            _positive("threads", threads)
        self.batch_size = batch_size
        self.threads = threads
        self.query_prefix = query_prefix if query_prefix is not None else stated.get("query_prefix", "")
        self.document_prefix = document_prefix if document_prefix is not None else stated.get("document_prefix", "")
        self.name = name or stated.get("name") or self.folder.resolve().name

        self.model_file = Path(model_file) if model_file is not None else find_model_file(self.folder)
        if not self.model_file.is_file():
            raise ValueError(f"model file '{self.model_file}' does not exist")
        self.tokenizer_file = find_tokenizer_file(self.folder, self.model_file)
        self._tokenizer = Tokenizer.from_file(str(self.tokenizer_file))
        self._tokenizer.no_padding()
        self._tokenizer.enable_truncation(self.max_tokens)

        self._session = EncoderSession(self.model_file, threads, "embedder")
        self.dimension = int(self._encode(["dimension probe"]).shape[1])
        if "dimension" in stated and stated["dimension"] != self.dimension:
            raise ValueError(
                f"'{self.folder}' states dimension {stated['dimension']}, but its model gives {self.dimension}"
            )
        self.model_identity = model_identity
        self.checksum = self._checksum()

    # -- protocol -----------------------------------------------------------------

    def embed_documents(self, texts: Sequence[str]) -> List[List[float]]:
        return self.encode([self.document_prefix + t for t in texts]).tolist()

    def embed_query(self, text: str) -> List[float]:
        return self.encode([self.query_prefix + text])[0].tolist()

    # -- arrays -------------------------------------------------------------------

    def encode(self, texts: Sequence[str]) -> Any:
        """A float32 array (len(texts), dimension) of the texts as given (no prefix added)."""
        import numpy as np

        if isinstance(texts, str):
            raise TypeError("texts must be a sequence of strings, not a single string")
        texts = list(texts)
        out = np.zeros((len(texts), self.dimension), dtype=np.float32)
        if not texts:
            return out
        encodings = self._tokenizer.encode_batch(texts)
        ids = [e.ids for e in encodings]
        types = [e.type_ids for e in encodings]
        order = sorted(range(len(ids)), key=lambda i: len(ids[i]))
        for lo in range(0, len(order), self.batch_size):
            part = order[lo:lo + self.batch_size]
            out[part] = self._run([ids[i] for i in part], [types[i] for i in part])
        return out

    def token_counts(self, texts: Sequence[str]) -> List[int]:
        """Tokens per text after truncation, special tokens included."""
        return [len(e.ids) for e in self._tokenizer.encode_batch(list(texts))]

    def _encode(self, texts: Sequence[str]) -> Any:
        encodings = self._tokenizer.encode_batch(list(texts))
        return self._run([e.ids for e in encodings], [e.type_ids for e in encodings])

    def _run(self, ids: List[List[int]], types: List[List[int]]) -> Any:
        import numpy as np

        states, mask = self._session.run(ids, types)
        if states.ndim == 2:
            pooled = states
        elif states.ndim == 3:
            pooled = self._pool(states, mask)
        else:
            raise ValueError(f"'{self.model_file}' output '{self._session.output}' has shape {states.shape}")
        if self.normalize:
            norms = np.linalg.norm(pooled, axis=1, keepdims=True)
            pooled = pooled / np.maximum(norms, 1e-12)
        return pooled

    def _pool(self, states: Any, mask: Any) -> Any:
        import numpy as np

        if self.pooling == "cls":
            return states[:, 0, :]
        weights = mask[..., None].astype(np.float32)
        return (states * weights).sum(axis=1) / np.maximum(weights.sum(axis=1), 1e-9)

    def _checksum(self) -> str:
        """sha256 over the model and tokenizer files and the settings that change vectors."""
        digest = hashlib.sha256()
        self.file_sha256 = {label: file_sha256(path)
                            for label, path in (("model", self.model_file), ("tokenizer", self.tokenizer_file))}
        identity = dict(self.file_sha256)
        if self.model_identity is not None:
            identity["model"] = self.model_identity
        for label, value in identity.items():
            digest.update(f"{label}={value}\n".encode())
        settings = {"pooling": self.pooling, "normalize": self.normalize, "max_tokens": self.max_tokens,
                    "query_prefix": self.query_prefix, "document_prefix": self.document_prefix}
        digest.update(json.dumps(settings, sort_keys=True).encode())
        return digest.hexdigest()

    def describe(self) -> Dict[str, Any]:
        """The settings in force, for display."""
        return {"name": self.name, "dimension": self.dimension, "folder": str(self.folder), "pooling": self.pooling,
                "normalize": self.normalize, "max_tokens": self.max_tokens, "query_prefix": self.query_prefix,
                "document_prefix": self.document_prefix, "checksum": self.checksum}

    def __repr__(self) -> str:
        return f"OnnxEmbedder({str(self.folder)!r}, name={self.name!r}, dimension={self.dimension})"


def _positive(label: str, value: object) -> None:
    if not isinstance(value, int) or isinstance(value, bool) or value <= 0:
        raise ValueError(f"{label} must be a positive int, not {value!r}")


def model_files(folder: PathLike) -> Tuple[Path, Path]:
    """The (model, tokenizer) files an OnnxEmbedder would load from ``folder``."""
    folder = Path(folder)
    model = find_model_file(folder)
    return model, find_tokenizer_file(folder, model)
