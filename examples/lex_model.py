"""A network with lexical features, for the lexical graph engine
(`talvero_p2g.moteur_graphe_lex.OnnxInferenceEngineV2`), and its files.

`UnifiedP2GLex` extends `UnifiedP2G` with a projection of the 24 lexical
features of every word (`LEX_FEATURE_DIM`) into its word level: each word
vector gains `lex_projection(lex_features)` before the word BiLSTM. The
projection has no bias, so all-zero features leave the network exactly the
plain `UnifiedP2G` with the same weights.

    from examples.lex_model import make_lex_model
    paths = make_lex_model("out/", seed=0)
    # {"vocab", "weights", "onnx" (plain graph), "onnx_lex" (four inputs)}

The graph with the fourth input has the inputs "char_ids", "word_starts",
"word_ends" (int64 [1, T], [1, W], [1, W]) and "lex_features" (float32
[1, W, 24]) and the outputs of the plain graph.

Command line: python examples/lex_model.py OUT_DIR [--seed N] [--word-feedback] [--small]
"""
from __future__ import annotations

import argparse
import json
import sys
import warnings
from pathlib import Path

import torch
from torch import nn

try:
    from examples.model_files import ONNX_OPSET, output_names, write_model_files
    from examples.random_model import SMALL_SIZES, build_random_model
except ImportError:  # run as a script from the examples folder
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from examples.model_files import ONNX_OPSET, output_names, write_model_files
    from examples.random_model import SMALL_SIZES, build_random_model

from talvero_p2g.modele import UnifiedP2G

LEX_FEATURE_DIM = 24
ONNX_LEX_FILE = "unifie_p2g_lex.onnx"
LEXICON_FILE = Path(__file__).with_name("lexique_fr.json")


class UnifiedP2GLex(UnifiedP2G):
    """UnifiedP2G whose word vectors also receive the word's lexical features."""

    def __init__(self, *args, lex_feature_dim: int = LEX_FEATURE_DIM, **kwargs):
        super().__init__(*args, **kwargs)
        self.lex_projection = nn.Linear(lex_feature_dim, 2 * self.char_hidden_dim, bias=False)

    def forward(self, char_ids, char_lengths=None, word_starts=None, word_ends=None, word_lengths=None,
                lex_features=None):
        if lex_features is None:
            return super().forward(char_ids, char_lengths, word_starts, word_ends, word_lengths)
        # The network's own computation, unpacked as under an export, with the
        # lexical projection added to the word vectors.
        emb = self.char_dropout(self.char_embedding(char_ids))
        char_out, _ = self.char_lstm(emb)
        char_out = self.char_dropout(char_out)
        hc = self.char_hidden_dim
        fwd, bwd = char_out[:, :, :hc], char_out[:, :, hc:]
        max_seq = fwd.shape[1] - 1
        end_idx = word_ends.unsqueeze(-1).expand(-1, -1, hc).clamp(0, max_seq)
        start_idx = word_starts.unsqueeze(-1).expand(-1, -1, hc).clamp(0, max_seq)
        word_repr = torch.cat([torch.gather(fwd, 1, end_idx), torch.gather(bwd, 1, start_idx)], dim=-1)
        word_repr = word_repr + self.lex_projection(lex_features)
        word_out, _ = self.word_lstm(word_repr)
        word_out = self.word_dropout(word_out)
        result = {}
        if self.word_feedback:
            grid = torch.arange(char_out.shape[1], device=char_ids.device).view(1, -1, 1)
            in_word = (word_starts.unsqueeze(1) <= grid) & (grid <= word_ends.unsqueeze(1))
            idx = in_word.long().argmax(dim=-1)
            at_char = torch.gather(word_out, 1, idx.unsqueeze(-1).expand(-1, -1, word_out.shape[-1]))
            at_char = at_char * in_word.any(dim=-1, keepdim=True).float()
            result["p2g_logits"] = self.p2g_head(torch.cat([char_out, at_char], dim=-1))
        else:
            result["p2g_logits"] = self.p2g_head(char_out)
        result["pos_logits"] = self.pos_head(word_out)
        for name, head in self.morpho_heads.items():
            result["morpho_" + name + "_logits"] = head(word_out)
        return result


class _LexGraphInputs(nn.Module):
    """The network seen with the lexical graph's four inputs."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, char_ids, word_starts, word_ends, lex_features):
        out = self.model(char_ids, None, word_starts, word_ends, torch.ones(1, dtype=torch.long), lex_features)
        return tuple(out.values())


def build_lex_model(*, seed: int = 0, word_feedback: bool = False, sizes: dict | None = None,
                    spread: float = 4.0):
    """(model, vocabs): the random network of `build_random_model` with the same
    seed and sizes, plus a seeded lexical projection."""
    base, vocabs = build_random_model(seed=seed, word_feedback=word_feedback, sizes=sizes, spread=spread)
    model = UnifiedP2GLex.from_config(base.get_config())
    model.load_state_dict(base.state_dict(), strict=False)
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        model.lex_projection.weight.copy_(torch.randn(model.lex_projection.weight.shape, generator=gen))
    return model.eval(), vocabs


def export_lex_onnx(model, path, *, opset: int = ONNX_OPSET) -> Path:
    """Exports the four-input graph of `model` (evaluation mode) to `path`."""
    path = Path(path)
    names = output_names(model)
    example = (torch.tensor([[2, 5, 6, 4, 7, 8, 3]]), torch.tensor([[1, 4]]), torch.tensor([[2, 5]]),
               torch.zeros(1, 2, model.lex_projection.in_features))
    axes = {"char_ids": {1: "chars"}, "word_starts": {1: "words"}, "word_ends": {1: "words"},
            "lex_features": {1: "words"}, "p2g_logits": {1: "chars"}}
    for name in names[1:]:
        axes[name] = {1: "words"}
    wrapper = _LexGraphInputs(model).eval()
    with warnings.catch_warnings(), torch.no_grad():
        warnings.simplefilter("ignore")
        torch.onnx.export(wrapper, example, str(path),
                          input_names=["char_ids", "word_starts", "word_ends", "lex_features"],
                          output_names=names, dynamic_axes=axes, opset_version=opset, dynamo=False)
    return path


def make_lex_model(folder, *, seed: int = 0, word_feedback: bool = False, sizes: dict | None = None) -> dict:
    """Writes the vocabulary file (its config with "lex_feature_dim": 24), the
    weights file, the plain graph and the four-input graph of the model."""
    model, vocabs = build_lex_model(seed=seed, word_feedback=word_feedback, sizes=sizes)
    folder = Path(folder)
    paths = write_model_files(model, vocabs, folder)
    vocab = json.loads(paths["vocab"].read_text(encoding="utf-8"))
    vocab["config"]["lex_feature_dim"] = model.lex_projection.in_features
    paths["vocab"].write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    paths["onnx_lex"] = export_lex_onnx(model, folder / ONNX_LEX_FILE)
    return paths


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the files of a random network with lexical features.")
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--word-feedback", action="store_true")
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args(argv)
    paths = make_lex_model(args.out_dir, seed=args.seed, word_feedback=args.word_feedback,
                           sizes=SMALL_SIZES if args.small else None)
    for kind, path in paths.items():
        print(f"{kind}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
