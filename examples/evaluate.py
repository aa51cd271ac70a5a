"""How well the demo models write French: on the held-out sentences of the
corpus they were trained on, and on French texts of other domains.

    PYTHONPATH=. .venv/bin/python examples/evaluate.py [TEXT ...]

TEXT is a file of French sentences, one a line ('#' starts a comment line);
the default is the two texts of examples/other_domain: manuel_fr.txt,
sentences from household and workshop manuals, and technique_fr.txt,
technical descriptions of machines, networks, materials and programs. Their
IPA is made exactly as the corpus's was (examples/corpus/build_corpus.py:
espeak-ng reads each whole sentence, the corpus keeps the liaisons of
everyday speech, normalise_ipa brings the symbols to the models' convention),
which needs espeak-ng and hunspell (Debian: apt-get install espeak-ng hunspell
hunspell-fr-classical). The held-out
sentences need neither: their IPA is in the corpus. OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are 1 unless set otherwise.

Each model is run by the engine of the demo: examples/model by the native
engine, examples/model_feedback by the array engine. Per model it prints:

- words: share of words spelt right, ignoring case (the models write no
  capital), before and after corriger_phrase_v2;
- no ' -: share of words spelt right once the apostrophes and hyphens that
  the models cannot write are taken out of the right spelling;
- seen / unseen: the same as words, for the words whose spelling occurs, and
  does not occur, in the corpus's training sentences;
- top-3: share of words whose right spelling is among the three spelling
  alternatives of analyser_avec_alternatives;
- sentences: share of sentences with every word right (after correction);
- POS: share of words tagged as the corpus's rules tag them.

Then a few sentences as the first model writes them, after correction.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
from pathlib import Path

# The array engine runs one sentence at a time, whose small matrix products
# lose time on BLAS's default threads: one thread, as the README recommends,
# unless the caller chose otherwise. BLAS reads these when NumPy loads it,
# which no import above does.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(HERE / "corpus"))

from build_corpus import annotate, missing_packages, split_corpus  # noqa: E402

CORPUS = HERE / "corpus" / "corpus_fr.json"
OTHER = [HERE / "other_domain" / "manuel_fr.txt", HERE / "other_domain" / "technique_fr.txt"]
MODELS = [  # (folder, engine module, engine class)
    ("model", "moteur_natif", "PureInferenceEngine"),
    ("model_feedback", "moteur_matriciel", "NumpyInferenceEngine"),
]
TOP_K = 3
NO_MARKS = "no ' -"


def load_engine(folder: str, module: str, cls: str):
    mod = __import__(f"talvero_p2g.{module}", fromlist=[cls])
    path = HERE / folder
    return getattr(mod, cls)(str(path / "unifie_p2g_weights.json"), str(path / "unifie_p2g_vocab.json"))


def model_limits(folder: str) -> str:
    """What the model's vocabularies let it read and write."""
    vocabs = json.loads((HERE / folder / "unifie_p2g_vocab.json").read_text(encoding="utf-8"))["vocabs"]
    weights = json.loads((HERE / folder / "unifie_p2g_weights.json").read_text(encoding="utf-8"))
    parameters = sum(math.prod(tensor["shape"]) for tensor in weights.values())
    symbols = [c for c in vocabs["char2idx"] if not c.startswith("<")]
    labels = [l for l in vocabs["p2g_label2idx"] if not l.startswith("<") and l != "_CONT"]
    marks = {"an apostrophe": lambda l: "'" in l or "’" in l, "a hyphen": lambda l: "-" in l,
             "a capital": lambda l: l != l.lower()}
    writes = [f"{sum(map(test, labels))} write {what}" for what, test in marks.items()]
    shown = " ".join("U+0303" if c == "\u0303" else c for c in symbols)
    # The P2G head's classes also hold padding and "_CONT", which write nothing.
    others = [l for l in vocabs["p2g_label2idx"] if l not in labels]
    return (f"{parameters:,} parameters; reads {len(symbols)} IPA symbols ({shown}), any other character as unknown (id 1); "
            f"{len(vocabs['p2g_label2idx'])} label classes: {', '.join(others)} and {len(labels)} grapheme labels, "
            f"of which {', '.join(writes)}")


def score(engine, records: list[dict], seen: set[str]) -> dict:
    from talvero_p2g.correcteur import corriger_phrase_v2

    n = {"words": 0, "right": 0, "corrected": 0, "top": 0, "pos": 0, "sentences": 0, "sentences_right": 0,
         "seen": 0, "seen_right": 0, "unseen": 0, "unseen_right": 0, "writable_right": 0}
    for record in records:
        tokens = record["tokens"]
        result = engine.analyser_avec_alternatives([t["phone"] for t in tokens], k=TOP_K)
        fixed = corriger_phrase_v2(list(result["ortho"]), list(result["pos"]))
        all_right = True
        for i, tok in enumerate(tokens):
            gold = tok["form"].lower()
            right = result["ortho"][i].lower() == gold
            n["words"] += 1
            n["right"] += right
            n["corrected"] += fixed[i].lower() == gold
            all_right &= fixed[i].lower() == gold
            n["top"] += gold in [alt[0].lower() for alt in result["alternatives"][i]]
            n["pos"] += result["pos"][i] == tok["pos_tag"]
            kind = "seen" if gold in seen else "unseen"
            n[kind] += 1
            n[f"{kind}_right"] += right
            n["writable_right"] += result["ortho"][i].lower() == gold.replace("'", "").replace("-", "")
        n["sentences"] += 1
        n["sentences_right"] += all_right
    return n


def pct(part: int, whole: int) -> str:
    return f"{100 * part / whole:.1f}%" if whole else "-"


def report(title: str, records: list[dict], seen: set[str], engines: list, examples: int = 3) -> None:
    words = [t["form"].lower() for r in records for t in r["tokens"]]
    n_seen = sum(w in seen for w in words)
    print(f"\n{title}: {len(records)} sentences, {len(words)} words "
          f"({n_seen} seen in the training sentences, {len(words) - n_seen} unseen)")
    print(f"  {'model (engine)':<35}{'words':>7}{'corrected':>11}{NO_MARKS:>8}{'seen':>7}{'unseen':>8}"
          f"{'top-3':>7}{'sentences':>11}{'POS':>7}")
    for name, engine in engines:
        n = score(engine, records, seen)
        print(f"  {name:<35}{pct(n['right'], n['words']):>7}{pct(n['corrected'], n['words']):>11}"
              f"{pct(n['writable_right'], n['words']):>8}"
              f"{pct(n['seen_right'], n['seen']):>7}{pct(n['unseen_right'], n['unseen']):>8}"
              f"{pct(n['top'], n['words']):>7}{pct(n['sentences_right'], n['sentences']):>11}"
              f"{pct(n['pos'], n['words']):>7}")
    unwritable = sum("'" in w or "-" in w for w in words)
    print(f"  {unwritable} of the words ({pct(unwritable, len(words))}) hold an apostrophe or a hyphen")
    from talvero_p2g.correcteur import corriger_phrase_v2
    name, engine = engines[0]
    for k in range(examples):
        record = records[k * (len(records) - 1) // max(examples - 1, 1)]
        result = engine.analyser([t["phone"] for t in record["tokens"]])
        print(f"  {record['text']}\n    /{' '.join(t['phone'] for t in record['tokens'])}/\n"
              f"    {' '.join(corriger_phrase_v2(list(result['ortho']), list(result['pos'])))}")


def shown(path: Path) -> str:
    """The path as printed: from the repository's root when it lies there."""
    path = Path(path)
    if path.resolve().is_relative_to(ROOT):
        return path.resolve().relative_to(ROOT).as_posix()
    return str(path)


def read_text(path: Path) -> list[str]:
    return [l.strip() for l in path.read_text(encoding="utf-8").splitlines()
            if l.strip() and not l.lstrip().startswith("#")]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("texts", nargs="*", type=Path, default=OTHER, help="files of French sentences")
    args = ap.parse_args(argv)

    corpus = json.loads(CORPUS.read_text(encoding="utf-8"))
    train, held_out = split_corpus(corpus)
    seen = {t["form"].lower() for r in train for t in r["tokens"]}

    engines = []
    for folder, module, cls in MODELS:
        print(f"examples/{folder}: {model_limits(folder)}")
        engines.append((f"{folder} ({module})", load_engine(folder, module, cls)))

    report("Held-out sentences of the corpus", held_out, seen, engines)

    missing = missing_packages()
    if missing:
        print(f"\nno IPA for {', '.join(map(shown, args.texts))}: missing Debian packages {' '.join(missing)} "
              f"(apt-get install {' '.join(missing)}, as root)")
        return 1
    version = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True).stdout.split()
    print(f"\nIPA of the texts below: espeak-ng {version[3] if len(version) > 3 else '?'}, "
          f"normalised as the corpus")
    for path in args.texts:
        records, _ = annotate(read_text(path))
        unknown = sorted({c for r in records for t in r["tokens"] for c in t["phone"]}
                         - set(engines[0][1].char2idx))
        report(shown(path), records, seen, engines)
        if unknown:
            print(f"  IPA symbols outside the models' set: {' '.join(unknown)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
