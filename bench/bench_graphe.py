"""Benchmark of the graph engines (moteur_graphe, moteur_graphe_lex): the
time per sentence of 1, 12 and 40 words, the construction time and memory, on
two models: the default-size network with random weights, and the shipped
demo model of examples/model.

    PYTHONPATH=. .venv/bin/python bench/bench_graphe.py [--quick]

The bench holds the conditions of one_core.py: one CPU for the process, on
which it binds back every thread of ONNX Runtime's sessions (the engines build
them with ONNX Runtime's default pool of threads). ONNX Runtime's pool is made
for the whole machine, so `OnnxInferenceEngine` is also timed under the default
conditions: every CPU the bench was given, the pool's threads where ONNX
Runtime binds them. Each of its figures comes from fresh processes, one set
under each conditions, and each process reports the conditions it ran under.

Then, on the default-size network under the held conditions, where the time
goes: each call's `session.run` beside the engine's own work around it, for
both engines.
"""
from __future__ import annotations

import argparse
import json
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import models
import one_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

LEXICON = ROOT / "examples" / "lexique_fr.json"
WORD_COUNTS = (1, 12, 40)
CONSTRUCTIONS = 3  # fresh processes per construction time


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
    """Wall-clock medians per call: (the whole call, its session.run, the
    engine's work outside the run)."""
    real = engine.session
    timed = TimedSession(real)
    engine.session = timed
    try:
        for it in items[:3]:
            call(it)
        totals, runs, extras, spent = [], [], [], 0.0
        while spent < min_time or len(runs) < 30:
            for it in items:
                timed.run_time = 0.0
                t = time.perf_counter()
                call(it)
                total = time.perf_counter() - t
                totals.append(total)
                runs.append(timed.run_time)
                extras.append(total - timed.run_time)
                spent += total
    finally:
        engine.session = real
    return statistics.median(totals), statistics.median(runs), statistics.median(extras)


def rss_kib():
    """The resident size of this process, in KiB."""
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0])


def engine_in_child(kind, onnx_path, vocab_path, min_time, held, timed):
    """In a fresh process: builds the engine (its module's import counted,
    NumPy's and ONNX Runtime's not), binds the session's threads back to the
    child's CPU under the held conditions, and if `timed` measures `analyser`
    per sentence of 1, 12 and 40 words; returns the figures with the
    conditions it ran under."""
    import numpy  # noqa: F401
    import onnxruntime  # noqa: F401  (imported by every engine)

    base = rss_kib()
    t = time.perf_counter()
    if kind == "plain":
        from talvero_p2g.moteur_graphe import OnnxInferenceEngine
        engine = OnnxInferenceEngine(onnx_path, vocab_path)
        call = lambda it: engine.analyser(it[0])
    else:
        from talvero_p2g.moteur_graphe_lex import OnnxInferenceEngineV2
        engine = OnnxInferenceEngineV2(onnx_path, vocab_path, lexicon_path=str(LEXICON))
        call = lambda it: engine.analyser(*it)
    build = time.perf_counter() - t
    if held:
        one_core.pin_threads()
    out = {"build_s": build, "build_kib": rss_kib() - base, **one_core.conditions()}
    if timed:
        lexicon_words = list(json.loads(LEXICON.read_text(encoding="utf-8")))
        out["seconds"] = {n: measure(engine, call, sentences(engine.char2idx, lexicon_words, n, 10, seed=n),
                                     min_time)[0] for n in WORD_COUNTS}
        out["use_kib"] = rss_kib() - base
    return out


def in_children(kind, onnx_path, vocab_path, min_time, default):
    """engine_in_child in fresh processes under the default or the held
    conditions: one timed, the others for the median construction time."""
    runs = [one_core.child_result([__file__, "--child", kind, onnx_path, vocab_path, min_time,
                                   "default" if default else "held", "timed" if k == 0 else "built"], default)
            for k in range(CONSTRUCTIONS)]
    return {**runs[0], "build_s": statistics.median(r["build_s"] for r in runs)}


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds >= 0.0995 else f"{seconds * 1e3:.2f} ms"


def report_rows(rows):
    """One line per (model, conditions): construction and `analyser` times,
    memory, and the conditions the child reported."""
    print(f"  {'model':<24}{'conditions':<28}{'construction':>13}" + "".join(
        f"{f'{n} word' + ('s' if n > 1 else ''):>11}" for n in WORD_COUNTS) + f"{'RSS built':>11}{'after calls':>12}")
    for model, label, r in rows:
        c = f"{label}, {r['cpus']} CPU{'s' if r['cpus'] != 1 else ''}, {r['threads']} threads"
        print(f"  {model:<24}{c:<28}{ms(r['build_s']):>13}"
              + "".join(f"{ms(r['seconds'][str(n)]):>11}" for n in WORD_COUNTS)
              + f"{r['build_kib'] / 1024:>7.1f} MiB{r['use_kib'] / 1024:>8.1f} MiB")


def report_work(title, rows):
    print(title)
    print(f"  {'words':>5} {'call':<28} {'session.run':>12} {'engine work':>12} {'overhead':>9}")
    for n, call, (_, run, extra) in rows:
        print(f"  {n:>5} {call:<28} {run * 1e6:10.1f}us {extra * 1e6:10.1f}us {extra / run * 100:8.1f}%")


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:  # a child of in_children, under the conditions it was given
        kind, onnx_path, vocab_path, min_time, conditions, timed = args.child
        print(json.dumps(engine_in_child(kind, onnx_path, vocab_path, float(min_time), conditions == "held",
                                         timed == "timed")))
        return
    one_core.hold()
    min_time = 0.3 if args.quick else 1.5

    from examples.lex_model import make_lex_model

    with tempfile.TemporaryDirectory() as tmp:
        t = time.perf_counter()
        paths = make_lex_model(tmp, seed=0)
        print(f"model files written in {time.perf_counter() - t:.1f}s")
        shipped = models.shipped_files(models.SHIPPED)
        timed = [(models.DEFAULT_LABEL, paths["onnx"], paths["vocab"]),
                 (models.shipped_label(models.SHIPPED), shipped["onnx"], shipped["vocab"])]
        for name, _, vocab_path in timed:
            print(f"  {name}: {models.describe(vocab_path)}")
        print()

        rows, legend = [], {}
        for name, onnx_path, vocab_path in timed:
            for label, default in (("held", False), ("default", True)):
                r = in_children("plain", onnx_path, vocab_path, min_time, default)
                rows.append((name, label, r))
                legend.setdefault(label, one_core.conditions_text(r))
        print("OnnxInferenceEngine.analyser per sentence of random IPA words (2 to 7 symbols): wall-clock median "
              "of repeated calls. Construction: wall-clock, median of", CONSTRUCTIONS, "fresh processes, NumPy and "
              "ONNX Runtime imported beforehand. RSS: resident memory that the construction added, then that and the "
              "timed calls.")
        report_rows(rows)
        print(f"  held: {legend['held']} (the session's threads bound back to the one CPU)")
        print(f"  default: {legend['default']} (ONNX Runtime's pool where it binds it)")
        print()

        lex = in_children("lexical", paths["onnx_lex"], paths["vocab"], min_time, False)
        print(f"OnnxInferenceEngineV2 on the default-size network, example lexicon, held: construction "
              f"{ms(lex['build_s'])} (wall-clock, median of {CONSTRUCTIONS} fresh processes); RSS "
              f"+{lex['build_kib'] / 1024:.1f} MiB after construction, +{lex['use_kib'] / 1024:.1f} MiB after the "
              f"timed calls")
        print()

        from talvero_p2g.moteur_graphe import OnnxInferenceEngine
        from talvero_p2g.moteur_graphe_lex import OnnxInferenceEngineV2

        lexicon_words = list(json.loads(LEXICON.read_text(encoding="utf-8")))
        plain = OnnxInferenceEngine(paths["onnx"], paths["vocab"])
        lex = OnnxInferenceEngineV2(paths["onnx_lex"], paths["vocab"], lexicon_path=LEXICON)
        print(f"Engines built in the bench, held: {one_core.pin_threads('ONNX Runtime')}")
        rows_plain, rows_lex = [], []
        for n in WORD_COUNTS:
            items = sentences(plain.char2idx, lexicon_words, n, 10, seed=n)
            for name, call in (("analyser", lambda it: plain.analyser(it[0])),
                               ("analyser_avec_alternatives", lambda it: plain.analyser_avec_alternatives(it[0]))):
                rows_plain.append((n, name, measure(plain, call, items, min_time)))

            for name, call in (("analyser", lambda it: lex.analyser(*it)),
                               ("analyser_v2", lambda it: lex.analyser_v2(*it)),
                               ("analyser_avec_alternatives", lambda it: lex.analyser_avec_alternatives(*it))):
                rows_lex.append((n, name, measure(lex, call, items, min_time)))
        report_work("OnnxInferenceEngine on the default-size network, held, per sentence: wall-clock medians of "
                    "session.run and of the engine's work outside it, and that work's share of the run:", rows_plain)
        report_work("OnnxInferenceEngineV2 with the example lexicon and written forms, the same:", rows_lex)


if __name__ == "__main__":
    main()
