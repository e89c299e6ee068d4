"""The installed catalogue models against what their authors published. Each test runs
only when its model is installed (quillfen models --install NAME); CI downloads none."""

from __future__ import annotations

import json

import numpy as np
import pytest

pytest.importorskip("onnxruntime")
pytest.importorskip("tokenizers")
pytest.importorskip("onnx")

from conftest import REAL_MODELS_DIR  # noqa: E402

from quillfen.embedders import KNOWN_MODELS, OnnxEmbedder  # noqa: E402
from quillfen.embedders.integer_graph import float_weight_products  # noqa: E402
from quillfen.embedders.models import REFERENCE_GRAPH  # noqa: E402
from quillfen.embedders.resolve import load_known_model  # noqa: E402

#: The MS MARCO example of the e5-small-v2 model card: two queries, each with its passage.
QUERIES = ["how much protein should a female eat", "summit define"]
PASSAGES = [
    "As a general guideline, the CDC's average requirement of protein for women ages 19 to 70 is 46 grams per day. "
    "But, as you can see from this chart, you'll need to increase that if you're expecting or training for a "
    "marathon. Check out the chart below to see how much protein you should be eating each day.",
    "Definition of summit for English Language Learners. : 1  the highest point of a mountain : the top of a "
    "mountain. : 2  the highest level. : 3  a meeting or series of meetings between the leaders of two or more "
    "governments.",
]


def installed(name: str, monkeypatch):
    if not (REAL_MODELS_DIR / name / "model.onnx").is_file():
        pytest.skip(f"{name} is not installed (quillfen models --install {name})")
    monkeypatch.setenv("QUILLFEN_MODELS_DIR", str(REAL_MODELS_DIR))
    return load_known_model(name)


def similarities(embedder) -> np.ndarray:
    queries = np.array([embedder.embed_query(q) for q in QUERIES])
    return queries @ np.array(embedder.embed_documents(PASSAGES)).T


def test_minilm_reproduces_the_published_similarity(monkeypatch):
    embedder = installed("all-MiniLM-L6-v2", monkeypatch)
    a, b = embedder.embed_documents(["A man is eating food.", "A man is eating a piece of bread."])
    assert abs(float(np.dot(a, b)) - 0.755) < 0.01  # sentence-transformers' published figure (fp32)
    far = embedder.embed_query("The stock market fell sharply today.")
    assert float(np.dot(a, far)) < 0.2


def test_e5_ranks_the_model_card_passages(monkeypatch):
    scores = similarities(installed("e5-small-v2", monkeypatch))
    # Each query finds its own passage, and e5's cosines lie between 0.7 and 1.0 (its model card's FAQ).
    assert scores[0, 0] - scores[0, 1] > 0.1 and scores[1, 1] - scores[1, 0] > 0.1
    assert scores.min() > 0.65 and scores.max() < 1.0


def test_bge_ranks_the_model_card_passages(monkeypatch):
    embedder = installed("bge-small-en-v1.5", monkeypatch)
    assert embedder.query_prefix == "Represent this sentence for searching relevant passages: "
    scores = similarities(embedder)
    assert scores[0, 0] - scores[0, 1] > 0.3 and scores[1, 1] - scores[1, 0] > 0.3
    a, b = embedder.embed_documents(["A man is eating food.", "A man is eating a piece of bread."])
    assert float(np.dot(a, b)) > 0.75


@pytest.mark.parametrize("name", list(KNOWN_MODELS))
def test_every_catalogue_model_multiplies_in_integers(name, monkeypatch):
    embedder = installed(name, monkeypatch)
    assert float_weight_products(embedder.model_file) == 0
    manifest = json.loads((embedder.folder / "quillfen_model.json").read_text())
    if KNOWN_MODELS[name].integer_graph:
        assert manifest["integer_graph"]["lowest_sample_cosine"] >= 0.99
        pinned = OnnxEmbedder(embedder.folder, model_file=embedder.folder / REFERENCE_GRAPH)
        texts = QUERIES + PASSAGES
        assert (pinned.encode(texts) * embedder.encode(texts)).sum(axis=1).min() >= 0.99
