"""Native engine against its pure-Python reading, on two models: the
default-size network with random weights, and the shipped demo model of
examples/model. Construction time and peak memory, then `analyser` and
`analyser_avec_alternatives` per sentence of 1, 12 and 40 words.

Call times are the CPU time of the calling thread (one core), the native
engine's as the median of repeated calls, the pure-Python one from one call,
so that other work on the machine does not count. Construction times are
wall-clock, in a fresh process.

    PYTHONPATH=. python bench/bench_natif.py [--quick]

--quick times the pure-Python side on the 1- and 12-word sentences only.
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import models
import one_core

one_core.hold()

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, ROOT)

from modelfiles import make_model, random_sentence  # noqa: E402

SIZES = dict(embed=64, char_hidden=160, char_layers=2, word_hidden=192, word_layers=1, n_labels=150, n_pos=20,
             morpho=("Number", "Gender", "Person", "VerbForm", "Tense", "Mood"), scale=0.1, seed=2024)

# Run in a fresh process: VmHWM (the peak resident size of this process
# image) is read after the imports and after construction.
CONSTRUCT = r"""
import sys, time, json
sys.path[:0] = [{root!r}, {tests!r}]
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
kind, w, v = sys.argv[1:4]
if kind == "native":
    from talvero_p2g.moteur_natif import PureInferenceEngine as E
else:
    from oracle_natif import OracleEngine as E
base = hwm()
t = time.perf_counter()
e = E(w, v)
dt = time.perf_counter() - t
print(json.dumps([dt, base, hwm()]))
"""


def construct(kind, w, v):
    code = CONSTRUCT.format(root=ROOT, tests=os.path.join(ROOT, "tests"))
    out = subprocess.run([sys.executable, "-c", code, kind, w, v], capture_output=True, text=True, check=True)
    import json
    return json.loads(out.stdout.strip().splitlines()[-1])


def per_call(fn, arg, min_time=1.0, max_calls=200):
    fn(arg)
    times = []
    start = time.perf_counter()
    while len(times) < max_calls and (time.perf_counter() - start < min_time or len(times) < 3):
        t = time.thread_time()
        fn(arg)
        times.append(time.thread_time() - t)
    return statistics.median(times)


def once(fn, arg):
    t = time.thread_time()
    r = fn(arg)
    return time.thread_time() - t, r


def table(label, w, v, quick):
    """The model's construction and call rows; the same sentences for every model."""
    from talvero_p2g.moteur_natif import PureInferenceEngine
    import oracle_natif

    mb = (os.path.getsize(w) + os.path.getsize(v)) / 2**20
    print(f"model {label}: {models.describe(v)}; files {mb:.1f} MiB")
    print(f"{'construction':<14}{'time (s)':>10}{'peak RSS (MiB)':>16}{'after imports':>15}"
          f"   (wall-clock, in a fresh process)")
    for kind in ("native", "python"):
        dt, base, peak = construct(kind, w, v)
        print(f"{kind:<14}{dt:>10.2f}{peak:>16.1f}{base:>15.1f}")
    print()

    engine = PureInferenceEngine(w, v)
    oracle = oracle_natif.OracleEngine(w, v)
    rng = random.Random(7)
    print(f"{'call (CPU time)':<28}{'words':>6}{'tokens':>8}{'native (ms)':>13}{'python (s)':>12}{'speed-up':>10}")
    for n in (1, 12, 40):
        words = random_sentence(rng, n, max_len=6, empty_rate=0.0, unknown_rate=0.0)
        tokens = sum(len(x) for x in words) + n + 1
        for name in ("analyser", "analyser_avec_alternatives"):
            native = per_call(getattr(engine, name), words)
            if quick and n == 40:
                print(f"{name:<28}{n:>6}{tokens:>8}{native * 1e3:>13.2f}{'-':>12}{'-':>10}")
                continue
            slow, expected = once(getattr(oracle, name), words)
            if getattr(engine, name)(words) != expected:
                raise RuntimeError(f"{name} on {n} words: the native engine and the pure-Python reading differ")
            print(f"{name:<28}{n:>6}{tokens:>8}{native * 1e3:>13.2f}{slow:>12.2f}{slow / native:>9.0f}x")


def main():
    quick = "--quick" in sys.argv
    with tempfile.TemporaryDirectory() as folder:
        shipped = models.shipped_files(models.SHIPPED)
        timed = [(models.DEFAULT_LABEL, *make_model(folder, **SIZES)),
                 (models.shipped_label(models.SHIPPED), shipped["weights"], shipped["vocab"])]
        print("PureInferenceEngine against the same arithmetic in pure Python (tests/oracle_natif.py), on the "
              "same random sentences for both models")
        for model in timed:
            print()
            table(*model, quick)


if __name__ == "__main__":
    main()
