"""Reranking: a second opinion on the best fused hits.

A reranker is anything that scores (query, passage) pairs, larger meaning more relevant:
an object with ``score(query, passages) -> sequence of floats`` or a plain callable of the
same shape. quillfen bundles none. :class:`OnnxReranker` runs a cross-encoder from a local
ONNX folder (``model.onnx`` and ``tokenizer.json``, as for embedders) whose first output
is one logit per pair (or two, the second meaning relevant).

``Engine.search(..., rerank=reranker, rerank_top=n)`` scores the top ``n`` fused hits and
orders them by that score; hits below the top ``n`` keep their fused order after them.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Callable, List, Optional, Protocol, Sequence, Union, runtime_checkable

from .embedders.onnx import (DEFAULT_BATCH_SIZE, DEFAULT_MAX_TOKENS, EncoderSession, PathLike, existing_folder,
                             find_model_file, find_tokenizer_file, folder_settings, runtime_tokenizer)
from .results import Hit

#: Fused hits a reranker scores when the caller does not say.
DEFAULT_RERANK_TOP = 20


@runtime_checkable
class Reranker(Protocol):
    def score(self, query: str, passages: Sequence[str]) -> Sequence[float]:
        """One relevance score per passage, in order; larger is more relevant."""
        ...


RerankerLike = Union[Reranker, Callable[[str, Sequence[str]], Sequence[float]]]


def _scorer(rerank: Any) -> Callable[[str, Sequence[str]], Any]:
    score = getattr(rerank, "score", None)
    if callable(score):
        return score
    if callable(rerank):
        return rerank
    raise TypeError(f"rerank must have a score(query, passages) method or be callable, not {type(rerank).__name__}")


def check_rerank_top(top: object) -> None:
    if isinstance(top, bool) or not isinstance(top, int) or top < 1:
        raise ValueError(f"rerank_top must be a positive int, not {top!r}")


def rerank_hits(query: str, hits: Sequence[Hit], rerank: RerankerLike, top: int) -> List[Hit]:
    """``hits`` with the first ``top`` ordered by ``rerank``'s scores (which become their
    ``score``; ties keep the fused order), followed by the rest unchanged."""
    check_rerank_top(top)
    scorer = _scorer(rerank)
    head, tail = list(hits[:top]), list(hits[top:])
    if not head:
        return []
    raw = scorer(query, [hit.text for hit in head])
    scores = raw.tolist() if hasattr(raw, "tolist") else list(raw)
    if len(scores) != len(head):
        raise ValueError(f"the reranker returned {len(scores)} scores for {len(head)} passages")
    try:
        scores = [float(s) for s in scores]
    except (TypeError, ValueError):
        raise ValueError("the reranker returned a score that is not a number") from None
    if not all(math.isfinite(s) for s in scores):
        raise ValueError("the reranker returned a score that is not finite")
    order = sorted(range(len(head)), key=lambda i: -scores[i])
    return [dataclasses.replace(head[i], score=scores[i]) for i in order] + tail


class OnnxReranker:
    """A cross-encoder from a local ONNX folder: each (query, passage) pair is tokenized
    as a pair (cut to ``max_tokens``, the longer text first) and the graph's first output gives
    its score: the single logit, or the last of several (the "relevant" class).

    ``max_tokens`` defaults to what the folder states (``sentence_bert_config.json``,
    ``config.json``), else 512; ``threads`` sets onnxruntime's intra-op threads.
    """

    def __init__(self, folder: PathLike, *, max_tokens: Optional[int] = None, batch_size: int = DEFAULT_BATCH_SIZE,
                 threads: Optional[int] = None):
        Tokenizer = runtime_tokenizer("OnnxReranker")
        self.folder = existing_folder(folder, "reranker")
        self.max_tokens = max_tokens or folder_settings(self.folder).get("max_tokens", DEFAULT_MAX_TOKENS)
        for label, value in (("max_tokens", self.max_tokens), ("batch_size", batch_size)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{label} must be a positive int, not {value!r}")
        self.batch_size = batch_size
        self.model_file = find_model_file(self.folder)
        self._tokenizer = Tokenizer.from_file(str(find_tokenizer_file(self.folder, self.model_file)))
        self._tokenizer.no_padding()
        self._tokenizer.enable_truncation(self.max_tokens)
        self._session = EncoderSession(self.model_file, threads, "reranker")

    def score(self, query: str, passages: Sequence[str]) -> List[float]:
        import numpy as np

        scores: List[float] = []
        for lo in range(0, len(passages), self.batch_size):
            pairs = [(query, passage) for passage in passages[lo:lo + self.batch_size]]
            encodings = self._tokenizer.encode_batch(pairs)
            logits, _ = self._session.run([e.ids for e in encodings], [e.type_ids for e in encodings])
            logits = logits.reshape(len(pairs), -1)
            scores.extend(np.asarray(logits[:, -1], dtype=np.float64).tolist())
        return scores

    def __repr__(self) -> str:
        return f"OnnxReranker({str(self.folder)!r})"
