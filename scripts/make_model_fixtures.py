#!/usr/bin/python3
"""Writes the tiny token-classification models of tests/fixtures/model/.

Run with Debian's Python (python3-onnx, python3-numpy):
    /usr/bin/python3 scripts/make_model_fixtures.py

- tokenizer.json: lower-cases, splits at white space, one id per known word;
  "<bos>", "<eos>" and a line break are added tokens.
- lookup.onnx: each token id chooses one label row. The words named like a
  label ("b-person", "i-location", "o") get that label; a few names get the
  person label; every other word (unknown included) gets "O".
- window_probe.onnx: every token of a window of n tokens gets the label
  "B-" of kind number n mod 29, so a test can tell which window labelled it.
- sixty_labels.onnx: logits with 60 classes.
"""
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "model")

KINDS = [
    "ACCOUNT_ID", "AGE", "BANK_ACCOUNT", "COORDINATE", "CREDIT_CARD", "CREDIT_CARD_CVV", "DATE",
    "DATE_OF_BIRTH", "DEVICE_ID", "DRIVER_LICENSE", "EMAIL", "IP_ADDRESS", "LICENSE_NUMBER",
    "LOCATION", "MAC_ADDRESS", "MEDICAL_ID", "NATIONAL_ID", "ORGANIZATION", "PASSPORT", "PASSWORD",
    "PERSON", "PHONE", "POSTCODE", "SECRET", "STREET_ADDRESS", "TAX_ID", "URL", "USERNAME",
    "VEHICLE_ID",
]
LABELS = ["O"] + [f"{p}-{k}" for k in KINDS for p in ("B", "I")]
assert len(LABELS) == 59

# Words of the vocabulary with the label the lookup model gives them.
NAMED = {
    "zoë": "B-PERSON", "brandt": "I-PERSON",
    "quenby": "B-PERSON", "ostrander-vaill": "I-PERSON",
    "mireval": "B-LOCATION",
}
PLAIN = ["the", "letter", "from", "was", "sent", "to", "lives", "in", "met", "and", "a", "word"]


def write(model, name):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name))


def save(nodes, inits, scores, classes, name):
    """Writes a model whose logits, shaped [1, n, classes], are the output
    `scores` of `nodes` plus 0 × the mask: the model reads its second input."""
    nodes = nodes + [
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask_3"]),
        helper.make_node("Mul", ["mask_3", "zero"], ["mask_zero"]),
        helper.make_node("Add", [scores, "mask_zero"], ["logits"]),
    ]
    inits = inits + [numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
                     numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"])
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", classes])
    graph = helper.make_graph(nodes, name, [ids, mask], [logits], inits)
    write(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                            producer_name="kivo-fixtures"), name + ".onnx")


def main():
    os.makedirs(OUT, exist_ok=True)
    vocab = {"[UNK]": 0, "<bos>": 1, "<eos>": 2, "\n": 3}
    for word in [l.lower() for l in LABELS] + list(NAMED) + PLAIN:
        vocab.setdefault(word, len(vocab))
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for t in ("<bos>", "<eos>", "\n")],
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "post_processor": None, "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "[UNK]"},
    }
    with open(os.path.join(OUT, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
        f.write("\n")

    # The lookup model: logits = table[input_ids] (+ 0 × mask).
    table = np.zeros((len(vocab), 59), dtype=np.float32)
    for word, id_ in vocab.items():
        label = NAMED.get(word, "O")
        if word.upper() in LABELS:
            label = word.upper()
        if word == "\n":
            label = "B-LOCATION"
        table[id_, LABELS.index(label)] = 8.0
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["scores"], axis=0)]
    save(nodes, [numpy_helper.from_array(table, "table")], "scores", 59, "lookup")

    # The window probe: label 2 × ((n - 2) mod 29) + 1 on every position.
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Gather", ["shape", "one"], ["length"], axis=0),
        helper.make_node("Sub", ["length", "two"], ["tokens"]),
        helper.make_node("Mod", ["tokens", "kinds"], ["kind"]),
        helper.make_node("Mul", ["kind", "two"], ["double"]),
        helper.make_node("Add", ["double", "one"], ["label"]),
        helper.make_node("Expand", ["label", "shape"], ["labels"]),
        helper.make_node("OneHot", ["labels", "depth", "values"], ["hot"], axis=-1),
    ]
    inits = [
        numpy_helper.from_array(np.array(1, dtype=np.int64), "one"),
        numpy_helper.from_array(np.array(2, dtype=np.int64), "two"),
        numpy_helper.from_array(np.array(29, dtype=np.int64), "kinds"),
        numpy_helper.from_array(np.array(59, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 5.0], dtype=np.float32), "values"),
    ]
    save(nodes, inits, "hot", 59, "window_probe")

    # Sixty classes: logits of zeros shaped [1, n, 60].
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Concat", ["shape", "classes"], ["out_shape"], axis=0),
        helper.make_node("ConstantOfShape", ["out_shape"], ["zeros"],
                         value=numpy_helper.from_array(np.array([0.0], dtype=np.float32))),
    ]
    inits = [numpy_helper.from_array(np.array([60], dtype=np.int64), "classes")]
    save(nodes, inits, "zeros", 60, "sixty_labels")


if __name__ == "__main__":
    main()
