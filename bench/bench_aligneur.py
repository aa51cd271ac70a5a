"""Benchmark of the grapheme-phoneme aligner: aligns a few thousand French
words (bench/mots_fr.tsv) with the French phoneme-to-graphemes table of
examples/phone_to_graphs_fr.json and prints words per second.

    .venv/bin/python bench/bench_aligneur.py [--rounds N]
"""

import argparse
import json
import time
from pathlib import Path

import one_core

one_core.hold()

from talvero_p2g.utils.aligneur import aligner  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def load_words():
    words = []
    for line in (ROOT / "bench" / "mots_fr.tsv").read_text(encoding="utf-8").splitlines():
        if line:
            spelling, ipa = line.split("\t")
            words.append((spelling, ipa))
    return words


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    table = json.loads((ROOT / "examples" / "phone_to_graphs_fr.json").read_text(encoding="utf-8"))
    words = load_words()

    aligned = sum(aligner(w, p, table)[3] for w, p in words)  # warm-up and check
    best = float("inf")
    for _ in range(args.rounds):
        start = time.perf_counter()
        for w, p in words:
            aligner(w, p, table)
        best = min(best, time.perf_counter() - start)

    print(f"table: {len(table)} keys; words: {len(words)}, aligned: {aligned}")
    print(f"aligner: {len(words) / best:,.0f} words/s "
          f"({best * 1e6 / len(words):.1f} us per word, best of {args.rounds} rounds)")


if __name__ == "__main__":
    main()
