"""Writes the lexical graph of the demo: the trained demo network of
examples/model/ with a lexical projection added (examples/lex_model.py),
exported with its fourth input "lex_features".

The demo corpus has no lexical features to train that projection on, so it is
left at zero: the graph gives exactly the trained network's logits, and the
demo uses it to show the lexical engine's top-K POS and morphology scores.

    PYTHONPATH=. python examples/make_lex_demo.py
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from examples.lex_model import LEX_FEATURE_DIM, UnifiedP2GLex, export_lex_onnx  # noqa: E402

MODEL = HERE / "model"


def weights_to_state_dict(weights: dict) -> dict:
    return {name: torch.tensor(t["data"], dtype=torch.float32).reshape(t["shape"]) for name, t in weights.items()}


def main(argv=None) -> int:
    # It takes no options; parsing still answers --help, and refuses anything
    # else, before the shipped files are rewritten.
    argparse.ArgumentParser(description="Rewrite examples/model/unifie_p2g_lex.onnx and its vocabulary from the "
                                        "demo network of examples/model.").parse_args(argv)
    vocab = json.loads((MODEL / "unifie_p2g_vocab.json").read_text(encoding="utf-8"))
    weights = json.loads((MODEL / "unifie_p2g_weights.json").read_text(encoding="utf-8"))
    model = UnifiedP2GLex.from_config(vocab["config"])
    missing, unexpected = model.load_state_dict(weights_to_state_dict(weights), strict=False)
    assert missing == ["lex_projection.weight"] and not unexpected, (missing, unexpected)
    with torch.no_grad():
        model.lex_projection.weight.zero_()
    model.eval()
    graph = export_lex_onnx(model, MODEL / "unifie_p2g_lex.onnx")
    vocab["config"]["lex_feature_dim"] = LEX_FEATURE_DIM
    lex_vocab = MODEL / "unifie_p2g_lex_vocab.json"
    lex_vocab.write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    print(f"wrote {graph} and {lex_vocab}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
