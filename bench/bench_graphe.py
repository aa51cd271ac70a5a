"""Benchmark of the graph engines (moteur_graphe, moteur_graphe_lex) on the
default-size network with random weights: construction time, peak memory,
and time per sentence of 1, 12 and 40 words beside the bare `session.run` on
the same inputs (the engine's own overhead is the difference).

    PYTHONPATH=. .venv/bin/python bench/bench_graphe.py [--quick]

The bench holds the conditions of one_core.py: one CPU for the process and
every thread of ONNX Runtime's sessions, which the engines build with ONNX
Runtime's default pool of threads. Last, the 12-word `analyser` in two fresh
processes: one under the default conditions (every CPU the bench was given,
the pool's threads where ONNX Runtime binds them), one under the bench's; each
child reports the conditions it ran under beside its time.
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

import one_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

LEXICON = ROOT / "examples" / "lexique_fr.json"
WORD_COUNTS = (1, 12, 40)


def sentences(char2idx, lexicon_words, n_words, count, seed):
    """Random sentences of `n_words` IPA words (2 to 7 code points each), with
    written forms drawn from the lexicon for the lexical engine."""
    rng = random.Random(seed)
    chars = [c for c in char2idx if not c.startswith("<")]
    out = []
    for _ in range(count):
        ipa = ["".join(rng.choice(chars) for _ in range(rng.randint(2, 7))) for _ in range(n_words)]
        ortho = [rng.choice(lexicon_words) for _ in range(n_words)]
        out.append((ipa, ortho))
    return out


class TimedSession:
    """Stands in front of an engine's session and times each run, so that the
    engine's own work (everything but the run) is measured call by call,
    whatever else the machine is doing."""

    def __init__(self, session):
        self.session = session
        self.run_time = 0.0

    def run(self, output_names, feed):
        t = time.perf_counter()
        out = self.session.run(output_names, feed)
        self.run_time += time.perf_counter() - t
        return out

    def get_outputs(self):
        return self.session.get_outputs()


def measure(engine, call, items, min_time):
    """(median run time, median engine time outside the run) per call."""
    real = engine.session
    timed = TimedSession(real)
    engine.session = timed
    try:
        for it in items[:3]:
            call(it)
        runs, extras, spent = [], [], 0.0
        while spent < min_time or len(runs) < 30:
            for it in items:
                timed.run_time = 0.0
                t = time.perf_counter()
                call(it)
                total = time.perf_counter() - t
                runs.append(timed.run_time)
                extras.append(total - timed.run_time)
                spent += total
    finally:
        engine.session = real
    return statistics.median(runs), statistics.median(extras)


_CHILD = r"""
import json, sys, time
sys.path[:0] = [{root!r}, {bench!r}]
import one_core

def rss_kib():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

import numpy
kind, onnx_path, vocab_path, lexicon_path = sys.argv[1:5]
import onnxruntime  # imported by every engine: not counted in its construction
base, _ = rss_kib()
t = time.perf_counter()
if kind == "plain":
    from talvero_p2g.moteur_graphe import OnnxInferenceEngine
    engine = OnnxInferenceEngine(onnx_path, vocab_path)
else:
    from talvero_p2g.moteur_graphe_lex import OnnxInferenceEngineV2
    engine = OnnxInferenceEngineV2(onnx_path, vocab_path, lexicon_path=lexicon_path)
build = time.perf_counter() - t
one_core.pin_threads()  # the analyses below on the CPU this child inherited
after_build, _ = rss_kib()
words = list("abdefiklmnopstuvz")
for _ in range(50):
    engine.analyser_avec_alternatives(["".join(words[(i * 7 + j) % 17] for j in range(5)) for i in range(40)])
after_use, peak = rss_kib()
print(json.dumps({{"build_s": build, "build_kib": after_build - base, "use_kib": after_use - base,
                  "peak_kib": peak}}))
"""


def construction(kind, onnx_path, vocab_path, lexicon_path=""):
    """Construction time and peak memory (max RSS growth) in a fresh process."""
    code = _CHILD.format(root=str(ROOT), bench=str(ROOT / "bench"))
    runs = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code, kind, str(onnx_path), str(vocab_path), str(lexicon_path)],
                             check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def report(title, rows):
    print(title)
    print(f"  {'words':>5} {'call':<28} {'session.run':>12} {'engine work':>12} {'overhead':>9}")
    for n, call, run, extra in rows:
        print(f"  {n:>5} {call:<28} {run * 1e6:10.1f}us {extra * 1e6:10.1f}us {extra / run * 100:8.1f}%")


def analyser_12(onnx_path, vocab_path, min_time, held):
    """In a child process: the median time of `analyser` on 12-word
    sentences, with the conditions it ran under; under the bench's, the
    session's threads are bound back to the child's CPU."""
    from talvero_p2g.moteur_graphe import OnnxInferenceEngine

    engine = OnnxInferenceEngine(onnx_path, vocab_path)
    if held:
        one_core.pin_threads()
    items = sentences(engine.char2idx, ["x"], 12, 10, seed=12)
    run, extra = measure(engine, lambda it: engine.analyser(it[0]), items, min_time)
    return {"seconds": run + extra, **one_core.conditions()}


def pool_threads(onnx_path, vocab_path, min_time):
    """analyser_12 in a fresh process under the default conditions (every CPU
    the bench was given: ONNX Runtime's threads where it binds them), then
    under the bench's."""
    return one_core.default_against_held(
        lambda default: [__file__, "--analyser-12", onnx_path, vocab_path, min_time, "default" if default else "held"])


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    parser.add_argument("--analyser-12", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.analyser_12:  # a child of pool_threads, under the conditions it was given
        onnx_path, vocab_path, min_time, held = args.analyser_12
        print(json.dumps(analyser_12(onnx_path, vocab_path, float(min_time), held == "held")))
        return
    one_core.hold()
    min_time = 0.3 if args.quick else 1.5

    from examples.lex_model import make_lex_model
    from talvero_p2g.moteur_graphe import OnnxInferenceEngine
    from talvero_p2g.moteur_graphe_lex import OnnxInferenceEngineV2

    lexicon_words = list(json.loads(LEXICON.read_text(encoding="utf-8")))
    with tempfile.TemporaryDirectory() as tmp:
        t = time.perf_counter()
        paths = make_lex_model(tmp, seed=0)
        print(f"model files written in {time.perf_counter() - t:.1f}s (default sizes: char 2x160 x2 layers, "
              f"word 2x192)")

        for kind, onnx_path in (("plain", paths["onnx"]), ("lexical", paths["onnx_lex"])):
            c = construction(kind, onnx_path, paths["vocab"], LEXICON if kind == "lexical" else "")
            print(f"{kind} engine: construction {c['build_s'] * 1e3:.1f} ms; RSS +{c['build_kib'] / 1024:.1f} MiB "
                  f"after construction, +{c['use_kib'] / 1024:.1f} MiB after 50 analyses of 40 words; "
                  f"process peak RSS {c['peak_kib'] / 1024:.1f} MiB (NumPy and ONNX Runtime loaded)")

        plain = OnnxInferenceEngine(paths["onnx"], paths["vocab"])
        lex = OnnxInferenceEngineV2(paths["onnx_lex"], paths["vocab"], lexicon_path=LEXICON)
        print(f"engines built: {one_core.pin_threads('ONNX Runtime')}")
        rows_plain, rows_lex = [], []
        for n in WORD_COUNTS:
            items = sentences(plain.char2idx, lexicon_words, n, 10, seed=n)
            for name, call in (("analyser", lambda it: plain.analyser(it[0])),
                               ("analyser_avec_alternatives", lambda it: plain.analyser_avec_alternatives(it[0]))):
                rows_plain.append((n, name) + measure(plain, call, items, min_time))

            for name, call in (("analyser", lambda it: lex.analyser(*it)),
                               ("analyser_v2", lambda it: lex.analyser_v2(*it)),
                               ("analyser_avec_alternatives", lambda it: lex.analyser_avec_alternatives(*it))):
                rows_lex.append((n, name) + measure(lex, call, items, min_time))
        report("OnnxInferenceEngine, per sentence (medians; the engine's work outside session.run, "
               "and its share of the run):", rows_plain)
        report("OnnxInferenceEngineV2 with the example lexicon and written forms:", rows_lex)
        print()
        default, held = pool_threads(paths["onnx"], paths["vocab"], min_time)
        print(one_core.comparison_text("12-word OnnxInferenceEngine.analyser", default, held))


if __name__ == "__main__":
    main()
