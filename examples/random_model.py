"""A random `UnifiedP2G` model with its vocabularies and its three files, for
tests and benchmarks of every engine.

    from examples.random_model import make_random_model, build_random_model, SMALL_SIZES

    paths = make_random_model(tmp_path, seed=0, word_feedback=False, sizes=SMALL_SIZES)
    # {"vocab": Path, "weights": Path, "onnx": Path or None}
    model, vocabs = build_random_model(seed=0, sizes=SMALL_SIZES)   # the same network, in memory

The vocabularies hold French IPA characters (nasal vowels as base letter plus
U+0303, which is a token of its own), French grapheme labels with "_CONT", the
empty label and "<PAD>", the POS tags of the lexicon and six morphological
features. Their content is fixed; the seed shuffles their ids (id 0 is always
"<PAD>", and "<UNK>" is character id 1) and draws the weights. The network is
in evaluation mode. Equal arguments give equal files.

Command line: python examples/random_model.py OUT_DIR [--seed N] [--word-feedback] [--small] [--no-onnx]
"""
from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

import torch

try:
    from examples.model_files import write_model_files
except ImportError:  # run as a script from the examples folder
    from model_files import write_model_files

IPA_CHARS = ["i", "e", "ɛ", "a", "ɑ", "ɔ", "o", "u", "y", "ø", "œ", "ə",
             "p", "b", "t", "d", "k", "ɡ", "f", "v", "s", "z", "ʃ", "ʒ",
             "m", "n", "ɲ", "ŋ", "l", "ʁ", "j", "w", "ɥ", "\u0303", "ː"]
MARKERS = ["<BOS>", "<SEP>", "<EOS>"]
P2G_LABELS = ["_CONT", "",
              "a", "à", "â", "e", "é", "è", "ê", "ë", "i", "î", "ï", "o", "ô", "u", "ù", "û", "y",
              "ai", "ei", "au", "eau", "ou", "oi", "eu", "œu", "an", "en", "am", "em", "on", "om",
              "in", "im", "ain", "ein", "un",
              "b", "bb", "c", "cc", "ç", "ch", "d", "dd", "f", "ff", "g", "gg", "gu", "ge", "gn",
              "h", "j", "k", "l", "ll", "m", "mm", "n", "nn", "p", "pp", "ph", "qu", "r", "rr",
              "s", "ss", "sc", "t", "tt", "th", "v", "w", "x", "z",
              "es", "ent", "et", "ez", "er", "ts", "ds", "ls"]
POS_TAGS = ["ADJ", "ADJ:dem", "ADJ:ind", "ADJ:int", "ADJ:num", "ADJ:pos", "ADV", "ART:def", "ART:ind",
            "AUX", "CON", "INTJ", "NOM", "PRE", "PRO:dem", "PRO:ind", "PRO:int", "PRO:per", "PRO:pos",
            "PRO:rel", "VER"]
MORPHO_VALUES = {
    "Number": ["_", "Sing", "Plur"],
    "Gender": ["_", "Masc", "Fem"],
    "Person": ["_", "1", "2", "3"],
    "VerbForm": ["_", "Fin", "Inf", "Part", "Ger"],
    "Mood": ["_", "Ind", "Sub", "Cnd", "Imp"],
    "Tense": ["_", "Pres", "Past", "Imp", "Fut"],
}

# The network's own defaults, and a small network for fast tests.
DEFAULT_SIZES = {"char_embed_dim": 64, "char_hidden_dim": 160, "char_num_layers": 2,
                 "word_hidden_dim": 192, "word_num_layers": 1}
SMALL_SIZES = {"char_embed_dim": 16, "char_hidden_dim": 16, "char_num_layers": 2,
               "word_hidden_dim": 12, "word_num_layers": 1}
_SIZE_KEYS = set(DEFAULT_SIZES) | {"dropout"}


def _ids(tokens, rng, fixed=("<PAD>",)):
    """Token to id: the `fixed` tokens take ids 0, 1, ... in order, the others
    the remaining ids in a seeded order."""
    rest = [t for t in tokens if t not in fixed]
    ids = list(range(len(fixed), len(fixed) + len(rest)))
    rng.shuffle(ids)
    mapping = {t: i for i, t in enumerate(fixed)}
    mapping.update(zip(rest, ids))
    return mapping


def build_vocabs(seed: int = 0) -> dict:
    """The four maps: char2idx, p2g_label2idx, pos2idx, morpho_vocabs."""
    rng = random.Random(seed)
    return {
        "char2idx": _ids(["<PAD>", "<UNK>"] + MARKERS + IPA_CHARS, rng, fixed=("<PAD>", "<UNK>")),
        "p2g_label2idx": _ids(["<PAD>"] + P2G_LABELS, rng),
        "pos2idx": _ids(["<PAD>"] + POS_TAGS, rng),
        "morpho_vocabs": {feat: _ids(["<PAD>"] + values, rng) for feat, values in MORPHO_VALUES.items()},
    }


def build_random_model(*, seed: int = 0, word_feedback: bool = False, sizes: dict | None = None,
                       spread: float = 4.0):
    """(model, vocabs): a UnifiedP2G in evaluation mode whose parameters are
    PyTorch's default initialisation drawn from `seed`, multiplied by `spread`
    so that the predictions depend on the input rather than on the biases.
    `sizes` overrides the network sizes (keys of DEFAULT_SIZES and "dropout")."""
    from talvero_p2g.modele import UnifiedP2G

    sizes = dict(DEFAULT_SIZES if sizes is None else sizes)
    unknown = set(sizes) - _SIZE_KEYS
    if unknown:
        raise ValueError(f"unknown size keys: {sorted(unknown)}")
    vocabs = build_vocabs(seed)
    morpho_label_sizes = {feat: len(values) for feat, values in vocabs["morpho_vocabs"].items()}
    generator_state = torch.random.get_rng_state()
    try:
        torch.manual_seed(seed)
        model = UnifiedP2G(len(vocabs["char2idx"]), len(vocabs["p2g_label2idx"]), len(vocabs["pos2idx"]),
                           morpho_label_sizes, word_feedback=word_feedback, **sizes)
    finally:
        torch.random.set_rng_state(generator_state)
    with torch.no_grad():
        for p in model.parameters():
            p.mul_(spread)
    return model.eval(), vocabs


def make_random_model(folder, *, seed: int = 0, word_feedback: bool = False, sizes: dict | None = None,
                      onnx: bool = True, spread: float = 4.0) -> dict:
    """Builds the random model of `build_random_model` and writes its files into
    `folder`: returns {"vocab": Path, "weights": Path, "onnx": Path or None}."""
    model, vocabs = build_random_model(seed=seed, word_feedback=word_feedback, sizes=sizes, spread=spread)
    return write_model_files(model, vocabs, folder, onnx=onnx)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the files of a random UnifiedP2G model.")
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--word-feedback", action="store_true")
    parser.add_argument("--small", action="store_true", help="small sizes instead of the network defaults")
    parser.add_argument("--no-onnx", action="store_true")
    args = parser.parse_args(argv)
    paths = make_random_model(args.out_dir, seed=args.seed, word_feedback=args.word_feedback,
                              sizes=SMALL_SIZES if args.small else None, onnx=not args.no_onnx)
    for kind, path in paths.items():
        if path is not None:
            print(f"{kind}: {path}")
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    sys.exit(main())
