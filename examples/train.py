"""Trains a small UnifiedP2G on the demo corpus and writes its three model files.

    python examples/train.py [--epochs 70] [--minutes 10] [--out examples/model_trained] [--overwrite] [--seed 0]

It writes into a folder of its own (examples/model_trained unless --out names
another) and refuses, before training, to replace a folder that already holds
a model, such as the shipped examples/model, unless given --overwrite, and an
--out that cannot become a model folder (a file, a path under a file, a folder
it may not write in) or that is empty, as an unset shell variable gives.

1. Reads examples/corpus/corpus_fr.json (annotated sentences with liaison in
   the IPA) and examples/phone_to_graphs_fr.json (the aligner's table).
2. Builds UnifiedP2GDataset over the corpus with empty maps, then fills the
   vocabularies from the training sentences' items: the dataset encodes at each
   access through the maps it holds, so filling them afterwards is enough.
3. Phase 1: a short pre-training on the isolated words of the training
   sentences (LexiqueP2GDataset, collate_lexique, P2G loss only).
4. Phase 2: the whole network on sentences (collate_unified, MultiTaskLoss)
   for a fixed number of epochs (a few minutes on two CPU threads; --minutes
   caps the time on a slow machine), with a progress bar.
5. Reports the spelling and POS accuracy on held-out sentences (every tenth
   sentence of the corpus, never trained on) and writes the vocabulary, weights
   and ONNX files with examples/model_files.py.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "corpus"))

from talvero_p2g.modele import (  # noqa: E402
    LexiqueP2GDataset, MultiTaskLoss, UnifiedP2G, UnifiedP2GDataset, collate_lexique, collate_unified)
from talvero_p2g.utils.etiquettes import reconstruct_ortho  # noqa: E402
from model_files import ONNX_FILE, VOCAB_FILE, WEIGHTS_FILE, write_model_files  # noqa: E402
from build_corpus import split_corpus  # noqa: E402

CORPUS = HERE / "corpus" / "corpus_fr.json"
TABLE = HERE / "phone_to_graphs_fr.json"
FEATURES = ("Number", "Gender", "Person", "VerbForm", "Mood", "Tense")
SPECIALS = ("<PAD>", "<UNK>", "<BOS>", "<EOS>", "<SEP>")
OUT = HERE / "model_trained"
# What a model folder holds: a folder with any of these is not replaced unasked.
MODEL_FILES = (VOCAB_FILE, WEIGHTS_FILE, ONNX_FILE, "training_report.json")

# Small enough that the three model files stay well under 10 MB.
NETWORK = dict(char_embed_dim=32, char_hidden_dim=64, char_num_layers=2,
               word_hidden_dim=64, word_num_layers=1, dropout=0.2)


def out_refusal(out: Path, overwrite: bool) -> str | None:
    """Why `out` cannot become the model folder, or None. Tried for real
    before the minutes of training rather than found at their end: the
    folders it lacks are made and a file is written in it, then both are taken
    away again; the model files it holds must be files this process may write."""
    present = [name for name in MODEL_FILES if os.path.lexists(out / name)]
    if present and not overwrite:
        return (f"{out} already holds a model ({', '.join(present)}): give --overwrite to replace it, "
                f"or --out with another folder")
    made = []
    try:
        for folder in (*reversed(out.parents), out):
            if not folder.is_dir():
                folder.mkdir()
                made.append(folder)
        handle, probe = tempfile.mkstemp(dir=out)
        os.close(handle)
        os.unlink(probe)
        for name in present:
            open(out / name, "ab").close()  # writes nothing
    except FileExistsError as exc:
        return f"{out} cannot become a model folder: {exc.filename} exists and is not a folder"
    except OSError as exc:
        return f"{out} cannot become a model folder: {exc.filename}: {exc.strerror}"
    finally:
        for folder in reversed(made):
            folder.rmdir()
    return None


def progress(frac: float, text: str) -> None:
    width = 30
    done = int(width * min(frac, 1.0))
    sys.stderr.write(f"\r[{'#' * done}{'.' * (width - done)}] {100 * min(frac, 1.0):5.1f}% {text}   ")
    sys.stderr.flush()


def build_vocabs(vocabs: dict, train_items: list, all_items: list) -> None:
    """Fills the four maps in place; id 0 is padding everywhere."""
    chars = sorted({c for it in all_items for c in it["chars"]} - set(SPECIALS))
    vocabs["char2idx"].update({tok: i for i, tok in enumerate(SPECIALS)})
    vocabs["char2idx"].update({c: i + len(SPECIALS) for i, c in enumerate(chars)})

    labels = Counter(l for it in train_items for l in it["etiquettes"] if l not in ("<PAD>", "_CONT"))
    vocabs["p2g_label2idx"].update({"<PAD>": 0, "_CONT": 1})
    for label, _ in labels.most_common():
        vocabs["p2g_label2idx"][label] = len(vocabs["p2g_label2idx"])

    tags = Counter(t for it in train_items for t in it["pos_labels"])
    vocabs["pos2idx"].update({"<PAD>": 0})
    for tag, _ in tags.most_common():
        vocabs["pos2idx"][tag] = len(vocabs["pos2idx"])

    for feat in FEATURES:
        values = Counter(v for it in train_items for v in it["morpho_labels"][feat] if v != "_")
        m = vocabs["morpho_vocabs"][feat]
        m.update({"<PAD>": 0, "_": 1})
        for v, _ in values.most_common():
            m[v] = len(m)


def word_records(items: list) -> list:
    """Each distinct word of `items` whose labels came from a passed alignment."""
    seen, out = set(), []
    for it in items:
        for s, e in zip(it["word_starts"], it["word_ends"]):
            ipa = "".join(it["chars"][s:e + 1])
            labels = it["etiquettes"][s:e + 1]
            if "<PAD>" in labels or ipa in seen:
                continue
            seen.add(ipa)
            out.append({"ipa": ipa, "labels": labels})
    return out


def batches(dataset, order, size, collate):
    for k in range(0, len(order), size):
        yield collate([dataset[i] for i in order[k:k + size]])


def evaluate(model, dataset, corpus_sentences, vocabs) -> dict:
    """Spelling (against the lower-cased form) and POS accuracy, word by word."""
    idx2label = {i: l for l, i in vocabs["p2g_label2idx"].items()}
    idx2pos = {i: t for t, i in vocabs["pos2idx"].items()}
    try:
        from talvero_p2g.correcteur import corriger_phrase_v2
    except ImportError:  # the correction module is not built: no corrected figure
        corriger_phrase_v2 = None
    model.eval()
    words = spelled = aligned = aligned_ok = pos_ok = corrected_ok = 0
    examples = []
    with torch.no_grad():
        for k in range(len(dataset)):
            b = collate_unified([dataset[k]])
            out = model(b["char_ids"], b["char_lengths"], b["word_starts"], b["word_ends"], b["word_lengths"])
            p2g = out["p2g_logits"][0].argmax(-1).tolist()
            pos = out["pos_logits"][0].argmax(-1).tolist()
            item = dataset.items[k]
            tokens = corpus_sentences[k]["tokens"]
            guesses = [reconstruct_ortho([idx2label.get(i, "_CONT") for i in p2g[s:e + 1]])
                       for s, e in zip(item["word_starts"], item["word_ends"])]
            tags = [idx2pos.get(i, "NOM") for i in pos]
            fixed = corriger_phrase_v2(guesses, tags) if corriger_phrase_v2 else guesses
            for w, tok in enumerate(tokens):
                s, e = item["word_starts"][w], item["word_ends"][w]
                guess = guesses[w]
                gold = tok["form"].lower()
                corrected_ok += fixed[w] == gold
                words += 1
                spelled += guess == gold
                if "<PAD>" not in item["etiquettes"][s:e + 1]:
                    aligned += 1
                    aligned_ok += guess == gold
                pos_ok += tags[w] == tok["pos_tag"]
                if len(examples) < 12 and guess != gold:
                    examples.append((tok["phone"], gold, guess))
    model.train()
    return {"words": words, "spelling_accuracy": spelled / max(words, 1),
            "aligned_words": aligned, "spelling_accuracy_aligned": aligned_ok / max(aligned, 1),
            "pos_accuracy": pos_ok / max(words, 1),
            "corrected_spelling_accuracy": corrected_ok / max(words, 1) if corriger_phrase_v2 else None,
            "errors": examples}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Train the demo UnifiedP2G on the demo corpus.")
    ap.add_argument("--epochs", type=int, default=70, help="epochs of the sentence phase")
    ap.add_argument("--minutes", type=float, default=10.0, help="time cap of the sentence phase")
    ap.add_argument("--out", help="folder of the three model files (default: model_trained in this script's "
                                  "folder, examples/)")
    ap.add_argument("--overwrite", action="store_true", help="replace the model files already in --out")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--dropout", type=float, default=NETWORK["dropout"])
    ap.add_argument("--weight-decay", type=float, default=0.0)
    ap.add_argument("--word-feedback", action="store_true",
                    help="train the variant whose P2G head also reads the word level (the array engine's)")
    args = ap.parse_args(argv)
    if args.out == "":
        # An unset shell variable, most likely: taken as a path it would be the
        # current folder, and the model would land wherever the shell stands.
        print("--out is empty: name the folder of the model files, or leave --out out for "
              "examples/model_trained", file=sys.stderr)
        return 2
    out = OUT if args.out is None else Path(args.out)
    refusal = out_refusal(out, args.overwrite)
    if refusal:
        print(refusal, file=sys.stderr)
        return 2

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)

    corpus = json.loads(CORPUS.read_text(encoding="utf-8"))
    table = json.loads(TABLE.read_text(encoding="utf-8"))
    train_sents, test_sents = split_corpus(corpus)

    vocabs = {"char2idx": {}, "p2g_label2idx": {}, "pos2idx": {},
              "morpho_vocabs": {f: {} for f in FEATURES}}
    train_ds = UnifiedP2GDataset(train_sents, vocabs, table)
    test_ds = UnifiedP2GDataset(test_sents, vocabs, table)
    build_vocabs(vocabs, train_ds.items, train_ds.items + test_ds.items)

    n_aligned = sum(l not in ("<PAD>",) for it in train_ds.items for l in it["etiquettes"])
    print(f"corpus: {len(train_ds)} training and {len(test_ds)} held-out sentences; "
          f"{len(vocabs['char2idx'])} characters, {len(vocabs['p2g_label2idx'])} grapheme labels, "
          f"{len(vocabs['pos2idx'])} POS tags; {n_aligned} labelled positions")

    model = UnifiedP2G(len(vocabs["char2idx"]), len(vocabs["p2g_label2idx"]), len(vocabs["pos2idx"]),
                       {f: len(m) for f, m in vocabs["morpho_vocabs"].items()},
                       **{**NETWORK, "dropout": args.dropout, "word_feedback": args.word_feedback})
    print(f"network: {sum(p.numel() for p in model.parameters())} parameters")
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=args.weight_decay)
    loss_fn = MultiTaskLoss()

    # Phase 1: isolated words.
    began = time.monotonic()
    words = LexiqueP2GDataset(word_records(train_ds.items), vocabs["char2idx"], vocabs["p2g_label2idx"])
    epochs1 = 15
    for epoch in range(epochs1):
        order = list(range(len(words)))
        rng.shuffle(order)
        for chars, labels, lengths in batches(words, order, 32, collate_lexique):
            out = model(chars, lengths)
            total, record = loss_fn(out, {"p2g_ids": labels})
            opt.zero_grad()
            total.backward()
            opt.step()
        progress((epoch + 1) / epochs1, f"words  epoch {epoch + 1}/{epochs1} loss {record['total']:.3f}")
    sys.stderr.write("\n")

    # Phase 2: sentences.
    budget = args.minutes * 60.0
    start = time.monotonic()
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=25, gamma=0.5)
    epoch = 0
    while epoch < args.epochs and time.monotonic() - start < budget:
        epoch += 1
        order = list(range(len(train_ds)))
        rng.shuffle(order)
        for batch in batches(train_ds, order, 16, collate_unified):
            out = model(batch["char_ids"], batch["char_lengths"], batch["word_starts"],
                        batch["word_ends"], batch["word_lengths"])
            total, record = loss_fn(out, batch)
            opt.zero_grad()
            total.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
        sched.step()
        progress(epoch / args.epochs,
                 f"phrases epoch {epoch} loss {record['total']:.3f} (p2g {record['p2g']:.3f} pos {record['pos']:.3f})")
    sys.stderr.write("\n")
    print(f"trained in {(time.monotonic() - began) / 60:.1f} minutes on {torch.get_num_threads()} CPU threads")

    train_scores = evaluate(model, train_ds, train_sents, vocabs)
    scores = evaluate(model, test_ds, test_sents, vocabs)
    print(f"training sentences: spelling accuracy {train_scores['spelling_accuracy']:.1%}")
    print(f"held-out sentences: {scores['words']} words, spelling accuracy {scores['spelling_accuracy']:.1%} "
          f"({scores['spelling_accuracy_aligned']:.1%} on the {scores['aligned_words']} words with "
          f"aligned labels), POS accuracy {scores['pos_accuracy']:.1%}")
    if scores["corrected_spelling_accuracy"] is not None:
        print(f"held-out sentences after corriger_phrase_v2: spelling accuracy "
              f"{scores['corrected_spelling_accuracy']:.1%}")
    for phone, gold, guess in scores["errors"]:
        print(f"    /{phone}/  {gold!r} written {guess!r}")

    model.eval()
    paths = write_model_files(model, vocabs, out, onnx=True)
    report = {"epochs": epoch, "network": model.get_config(),
              "held_out": {k: v for k, v in scores.items() if k != "errors"},
              "training": {k: v for k, v in train_scores.items() if k != "errors"}}
    (out / "training_report.json").write_text(json.dumps(report, indent=1, ensure_ascii=False) + "\n",
                                              encoding="utf-8")
    for kind, path in paths.items():
        if path is not None:
            print(f"wrote {kind:7s} {path} ({path.stat().st_size / 1e6:.2f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
