"""The rerank hook: any (query, passages) scorer reorders the top fused hits of a search."""

from __future__ import annotations

import math

import pytest

from quillfen import Engine

TEXTS = {
    "d1": "green tea and black coffee",
    "d2": "tea tea tea at four",
    "d3": "coffee at nine",
    "d4": "a cup of green tea",
    "d5": "tea",
}


@pytest.fixture
def engine():
    with Engine(":memory:", 16, embedder="hashing") as e:
        e.add_texts(TEXTS)
        yield e


def by_length(query, passages):
    """Longer passages first: an order the fused ranking does not give."""
    return [float(len(p)) for p in passages]


@pytest.mark.parametrize("mode", ["hybrid", "memory", "sparse", "dense"])
def test_top_hits_are_reordered_by_the_reranker(engine, mode):
    fused = engine.search("tea coffee", k=5, mode=mode)
    reranked = engine.search("tea coffee", k=5, mode=mode, rerank=by_length, rerank_top=3)
    head = sorted(fused[:3], key=lambda h: -len(h.text))
    assert [h.document_id for h in reranked] == [h.document_id for h in head + fused[3:]]
    assert [h.score for h in reranked[:3]] == [float(len(h.text)) for h in head]
    assert reranked[3:] == fused[3:]  # below the reranked top: fused order and scores


def test_reranker_sees_the_top_n_even_when_k_is_smaller(engine):
    seen = []

    def record(query, passages):
        seen.append((query, list(passages)))
        return by_length(query, passages)

    fused = engine.search("tea", k=4)
    hits = engine.search("tea", k=2, rerank=record, rerank_top=4)
    assert seen == [("tea", [h.text for h in fused])]
    assert [h.document_id for h in hits] == [h.document_id for h in sorted(fused, key=lambda h: -len(h.text))[:2]]


def test_ties_keep_the_fused_order_and_objects_with_score_work(engine):
    class Flat:
        def score(self, query, passages):
            return [1.0] * len(passages)

    fused = engine.search("tea", k=5)
    assert [h.document_id for h in engine.search("tea", k=5, rerank=Flat())] == [h.document_id for h in fused]


def test_no_hits_calls_nothing(engine):
    def fail(query, passages):
        raise AssertionError("called without passages")

    assert engine.search("zebra", k=3, mode="sparse", rerank=fail) == []


@pytest.mark.parametrize("scorer, error, message", [
    (lambda q, p: [1.0], ValueError, "returned 1 scores for 5 passages"),
    (lambda q, p: [math.nan] * len(p), ValueError, "not finite"),
    (lambda q, p: ["high"] * len(p), ValueError, "not a number"),
    (42, TypeError, "rerank must have a score\\(query, passages\\) method or be callable, not int"),
])
def test_bad_rerankers_are_named(engine, scorer, error, message):
    with pytest.raises(error, match=message):
        engine.search("tea", k=5, rerank=scorer)


@pytest.mark.parametrize("top", [0, -1, 2.5, True, "5"])
def test_bad_rerank_top(engine, top):
    with pytest.raises(ValueError, match="rerank_top must be a positive int"):
        engine.search("tea", k=5, rerank=by_length, rerank_top=top)


def test_onnx_cross_encoder_folder(engine, tmp_path):
    pytest.importorskip("onnxruntime")
    pytest.importorskip("tokenizers")
    pytest.importorskip("onnx")
    from tiny_models import write_cross_encoder, write_tokenizer

    from quillfen.rerank import OnnxReranker

    folder = tmp_path / "cross-encoder"
    write_cross_encoder(folder / "model.onnx")
    write_tokenizer(folder / "tokenizer.json")
    reranker = OnnxReranker(folder, batch_size=2)
    # The tiny cross-encoder scores a pair by how often "tea" occurs in query and passage together.
    assert reranker.score("tea", ["tea tea", "coffee", "green tea"]) == [3.0, 1.0, 2.0]
    fused = [h.document_id for h in engine.search("tea coffee", k=5)]
    hits = engine.search("tea coffee", k=5, rerank=reranker, rerank_top=5)
    twos = [d for d in fused if d in ("d1", "d4", "d5")]  # equal scores keep their fused order
    assert [(h.document_id, h.score) for h in hits] == [("d2", 4.0)] + [(d, 2.0) for d in twos] + [("d3", 1.0)]
    with pytest.raises(ValueError, match="reranker folder .* does not exist"):
        OnnxReranker(tmp_path / "absent")
