"""The two models every bench times, and what it prints about a model.

The default-size network is the one each bench builds with random weights
(embedding 64, character BiLSTM 2 x 160, word BiLSTM 1 x 192); the shipped
models are the demo's, trained by examples/train.py: examples/model for the
native and the graph engines, examples/model_feedback (word feedback) for the
array engine. A model is described from its vocabulary file's config, so that
the words stay those of the files.
"""
from __future__ import annotations

import json
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "examples" / "model"
SHIPPED_FEEDBACK = ROOT / "examples" / "model_feedback"
DEFAULT_LABEL = "default-size, random"


def shipped_label(folder: Path) -> str:
    return f"shipped {folder.relative_to(ROOT).as_posix()}"


def shipped_files(folder: Path) -> dict:
    """The files of a shipped model folder, by the keys of the paths that
    examples/model_files.py's write_model_files returns (as strings)."""
    names = {"vocab": "unifie_p2g_vocab.json", "weights": "unifie_p2g_weights.json", "onnx": "unifie_p2g.onnx"}
    return {kind: str(folder / name) for kind, name in names.items()}


def describe(vocab_path) -> str:
    """The network's sizes, from the config of its vocabulary file."""
    c = json.loads(Path(vocab_path).read_text(encoding="utf-8"))["config"]
    return (f"embedding {c['char_embed_dim']}, char BiLSTM {c['char_num_layers']} x {c['char_hidden_dim']}, "
            f"word BiLSTM {c.get('word_num_layers', 1)} x {c['word_hidden_dim']}, {c['n_etiquettes']} labels, "
            f"{c['n_pos_labels']} POS, {len(c['morpho_label_sizes'])} features"
            + (", word feedback" if c.get("word_feedback") else ""))
