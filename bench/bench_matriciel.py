"""Array engine (moteur_matriciel) on two networks with word feedback:
construction time, peak memory, and time per sentence of 1, 12 and 40 words
for `analyser` and `analyser_avec_alternatives`; beside it ONNX Runtime
running the same network's exported graph on the same inputs.

The networks: the default-size one (character embedding 64, character BiLSTM
2 x 160, word BiLSTM 1 x 192, 150 grapheme labels, 20 POS tags, 6
morphological features, random weights from a fixed seed), and the shipped
demo model of examples/model_feedback.

Times are wall-clock: construction in a fresh process (median of 3), each
call the median of repeated calls.

    PYTHONPATH=. .venv/bin/python bench/bench_matriciel.py [--quick]

--quick shortens the timing of each call.

The bench holds the conditions of one_core.py: one CPU, one BLAS thread.
Last, the 12-word `analyser` in two fresh processes: one under the default
conditions (every CPU the bench was given, OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS and MKL_NUM_THREADS unset, so that BLAS starts its
default number of threads), one under the bench's. Each child reports the
conditions it ran under beside its time. The engine runs a batch of one
sentence, whose small matrix products gain nothing from more threads and lose
time starting and waiting for them.
"""
from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import models
import one_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

N_LABELS = 150
N_POS = 20
WORD_COUNTS = (1, 12, 40)
SEED = 2024
SPREAD = 6.0  # scales the initial weights so that predictions depend on the input

# Run in a fresh process: VmHWM (the peak resident size) after the imports and
# after construction.
CONSTRUCT = r"""
import json, sys, time
sys.path.insert(0, {root!r})
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
from talvero_p2g.moteur_matriciel import NumpyInferenceEngine
base = hwm()
t = time.perf_counter()
engine = NumpyInferenceEngine(sys.argv[1], sys.argv[2])
dt = time.perf_counter() - t
print(json.dumps([dt, base, hwm()]))
"""


def build_files(folder: Path) -> dict:
    """Writes the network's vocabulary, weights and ONNX files into `folder`."""
    import torch
    from examples.model_files import write_model_files
    from examples.random_model import DEFAULT_SIZES, build_vocabs
    from talvero_p2g.modele import UnifiedP2G

    vocabs = build_vocabs(SEED)
    labels = dict(vocabs["p2g_label2idx"])
    base = [label for label in labels if label not in ("<PAD>", "_CONT", "")]
    i = 0
    while len(labels) < N_LABELS:   # more grapheme classes, as a larger corpus gives
        labels[f"{base[i % len(base)]}{i // len(base) + 2}"] = len(labels)
        i += 1
    vocabs["p2g_label2idx"] = labels
    vocabs["pos2idx"] = {tag: idx for tag, idx in vocabs["pos2idx"].items() if idx < N_POS}
    morpho_sizes = {feat: len(values) for feat, values in vocabs["morpho_vocabs"].items()}
    state = torch.random.get_rng_state()
    try:
        torch.manual_seed(SEED)
        model = UnifiedP2G(len(vocabs["char2idx"]), N_LABELS, N_POS, morpho_sizes, word_feedback=True,
                           **DEFAULT_SIZES)
    finally:
        torch.random.set_rng_state(state)
    with torch.no_grad():
        for p in model.parameters():
            p.mul_(SPREAD)
    model.eval()
    try:
        return write_model_files(model, vocabs, folder, onnx=True)
    except Exception as exc:  # the graph is optional here
        print(f"(no ONNX graph: {type(exc).__name__}: {exc})")
        return write_model_files(model, vocabs, folder, onnx=False)


def sentence(char2idx, n_words, rng):
    chars = [c for c in char2idx if not c.startswith("<")]
    return ["".join(rng.choice(chars) for _ in range(rng.randint(2, 7))) for _ in range(n_words)]


def per_call(fn, min_time):
    fn()
    times = []
    start = time.perf_counter()
    while time.perf_counter() - start < min_time or len(times) < 5:
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def construct(weights, vocab):
    code = CONSTRUCT.format(root=str(ROOT))
    out = subprocess.run([sys.executable, "-c", code, str(weights), str(vocab)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def analyser_12(weights, vocab, min_time):
    """In a child process: the median time of `analyser` on a 12-word
    sentence, with the conditions it ran under (BLAS starts its threads at
    NumPy's import)."""
    from talvero_p2g.moteur_matriciel import NumpyInferenceEngine

    engine = NumpyInferenceEngine(weights, vocab)
    words = sentence(engine.char2idx, 12, random.Random(SEED))
    dt = per_call(lambda: engine.analyser(words), min_time)
    return {"seconds": dt, **one_core.conditions()}


def blas_threads(paths, min_time):
    """analyser_12 in a fresh process under the default conditions (every CPU
    the bench was given, no BLAS thread variable), then under the bench's."""
    argv = [__file__, "--analyser-12", paths["weights"], paths["vocab"], min_time]
    return one_core.default_against_held(lambda default: argv)


def ort_session(path):
    if path is None:
        return None
    try:
        import onnxruntime
    except ImportError:
        return None
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    print(f"ONNX Runtime session built: {one_core.pin_threads('ONNX Runtime')}")
    return session


def model_rows(label, paths, min_time):
    """The model's construction, then its calls per sentence beside ONNX
    Runtime's run of its graph."""
    import numpy as np
    from talvero_p2g.moteur_matriciel import NumpyInferenceEngine
    from talvero_p2g.utils.etiquettes import reconstruct_ortho

    mib = sum(Path(paths[kind]).stat().st_size for kind in ("weights", "vocab")) / 2 ** 20
    print(f"model {label}: {models.describe(paths['vocab'])}; vocabulary + weights files {mib:.1f} MiB")
    times = [construct(paths["weights"], paths["vocab"]) for _ in range(3)]
    dt = statistics.median(t[0] for t in times)
    base, peak = times[-1][1], times[-1][2]
    print(f"construction: {dt:.2f} s (wall-clock, median of 3 fresh processes); peak resident memory {peak:.0f} MiB "
          f"({peak - base:.0f} MiB above the {base:.0f} MiB after imports)")

    engine = NumpyInferenceEngine(paths["weights"], paths["vocab"])
    session = ort_session(paths["onnx"])
    print(f"{'words':>5}{'tokens':>8}{'analyser':>12}{'+ alternatives':>16}{'per token':>11}"
          f"{'onnxruntime':>13}{'same spellings':>16}   (wall-clock medians)")
    print(f"{'':>5}{'':>8}{'(ms)':>12}{'(ms)':>16}{'(us)':>11}{'run (ms)':>13}")
    rng = random.Random(SEED)
    for n in WORD_COUNTS:
        words = sentence(engine.char2idx, n, rng)
        ids, starts, ends = engine._encode_sentence(words)
        plain = per_call(lambda: engine.analyser(words), min_time)
        alts = per_call(lambda: engine.analyser_avec_alternatives(words), min_time)
        ort_ms, same = "-", "-"
        if session is not None:
            feeds = {"char_ids": np.array([ids], dtype=np.int64),
                     "word_starts": np.array([starts], dtype=np.int64),
                     "word_ends": np.array([ends], dtype=np.int64)}
            ort_ms = f"{per_call(lambda: session.run(None, feeds), min_time) * 1e3:.2f}"
            p2g = session.run(["p2g_logits"], feeds)[0][0]
            ortho = [reconstruct_ortho([engine.idx2p2g.get(int(p2g[t].argmax()), "_CONT")
                                        for t in range(s, e + 1)]) for s, e in zip(starts, ends)]
            same = "yes" if ortho == engine.analyser(words)["ortho"] else "no"
        print(f"{n:>5}{len(ids):>8}{plain * 1e3:>12.2f}{alts * 1e3:>16.2f}{plain / len(ids) * 1e6:>11.0f}"
              f"{ort_ms:>13}{same:>16}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--analyser-12", nargs=3, metavar=("WEIGHTS", "VOCAB", "MIN_TIME"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.analyser_12:  # a child of blas_threads, under the conditions it was given
        weights, vocab, min_time = args.analyser_12
        print(json.dumps(analyser_12(weights, vocab, float(min_time))))
        return 0
    one_core.hold()
    min_time = 0.3 if args.quick else 1.5

    with tempfile.TemporaryDirectory() as tmp:
        paths = build_files(Path(tmp))
        shipped = models.shipped_files(models.SHIPPED_FEEDBACK)
        print("NumpyInferenceEngine, one BLAS thread; ONNX Runtime's session on the same graph beside it, its "
              "threads bound back to the one CPU")
        for label, files in ((models.DEFAULT_LABEL, paths), (models.shipped_label(models.SHIPPED_FEEDBACK), shipped)):
            print()
            model_rows(label, files, min_time)
        print()
        default, held = blas_threads(paths, min_time)
        print(one_core.comparison_text("12-word analyser on the default-size network", default, held))
    return 0


if __name__ == "__main__":
    sys.exit(main())
