#!/usr/bin/python3
"""Writes the model files beside this script. Needs Debian's python3-onnx, which nothing else does.

The model is a streaming transducer with hand-made weights. It hears a tone of 500, 1000 or 2000 Hz as the word
"low", "mid" or "high", once however long the tone lasts.
"""

import math
from pathlib import Path

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = Path(__file__).parent
WORDS = {"low": 500, "mid": 1000, "high": 2000}
VOCABULARY = 1 + len(WORDS)
MEL_BINS = 80
FRAMES = 4
# The log energy that a word's bin must keep through a whole chunk to beat the blank.
THRESHOLD = 2.0


def mel_bin(hz):
    """The recogniser's filters lie evenly on the mel scale between 20 and 7600 Hz."""
    low, tone, high = (math.log(1 + f / 700) for f in (20, hz, 7600))
    return round((tone - low) / (high - low) * (MEL_BINS + 1)) - 1


def tensor(name, *shape, kind=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, kind, shape)


def save(name, nodes, inputs, outputs, constants, **metadata):
    weights = [numpy_helper.from_array(value, key) for key, value in constants.items()]
    graph = helper.make_graph(nodes, name, inputs, outputs, weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=7)
    helper.set_model_props(model, {key: str(value) for key, value in metadata.items()})
    onnx.checker.check_model(model)
    onnx.save(model, str(HERE / f"{name}.onnx"))


def encoder():
    """Scores each word by the least energy of its bin in the chunk, and the blank with 0."""
    save(
        "encoder",
        [
            helper.make_node("Gather", ["x", "bins"], ["energies"], axis=2),
            helper.make_node("ReduceMin", ["energies"], ["least"], axes=[1]),
            helper.make_node("Sub", ["least", "threshold"], ["margin"]),
            helper.make_node("Mul", ["margin", "is_word"], ["out"]),
            helper.make_node("Identity", ["h"], ["next_h"]),
            helper.make_node("Identity", ["c"], ["next_c"]),
        ],
        [tensor("x", "N", FRAMES, MEL_BINS), tensor("h", 1, "N", 1), tensor("c", 1, "N", 1)],
        [tensor("out", "N", 1, VOCABULARY), tensor("next_h", 1, "N", 1), tensor("next_c", 1, "N", 1)],
        {
            "bins": numpy.array([0, *map(mel_bin, WORDS.values())], numpy.int64),
            "threshold": numpy.array(THRESHOLD, numpy.float32),
            "is_word": numpy.array([0] + [1] * len(WORDS), numpy.float32),
        },
        model_type="lstm",
        num_encoder_layers=1,
        T=FRAMES,
        decode_chunk_len=FRAMES,
        rnn_hidden_size=1,
        d_model=1,
    )


def decoder():
    """Forbids the word that was said last."""
    save(
        "decoder",
        [
            helper.make_node("Gather", ["y", "newest"], ["last"], axis=1),
            helper.make_node("Gather", ["penalties", "last"], ["out"]),
        ],
        [tensor("y", "N", 2, kind=TensorProto.INT64)],
        [tensor("out", "N", VOCABULARY)],
        {
            "newest": numpy.array(1, numpy.int64),
            "penalties": numpy.diag([0] + [-1000] * len(WORDS)).astype(numpy.float32),
        },
        vocab_size=VOCABULARY,
        context_size=2,
    )


def joiner():
    save(
        "joiner",
        [helper.make_node("Add", ["encoded", "decoded"], ["out"])],
        [tensor("encoded", "N", VOCABULARY), tensor("decoded", "N", VOCABULARY)],
        [tensor("out", "N", VOCABULARY)],
        {},
    )


if __name__ == "__main__":
    encoder()
    decoder()
    joiner()
    symbols = ["<blk>", *(f"\u2581{word}" for word in WORDS)]
    (HERE / "tokens.txt").write_text("".join(f"{symbol} {number}\n" for number, symbol in enumerate(symbols)), "utf-8")
