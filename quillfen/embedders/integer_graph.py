"""Integer matrix products for a model whose int8 weights are multiplied in floating point.

Some int8 exports store each weight matrix as int8 values and a scale, but turn them
back into floats inside the graph (``Cast`` then ``Mul``) and multiply with a plain
``MatMul``: the file is small, the arithmetic is not faster. :func:`build_integer_graph`
folds those weights into float constants (exactly ``values * scale``) and hands the
graph to onnxruntime's dynamic quantization, which gives every such product an
``MatMulInteger`` over the same per-column int8 weights and activations quantized as
they arrive. Embedding tables (``Gather``) keep their own int8 storage untouched.
"""

from __future__ import annotations

import logging
from pathlib import Path
from typing import Dict, List, Set

#: Operators that multiply by a weight matrix in floating point.
FLOAT_PRODUCTS = ("MatMul", "Gemm")


def _load(path: Path):
    import onnx

    return onnx.load(str(path))


def _constant_names(graph) -> Set[str]:
    """Names whose value is fixed: initializers, and outputs of nodes computed only from them."""
    constant = {i.name for i in graph.initializer}
    for node in graph.node:  # nodes are stored in topological order
        if node.op_type == "Constant" or (node.input and all(name in constant for name in node.input if name)):
            constant.update(node.output)
    return constant


def float_weight_products(model) -> int:
    """How many ``MatMul``/``Gemm`` nodes of ``model`` (a ModelProto or a path) multiply by a
    constant matrix in floating point."""
    graph = (_load(Path(model)) if isinstance(model, (str, Path)) else model).graph
    constant = _constant_names(graph)
    return sum(1 for node in graph.node
               if node.op_type in FLOAT_PRODUCTS and any(name in constant for name in node.input[:2]))


def fold_dequantized_weights(model) -> int:
    """Replaces every ``Mul(Cast(int8 constant), float constant)`` that feeds only matrix
    products by one float initializer; returns how many were folded."""
    from onnx import TensorProto, numpy_helper

    graph = model.graph
    initializers = {i.name: i for i in graph.initializer}
    consumers: Dict[str, List] = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)
    producers = {out: node for node in graph.node for out in node.output}
    folded, dropped = [], set()
    for mul in graph.node:
        if mul.op_type != "Mul" or len(mul.input) != 2:
            continue
        if not all(n.op_type in FLOAT_PRODUCTS for n in consumers.get(mul.output[0], [])):
            continue
        cast, scale = (producers.get(mul.input[0]), mul.input[1])
        if cast is None or cast.op_type != "Cast":
            cast, scale = producers.get(mul.input[1]), mul.input[0]
        if cast is None or cast.op_type != "Cast" or scale not in initializers:
            continue
        values = initializers.get(cast.input[0])
        if values is None or values.data_type != TensorProto.INT8 or len(consumers[cast.output[0]]) != 1:
            continue
        weight = numpy_helper.to_array(values).astype("float32") * numpy_helper.to_array(initializers[scale])
        folded.append(numpy_helper.from_array(weight.astype("float32"), mul.output[0]))
        dropped.update((id(mul), id(cast)))
    if not folded:
        return 0
    kept = [node for node in graph.node if id(node) not in dropped]
    del graph.node[:]
    graph.node.extend(kept)
    graph.initializer.extend(folded)
    used = {name for node in graph.node for name in node.input} | {o.name for o in graph.output}
    unused = [i for i in graph.initializer if i.name not in used]
    for initializer in unused:
        graph.initializer.remove(initializer)
    return len(folded)


def build_integer_graph(source: Path, target: Path) -> int:
    """Writes to ``target`` the model at ``source`` with its weight products in int8
    (see the module docstring); returns how many products were converted.

    Raises ImportError when onnx or onnxruntime's quantization tools are missing, and
    ValueError when the model has no floating-point weight product to convert.
    """
    import onnx
    from onnxruntime.quantization import QuantType, quantize_dynamic

    model = _load(source)
    fold_dequantized_weights(model)
    products = float_weight_products(model)
    if products == 0:
        raise ValueError(f"'{source}' has no floating-point weight product to convert")
    staged = target.with_name(target.name + ".folded")
    onnx.save(model, str(staged))
    advice = _DropAdvice()
    logging.getLogger().addFilter(advice)
    try:
        quantize_dynamic(staged, target, op_types_to_quantize=list(FLOAT_PRODUCTS), per_channel=True,
                         weight_type=QuantType.QInt8)
    finally:
        logging.getLogger().removeFilter(advice)
        staged.unlink(missing_ok=True)
    return products


class _DropAdvice(logging.Filter):
    """Drops the quantizer's advice to pre-process the model (shape inference for static
    quantization), which does not apply to dynamic quantization of weights."""

    def filter(self, record: logging.LogRecord) -> bool:
        return "pre-processing" not in record.getMessage()
