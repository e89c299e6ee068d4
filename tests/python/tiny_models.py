"""A tiny ONNX "encoder" and word-level tokenizer, built on the spot for embedder tests.

The model looks each token up in a small table (plus a token-type table when it
takes ``token_type_ids``) and returns the rows as its token states, so every pooled
vector can be worked out by hand from the table.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np

WORDS = ["[PAD]", "[UNK]", "query", "passage", "tea", "coffee", "at", "four", "nine", "green", "black", "cup"]
VOCAB: Dict[str, int] = {w: i for i, w in enumerate(WORDS)}
DIM = 4


def table(seed: int = 7) -> np.ndarray:
    """One row per word; row 0 ([PAD]) is large so that padding leaking into a pool shows."""
    rows = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(len(WORDS), DIM)).astype(np.float32)
    rows[0] = 100.0
    return rows


TYPE_TABLE = np.array([[0.5, -0.5, 0.25, 0.0], [9.0, 9.0, 9.0, 9.0]], dtype=np.float32)


def write_model(
    path: Path,
    *,
    token_types: bool = False,
    pooled_output: bool = False,
    extra_input: Optional[str] = None,
    seed: int = 7,
) -> None:
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"]),
    ]
    initializers = [numpy_helper.from_array(table(seed), "table")]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["words"], axis=0)]
    states = "words"
    if token_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "tokens"]))
        initializers.append(numpy_helper.from_array(TYPE_TABLE, "type_table"))
        nodes.append(helper.make_node("Gather", ["type_table", "token_type_ids"], ["types"], axis=0))
        nodes.append(helper.make_node("Add", ["words", "types"], ["states"]))
        states = "states"
    if extra_input:
        inputs.append(helper.make_tensor_value_info(extra_input, TensorProto.INT64, ["batch", "tokens"]))
    if pooled_output:
        initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
        nodes.append(helper.make_node("ReduceMax", [states, "axis1"], ["pooled"], keepdims=0))
        output = helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["batch", DIM])
    else:
        nodes.append(helper.make_node("Identity", [states], ["last_hidden_state"]))
        output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", DIM])
    graph = helper.make_graph(nodes, "tiny", inputs, [output], initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def write_tokenizer(path: Path) -> None:
    from tokenizers import Tokenizer
    from tokenizers.models import WordLevel
    from tokenizers.pre_tokenizers import Whitespace

    tokenizer = Tokenizer(WordLevel(VOCAB, unk_token="[UNK]"))
    tokenizer.pre_tokenizer = Whitespace()
    tokenizer.save(str(path))


def make_folder(folder: Path, *, layout: str = "model.onnx", configs: Optional[Dict[str, object]] = None,
                **model_options) -> Path:
    """A model folder: the tiny model at ``layout`` beside tokenizer.json, plus config files."""
    folder.mkdir(parents=True, exist_ok=True)
    write_model(folder / layout, **model_options)
    write_tokenizer(folder / "tokenizer.json")
    for name, content in (configs or {}).items():
        target = folder / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(json.dumps(content), encoding="utf-8")
    return folder


def ids(text: str) -> List[int]:
    return [VOCAB.get(w, VOCAB["[UNK]"]) for w in text.split()]


def expected(text: str, *, pooling: str = "mean", normalize: bool = True, max_tokens: Optional[int] = None,
             token_types: bool = False, seed: int = 7) -> np.ndarray:
    """The vector the tiny model gives ``text``, worked out from the tables."""
    rows = table(seed)[ids(text)[:max_tokens]]
    if token_types:
        rows = rows + TYPE_TABLE[0]
    vector = rows[0] if pooling == "cls" else rows.mean(axis=0)
    return vector / np.linalg.norm(vector) if normalize else vector


#: int8 weights and per-column scales of the product in :func:`write_int8_weight_model`.
INT8_WEIGHTS = np.array([[90, -20, 5, 0], [-30, 127, 10, -40], [12, 8, -127, 60], [0, -50, 33, 100]], dtype=np.int8)
INT8_SCALES = np.array([[0.01, 0.02, 0.015, 0.005]], dtype=np.float32)


def write_int8_weight_model(path: Path, seed: int = 3) -> None:
    """A model storing one 4x4 weight matrix as int8 values and scales, turned back into
    floats in the graph (Cast, Mul) and multiplied with a plain MatMul: token states are
    ``table[ids] @ (INT8_WEIGHTS * INT8_SCALES)``. Its table has no outlier row, so that
    quantizing activations loses little."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rows = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(len(WORDS), DIM)).astype(np.float32)
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"]),
    ]
    initializers = [numpy_helper.from_array(rows, "table"), numpy_helper.from_array(INT8_WEIGHTS, "w_q"),
                    numpy_helper.from_array(INT8_SCALES, "w_scale")]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["words"], axis=0),
        helper.make_node("Cast", ["w_q"], ["w_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["w_f", "w_scale"], ["w"]),
        helper.make_node("MatMul", ["words", "w"], ["last_hidden_state"]),
    ]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", DIM])
    graph = helper.make_graph(nodes, "tiny-int8-weights", inputs, [output], initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def write_cross_encoder(path: Path) -> None:
    """A tiny "cross-encoder": one logit per (query, passage) pair, the number of tokens
    of the pair that are "tea" (token type ignored), so relevance can be worked out by hand."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"]),
        helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "tokens"]),
    ]
    is_tea = np.zeros((len(WORDS), 1), dtype=np.float32)
    is_tea[VOCAB["tea"]] = 1.0
    initializers = [numpy_helper.from_array(is_tea, "is_tea"), numpy_helper.from_array(np.array([1], np.int64), "axis")]
    nodes = [
        helper.make_node("Gather", ["is_tea", "input_ids"], ["hits"], axis=0),  # (batch, tokens, 1)
        helper.make_node("ReduceSum", ["hits", "axis"], ["logits"], keepdims=0),  # (batch, 1)
    ]
    output = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])
    graph = helper.make_graph(nodes, "tiny-cross-encoder", inputs, [output], initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
