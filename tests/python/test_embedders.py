"""Embedders: the ONNX embedder on a tiny model built here, the hashing embedder, name resolution."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest

pytest.importorskip("onnxruntime")
pytest.importorskip("tokenizers")
pytest.importorskip("onnx")

import tiny_models  # noqa: E402
from tiny_models import expected, make_folder  # noqa: E402

from quillfen.embedders import (  # noqa: E402
    Embedder,
    HashingEmbedder,
    OnnxEmbedder,
    check_embedder,
    load_embedder,
)
from quillfen.embedders.models import hub_snapshot  # noqa: E402

TEXTS = ["tea at four", "green tea", "coffee at nine black cup", "cup", "nine black green tea at four"]
MEAN_NO_NORM = {"modules.json": [{"type": "sentence_transformers.models.Transformer"}]}
CLS = {"1_Pooling/config.json": {"pooling_mode_cls_token": True, "pooling_mode_mean_tokens": False}}


def close(a, b):
    np.testing.assert_allclose(np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "configs, options, pooling, normalize, token_types, layout",
    [
        ({}, {}, "mean", True, False, "model.onnx"),
        ({}, {}, "mean", True, True, "model.onnx"),
        ({}, {}, "mean", True, False, "onnx/model.onnx"),
        (MEAN_NO_NORM, {}, "mean", False, False, "model.onnx"),
        ({"modules.json": [{"type": "sentence_transformers.models.Normalize"}]}, {}, "mean", True, False, "model.onnx"),
        (CLS, {}, "cls", True, False, "model.onnx"),
        (CLS, {"pooling": "mean", "normalize": False}, "mean", False, True, "model.onnx"),
        ({}, {"pooling": "cls"}, "cls", True, True, "model.onnx"),
    ],
    ids=["mean", "token-types", "onnx-subfolder", "no-normalize-module", "normalize-module", "cls-config",
         "arguments-override-config", "cls-argument"],
)
def test_pooling_and_normalisation_across_a_padded_batch(tmp_path, configs, options, pooling, normalize,
                                                         token_types, layout):
    folder = make_folder(tmp_path / "m", layout=layout, configs=configs, token_types=token_types)
    embedder = OnnxEmbedder(folder, **options)
    assert (embedder.pooling, embedder.normalize, embedder.dimension) == (pooling, normalize, tiny_models.DIM)
    # One batch of texts of different lengths: padding ([PAD] has a huge row) must not reach the pool.
    got = embedder.embed_documents(TEXTS)
    for text, vector in zip(TEXTS, got):
        close(vector, expected(text, pooling=pooling, normalize=normalize, token_types=token_types))
    if normalize:
        assert all(math.isclose(np.linalg.norm(v), 1.0, rel_tol=1e-5) for v in got)


def test_model_with_pooled_output_is_used_as_is(tmp_path):
    embedder = OnnxEmbedder(make_folder(tmp_path, pooled_output=True), normalize=False)
    rows = tiny_models.table()[tiny_models.ids("tea at nine")]
    close(embedder.embed_query("tea at nine"), rows.max(axis=0))


@pytest.mark.parametrize("batch_size", [1, 2, 3, 32])
def test_batching_keeps_input_order(tmp_path, batch_size):
    embedder = OnnxEmbedder(make_folder(tmp_path), batch_size=batch_size)
    texts = TEXTS + list(reversed(TEXTS))
    close(embedder.embed_documents(texts), [expected(t) for t in texts])
    assert embedder.embed_documents([]) == []


@pytest.mark.parametrize(
    "configs, options, max_tokens",
    [
        ({}, {"max_tokens": 2}, 2),
        ({"sentence_bert_config.json": {"max_seq_length": 3}}, {}, 3),
        ({"config.json": {"max_position_embeddings": 1, "hidden_size": 4}}, {}, 1),
        ({"sentence_bert_config.json": {"max_seq_length": 3}}, {"max_tokens": 4}, 4),
    ],
    ids=["argument", "sentence-bert-config", "model-config", "argument-wins"],
)
def test_truncation(tmp_path, configs, options, max_tokens):
    embedder = OnnxEmbedder(make_folder(tmp_path, configs=configs), **options)
    long_text = "coffee at nine black cup green tea"
    assert embedder.max_tokens == max_tokens
    assert embedder.token_counts([long_text, "tea"]) == [max_tokens, 1]
    close(embedder.embed_query(long_text), expected(long_text, max_tokens=max_tokens))


@pytest.mark.parametrize(
    "configs, options",
    [
        ({"config_sentence_transformers.json": {"prompts": {"query": "query ", "passage": "passage "}}}, {}),
        ({"config_sentence_transformers.json": {"prompts": {"query": "query ", "document": "passage "}}}, {}),
        ({}, {"query_prefix": "query ", "document_prefix": "passage "}),
    ],
    ids=["prompts-passage", "prompts-document", "arguments"],
)
def test_prefixes_for_queries_and_documents(tmp_path, configs, options):
    embedder = OnnxEmbedder(make_folder(tmp_path, configs=configs), **options)
    close(embedder.embed_query("green tea"), expected("query green tea"))
    close(embedder.embed_documents(["green tea"])[0], expected("passage green tea"))
    # encode() embeds exactly what it is given.
    close(embedder.encode(["green tea"])[0], expected("green tea"))


def test_checksum_follows_weights_tokenizer_and_settings(tmp_path):
    base = OnnxEmbedder(make_folder(tmp_path / "a")).checksum
    assert OnnxEmbedder(make_folder(tmp_path / "b")).checksum == base  # same files elsewhere
    assert OnnxEmbedder(make_folder(tmp_path / "c", seed=8)).checksum != base
    assert OnnxEmbedder(tmp_path / "a", pooling="cls").checksum != base
    assert OnnxEmbedder(tmp_path / "a", query_prefix="query ").checksum != base
    tokenizer = tmp_path / "a" / "tokenizer.json"
    data = json.loads(tokenizer.read_text())
    data["model"]["vocab"]["extra"] = len(data["model"]["vocab"])
    tokenizer.write_text(json.dumps(data))
    assert OnnxEmbedder(tmp_path / "a").checksum != base


@pytest.mark.parametrize(
    "prepare, options, message",
    [
        (lambda f: (f / "model.onnx").unlink(), {}, "no model.onnx or onnx/model.onnx"),
        (lambda f: (f / "tokenizer.json").unlink(), {}, "no tokenizer.json"),
        (lambda f: (f / "model.onnx").write_bytes(b"not a model"), {}, "onnxruntime cannot load"),
        (lambda f: None, {"pooling": "max"}, "pooling must be one of mean, cls"),
        (lambda f: None, {"batch_size": 0}, "batch_size must be a positive int"),
        (lambda f: None, {"max_tokens": -1}, "max_tokens must be a positive int"),
        (lambda f: (f / "1_Pooling").mkdir() or (f / "1_Pooling" / "config.json").write_text(
            '{"word_embedding_dimension": 8, "pooling_mode_mean_tokens": true}'), {}, "states dimension 8"),
        (lambda f: (f / "modules.json").write_text("{broken"), {}, "cannot read"),
        (lambda f: tiny_models.write_model(f / "model.onnx", extra_input="position_ids"), {},
         "cannot fill: position_ids"),
    ],
    ids=["no-model", "no-tokenizer", "corrupt-model", "bad-pooling", "bad-batch", "bad-max-tokens",
         "dimension-mismatch", "broken-config", "unknown-input"],
)
def test_bad_folders_and_arguments(tmp_path, prepare, options, message):
    folder = make_folder(tmp_path)
    prepare(folder)
    with pytest.raises(ValueError, match=message):
        OnnxEmbedder(folder, **options)


def test_missing_folder():
    with pytest.raises(ValueError, match="does not exist"):
        OnnxEmbedder("/nonexistent/model-folder")


def test_shared_between_threads(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    embedder = OnnxEmbedder(make_folder(tmp_path), batch_size=2, threads=1)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda t: embedder.embed_documents([t, t + " tea"]), TEXTS * 4))
    for text, (a, b) in zip(TEXTS * 4, results):
        close(a, expected(text))
        close(b, expected(text + " tea"))


class TestResolution:
    def test_names_folders_and_objects(self, tmp_path):
        hashing = load_embedder("hashing", dim=16)
        assert isinstance(hashing, HashingEmbedder) and hashing.dimension == 16
        folder = make_folder(tmp_path / "tiny-model")
        for spec in (folder, str(folder)):
            embedder = load_embedder(spec)
            assert isinstance(embedder, OnnxEmbedder) and embedder.name == "tiny-model"
        own = load_embedder(OnnxEmbedder(folder, name="mine"))
        assert own.name == "mine" and isinstance(own, Embedder)

    @pytest.mark.parametrize(
        "spec, kwargs, message",
        [
            ("hashing", {}, "dim is required"),
            ("no-such-model", {}, "unknown embedder 'no-such-model'"),
            ("all-MiniLM-L6-v2", {}, r"not installed; run: quillfen models --install all-MiniLM-L6-v2"),
            (object(), {}, "lacks embed_documents, embed_query, name"),
        ],
    )
    def test_errors(self, spec, kwargs, message):
        with pytest.raises(ValueError, match=message):
            load_embedder(spec, **kwargs)

    def test_protocol_check_names_bad_members(self):
        class Partial:
            name = "partial"
            dimension = 0

            def embed_documents(self, texts):
                return []

            def embed_query(self, text):
                return []

        with pytest.raises(ValueError, match="lacks dimension"):
            check_embedder(Partial())

    def test_hashing_embedder_matches_the_native_one(self, mock_model):
        import _quillfen_ext as ext

        native = ext.NativeEngine(":memory:", 16)
        native.load_embedding_model(mock_model(16))
        embedder = HashingEmbedder(16)
        texts = ["hello world", "", "ABC abc!!"]
        assert embedder.embed_documents(texts) == [native.embed(t) for t in texts]
        assert embedder.embed_query("hello world") == native.embed("hello world")


class TestHubCache:
    def test_snapshot_named_by_the_ref_is_used(self, tmp_path, monkeypatch):
        monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path))
        entry = tmp_path / "models--org--tiny"
        old = make_folder(entry / "snapshots" / "aaa")
        make_folder(entry / "snapshots" / "bbb", seed=9)
        (entry / "refs").mkdir()
        (entry / "refs" / "main").write_text("aaa\n")
        assert hub_snapshot("org/tiny") == old
        embedder = load_embedder("org/tiny")
        assert embedder.name == "org/tiny"
        close(embedder.embed_query("tea"), expected("tea"))
        from quillfen import Engine

        with Engine(tmp_path / "hub.db", embedder="org/tiny") as engine:
            engine.add_texts({"a": "green tea"})
        with Engine(tmp_path / "hub.db") as again:  # reopened under the same name
            assert again.embedder == "org/tiny" and again.search("tea", k=1)[0].document_id == "a"

    def test_offline_and_missing(self, tmp_path, monkeypatch):
        monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path))
        monkeypatch.setenv("HF_HUB_OFFLINE", "1")
        with pytest.raises(ValueError, match="not in the cache .* HF_HUB_OFFLINE is set"):
            load_embedder("org/absent")
        with pytest.raises(ValueError, match="look like 'org/name'"):
            hub_snapshot("org/")
