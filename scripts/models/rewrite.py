#!/usr/bin/env python3
"""Install-time graph rewrites of the vision models (made for OpenCV 4.6's ONNX importer; the
network runner reads the rewritten graphs).

Usage:
  rewrite.py prelu IN OUT            PRelu slopes fed through Expand -> the constant slope directly
  rewrite.py upsample IN OUT         Upsample mode "linear" -> "bilinear" (OpenCV's name for it)
  rewrite.py isnet IN OUT [SIZE]     FLOAT16 -> FLOAT everywhere, float-to-float Casts bypassed,
                                     graph cut to its main output; SIZE (default 1024) rescales
                                     the input and every baked Resize size by SIZE / 1024
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def replace_input(graph, old, new):
    """Makes every reader of tensor `old` read `new` instead; a graph output keeps its name (the
    producer of `new` is renamed to it)."""
    if any(out.name == old for out in graph.output):
        old, new = new, old
        for node in graph.node:
            for k, name in enumerate(node.output):
                if name == old:
                    node.output[k] = new
    for node in graph.node:
        for k, name in enumerate(node.input):
            if name == old:
                node.input[k] = new


def drop_unused(graph, keep_outputs):
    """Removes nodes and initializers that no kept output depends on."""
    producer = {o: n for n in graph.node for o in n.output}
    needed, stack = set(), list(keep_outputs)
    while stack:
        name = stack.pop()
        if name in needed:
            continue
        needed.add(name)
        node = producer.get(name)
        if node is not None:
            stack.extend(i for i in node.input if i)
    live = [n for n in graph.node if any(o in needed for o in n.output)]
    del graph.node[:]
    graph.node.extend(live)
    used = {i for n in graph.node for i in n.input} | set(keep_outputs)
    inits = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(inits)
    outs = [o for o in graph.output if o.name in keep_outputs]
    del graph.output[:]
    graph.output.extend(outs)


def rewrite_prelu(model):
    graph = model.graph
    inits = {t.name: t for t in graph.initializer}
    producer = {o: n for n in graph.node for o in n.output}
    count = 0
    for node in graph.node:
        if node.op_type != "PRelu":
            continue
        src = producer.get(node.input[1])
        if src is None or src.op_type != "Expand" or src.input[0] not in inits:
            continue
        node.input[1] = src.input[0]
        count += 1
    if count == 0:
        raise SystemExit("prelu: no PRelu fed through Expand found")
    drop_unused(graph, [o.name for o in graph.output])
    return model


def rewrite_upsample(model):
    count = 0
    for node in model.graph.node:
        if node.op_type != "Upsample":
            continue
        for attr in node.attribute:
            if attr.name == "mode" and attr.s == b"linear":
                attr.s = b"bilinear"
                count += 1
    if count == 0:
        raise SystemExit("upsample: no linear Upsample found")
    return model


def to_float(tensor):
    arr = numpy_helper.to_array(tensor).astype(np.float32)
    out = numpy_helper.from_array(arr, tensor.name)
    return out


def rewrite_isnet(model, size):
    graph = model.graph
    for k, t in enumerate(graph.initializer):
        if t.data_type == TensorProto.FLOAT16:
            graph.initializer[k].CopyFrom(to_float(t))
    for node in graph.node:
        for attr in node.attribute:
            if attr.name == "value" and attr.t.data_type == TensorProto.FLOAT16:
                attr.t.CopyFrom(to_float(attr.t))
            if node.op_type == "Cast" and attr.name == "to" and attr.i == TensorProto.FLOAT16:
                attr.i = TensorProto.FLOAT

    # Element types known after the conversion: every float tensor is FLOAT now.
    types = {}
    for vi in list(graph.input) + list(graph.value_info) + list(graph.output):
        t = vi.type.tensor_type.elem_type
        types[vi.name] = TensorProto.FLOAT if t == TensorProto.FLOAT16 else t
    for t in graph.initializer:
        types[t.name] = t.data_type
    for node in graph.node:
        if node.op_type == "Constant":
            for attr in node.attribute:
                if attr.name == "value":
                    types[node.output[0]] = attr.t.data_type

    # Float-to-float Casts become plain wires.
    keep = []
    for node in graph.node:
        if node.op_type == "Cast":
            to = next(a.i for a in node.attribute if a.name == "to")
            if to == TensorProto.FLOAT and types.get(node.input[0]) == TensorProto.FLOAT:
                replace_input(graph, node.output[0], node.input[0])
                continue
        keep.append(node)
    del graph.node[:]
    graph.node.extend(keep)

    main = graph.output[0].name
    drop_unused(graph, [main])
    del graph.value_info[:]
    for vi in list(graph.input) + list(graph.output):
        if vi.type.tensor_type.elem_type == TensorProto.FLOAT16:
            vi.type.tensor_type.elem_type = TensorProto.FLOAT

    if size != 1024:
        if size % 32 != 0:
            raise SystemExit("isnet: size must be a multiple of 32")
        producer = {o: n for n in graph.node for o in n.output}
        scaled = 0
        for node in graph.node:
            if node.op_type != "Resize" or len(node.input) < 4 or not node.input[3]:
                continue
            concat = producer.get(node.input[3])
            if concat is None or concat.op_type != "Concat":
                raise SystemExit("isnet: Resize sizes not built by Concat")
            const = producer.get(concat.input[1])
            if const is None or const.op_type != "Constant":
                raise SystemExit("isnet: Resize sizes without a constant height and width")
            attr = next(a for a in const.attribute if a.name == "value")
            hw = numpy_helper.to_array(attr.t)
            new = (hw * size) // 1024
            if np.any(new * 1024 != hw * size):
                raise SystemExit("isnet: size %d does not divide Resize size %s" % (size, hw))
            attr.t.CopyFrom(numpy_helper.from_array(new.astype(hw.dtype), attr.t.name))
            scaled += 1
        if scaled == 0:
            raise SystemExit("isnet: no Resize sizes found")
        for vi in list(graph.input) + list(graph.output):
            dims = vi.type.tensor_type.shape.dim
            dims[2].dim_value = size
            dims[3].dim_value = size
    remaining = [t.data_type for t in graph.initializer if t.data_type == TensorProto.FLOAT16]
    if remaining:
        raise SystemExit("isnet: FLOAT16 initializers left")
    return model


def main(argv):
    if len(argv) < 4:
        raise SystemExit(__doc__)
    kind, src, dst = argv[1], argv[2], argv[3]
    model = onnx.load(src)
    if kind == "prelu":
        model = rewrite_prelu(model)
    elif kind == "upsample":
        model = rewrite_upsample(model)
    elif kind == "isnet":
        model = rewrite_isnet(model, int(argv[4]) if len(argv) > 4 else 1024)
    else:
        raise SystemExit("unknown rewrite " + kind)
    onnx.checker.check_model(model)
    onnx.save(model, dst)


if __name__ == "__main__":
    main(sys.argv)
