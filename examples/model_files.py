"""Writers of the three model files that the inference engines read, from a
trained (or random) `UnifiedP2G` network and its vocabularies.

- the vocabulary file (JSON): {"config": model.get_config(), "vocabs": {"char2idx",
  "p2g_label2idx", "pos2idx", "morpho_vocabs"}};
- the weights file (JSON): every tensor of the network's state dict under its
  name, as {"shape": [...], "data": [...]} with the data flattened row-major;
- the ONNX graph: inputs "char_ids", "word_starts", "word_ends" (int64, batch
  first, the character and word axes dynamic), outputs "p2g_logits",
  "pos_logits" and "morpho_<feature>_logits" in the network's head order.

Library use:

    from examples.model_files import write_model_files
    paths = write_model_files(model, vocabs, "out/")   # {"vocab", "weights", "onnx"}

Command line:

    python examples/model_files.py MODEL VOCABS OUT_DIR [--no-onnx]

MODEL is a file written by torch.save: a pickled UnifiedP2G, or a dict
{"config": ..., "state_dict": ...}. VOCABS is a JSON file holding the four maps,
or a vocabulary file whose "vocabs" holds them.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
import warnings
from pathlib import Path

import torch

VOCAB_FILE = "unifie_p2g_vocab.json"
WEIGHTS_FILE = "unifie_p2g_weights.json"
ONNX_FILE = "unifie_p2g.onnx"
VOCAB_KEYS = ("char2idx", "p2g_label2idx", "pos2idx", "morpho_vocabs")
INPUT_NAMES = ("char_ids", "word_starts", "word_ends")
ONNX_OPSET = 17


def output_names(model) -> list[str]:
    """The graph's output names, in the order the network returns them."""
    return ["p2g_logits", "pos_logits"] + [f"morpho_{feat}_logits" for feat in model.morpho_heads]


def check_vocabs(model, vocabs: dict) -> None:
    """Refuses vocabularies that cannot belong to `model`: a missing map, an id
    outside the network's classes, or morphology features that are not exactly
    the network's heads (the engines find a head by its feature name)."""
    if not isinstance(vocabs, dict):
        raise TypeError(f"vocabs must be a dict, got {type(vocabs).__name__}")
    for key in VOCAB_KEYS:
        if key not in vocabs:
            raise KeyError(key)
    config = model.get_config()
    limits = [("char2idx", vocabs["char2idx"], config["n_chars"]),
              ("p2g_label2idx", vocabs["p2g_label2idx"], config["n_etiquettes"]),
              ("pos2idx", vocabs["pos2idx"], config["n_pos_labels"])]
    heads = dict(config["morpho_label_sizes"])
    if set(vocabs["morpho_vocabs"]) != set(heads):
        raise ValueError(f"morpho_vocabs features {list(vocabs['morpho_vocabs'])} are not the network's "
                         f"morphology heads {list(heads)}")
    for feat, values in vocabs["morpho_vocabs"].items():
        limits.append((f"morpho_vocabs[{feat!r}]", values, heads[feat]))
    for name, mapping, count in limits:
        for token, idx in mapping.items():
            if not isinstance(idx, int) or isinstance(idx, bool) or not 0 <= idx < count:
                raise ValueError(f"{name}[{token!r}] = {idx!r} is not a class id below {count}")


def vocab_document(model, vocabs: dict) -> dict:
    """The vocabulary file's content."""
    check_vocabs(model, vocabs)
    return {"config": model.get_config(), "vocabs": {key: vocabs[key] for key in VOCAB_KEYS}}


def weights_document(model) -> dict:
    """Every state-dict tensor by name: its shape and its values, row-major.
    Values are written as the doubles equal to the stored numbers, so a reader
    in double precision gets the network's exact weights."""
    doc = {}
    for name, tensor in model.state_dict().items():
        t = tensor.detach().to("cpu").contiguous()
        doc[name] = {"shape": list(t.shape), "data": t.reshape(-1).tolist()}
    return doc


def _write_json(obj, path: Path) -> None:
    # allow_nan=False: a diverged network must not leave a file that only
    # Python's lenient reader accepts.
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def write_vocab_file(model, vocabs: dict, path) -> Path:
    path = Path(path)
    _write_json(vocab_document(model, vocabs), path)
    return path


def write_weights_file(model, path) -> Path:
    path = Path(path)
    doc = weights_document(model)
    for name, entry in doc.items():
        if not all(math.isfinite(x) for x in entry["data"]):
            raise ValueError(f"tensor {name} holds a value that is not finite")
    _write_json(doc, path)
    return path


class _GraphInputs(torch.nn.Module):
    """The network seen with the graph's three inputs. The word level runs only
    when word lengths are given; during an export they take part in no
    computation, so a constant stands in for them and leaves the graph."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, char_ids, word_starts, word_ends):
        word_lengths = torch.ones(1, dtype=torch.long)
        out = self.model(char_ids, None, word_starts, word_ends, word_lengths)
        return tuple(out.values())


def export_onnx(model, path, *, opset: int = ONNX_OPSET) -> Path:
    """Exports `model` in evaluation mode to an ONNX graph at `path`, through
    PyTorch's tracing exporter; every module's training flag is restored."""
    path = Path(path)
    names = output_names(model)
    param = next(model.parameters())
    n_chars = model.get_config()["n_chars"]
    # Two words of two characters: <BOS> w w <SEP> w w <EOS>.
    char_ids = (torch.arange(1, 8) % max(n_chars, 1)).view(1, -1).to(param.device)
    word_starts = torch.tensor([[1, 4]], device=param.device)
    word_ends = torch.tensor([[2, 5]], device=param.device)
    axes = {"char_ids": {0: "batch", 1: "chars"},
            "word_starts": {0: "batch", 1: "words"},
            "word_ends": {0: "batch", 1: "words"},
            "p2g_logits": {0: "batch", 1: "chars"}}
    for name in names[1:]:
        axes[name] = {0: "batch", 1: "words"}
    modes = [(m, m.training) for m in model.modules()]
    wrapper = _GraphInputs(model)
    try:
        wrapper.eval()
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            torch.onnx.export(wrapper, (char_ids, word_starts, word_ends), str(path),
                              input_names=list(INPUT_NAMES), output_names=names, dynamic_axes=axes,
                              opset_version=opset, dynamo=False, do_constant_folding=True)
    finally:
        for m, training in modes:
            m.training = training
    return path


def write_model_files(model, vocabs: dict, out_dir, onnx: bool = True) -> dict:
    """Writes the vocabulary file, the weights file and (when `onnx`) the ONNX
    graph of `model` into `out_dir` (created if needed). Returns their paths as
    {"vocab": Path, "weights": Path, "onnx": Path or None}."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    paths = {"vocab": write_vocab_file(model, vocabs, out_dir / VOCAB_FILE),
             "weights": write_weights_file(model, out_dir / WEIGHTS_FILE),
             "onnx": None}
    if onnx:
        paths["onnx"] = export_onnx(model, out_dir / ONNX_FILE)
    return paths


def _load_model(path):
    try:
        from talvero_p2g.modele import UnifiedP2G
    except ImportError:
        # Run from a source tree: the package sits beside this folder.
        sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
        from talvero_p2g.modele import UnifiedP2G

    obj = torch.load(path, map_location="cpu", weights_only=False)
    if isinstance(obj, UnifiedP2G):
        return obj
    if isinstance(obj, dict) and "config" in obj and "state_dict" in obj:
        model = UnifiedP2G.from_config(dict(obj["config"]))
        model.load_state_dict(obj["state_dict"])
        return model
    raise ValueError(f"{path}: neither a UnifiedP2G nor a dict with 'config' and 'state_dict'")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the engines' model files from a UnifiedP2G network.")
    parser.add_argument("model", help="torch.save file: a UnifiedP2G, or {'config', 'state_dict'}")
    parser.add_argument("vocabs", help="JSON file with the four maps (or a vocabulary file)")
    parser.add_argument("out_dir", help="folder that receives the files")
    parser.add_argument("--no-onnx", action="store_true", help="skip the ONNX graph")
    args = parser.parse_args(argv)
    model = _load_model(args.model).eval()
    with open(args.vocabs, encoding="utf-8") as f:
        vocabs = json.load(f)
    if "vocabs" in vocabs and "char2idx" not in vocabs:
        vocabs = vocabs["vocabs"]
    paths = write_model_files(model, vocabs, args.out_dir, onnx=not args.no_onnx)
    for kind, path in paths.items():
        if path is not None:
            print(f"{kind}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
