"""Several analyses at once: in threads of one process, against processes.

The same work, 4 x N calls of `analyser` on a 12-word sentence with the
shipped models (the native and ONNX engines on examples/model, the array
engine on examples/model_feedback), done three ways:
  * one thread making all the calls;
  * 4 threads of one process, N calls each, on one shared engine;
  * 4 processes, N calls each, each with its engine built before the timing.
The wall-clock time of each is printed, and how much faster than one thread.

Unlike the other benches, this one does not hold one CPU: it runs under the
conditions it is started with (every CPU given to it; the BLAS thread
variables are set to 1 for the array engine, as the README advises), and it
prints them. With the interpreter lock held through a whole analysis, the
threads take turns and the 4 threads take as long as the one; the processes
run side by side on as many CPUs as there are.

    PYTHONPATH=. .venv/bin/python bench/bench_threads.py [--calls N]
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import threading
import time
from pathlib import Path

import one_core

for name in one_core.THREAD_VARIABLES:
    os.environ.setdefault(name, "1")

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

SENTENCE = ("lez ɑ̃fɑ̃ ʒu dɑ̃ lə ʒaʁdɛ̃ lez wazo ʃɑ̃t dɑ̃ lez aʁbʁ").split()
WORKERS = 4
MODEL, FEEDBACK = ROOT / "examples" / "model", ROOT / "examples" / "model_feedback"
ENGINES = {
    "PureInferenceEngine": ("talvero_p2g.moteur_natif", MODEL / "unifie_p2g_weights.json",
                            MODEL / "unifie_p2g_vocab.json"),
    "NumpyInferenceEngine": ("talvero_p2g.moteur_matriciel", FEEDBACK / "unifie_p2g_weights.json",
                             FEEDBACK / "unifie_p2g_vocab.json"),
    "OnnxInferenceEngine": ("talvero_p2g.moteur_graphe", MODEL / "unifie_p2g.onnx", MODEL / "unifie_p2g_vocab.json"),
}


def build(name: str):
    module, first, vocab = ENGINES[name]
    engine = getattr(__import__(module, fromlist=[name]), name)(str(first), str(vocab))
    engine.analyser(SENTENCE)  # the first call's one-off costs stay out of the timing
    return engine


def calls(engine, n: int) -> None:
    for _ in range(n):
        engine.analyser(SENTENCE)


def in_threads(engine, workers: int, n: int) -> float:
    start = threading.Barrier(workers + 1)

    def work():
        start.wait()
        calls(engine, n)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def process_worker(name: str, n: int, ready, go, times) -> None:
    engine = build(name)
    ready.wait()
    go.wait()
    t0 = time.perf_counter()  # CLOCK_MONOTONIC: one clock for every process
    calls(engine, n)
    times.put((t0, time.perf_counter()))


def in_processes(name: str, workers: int, n: int) -> float:
    ctx = multiprocessing.get_context("spawn")  # a fresh interpreter each, no state forked from this one
    ready, go, times = ctx.Barrier(workers + 1), ctx.Barrier(workers + 1), ctx.Queue()
    procs = [ctx.Process(target=process_worker, args=(name, n, ready, go, times)) for _ in range(workers)]
    for p in procs:
        p.start()
    ready.wait()
    go.wait()
    spans = [times.get() for _ in procs]
    for p in procs:
        p.join()
    return max(end for _, end in spans) - min(start for start, _ in spans)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=50, help="calls per thread or process (default: %(default)s)")
    args = ap.parse_args()
    n = args.calls
    cpus = len(os.sched_getaffinity(0))
    one_core.heading()
    print(f"conditions: {cpus} CPUs given to the process; "
          + ", ".join(f"{k}={os.environ[k]}" for k in one_core.THREAD_VARIABLES)
          + f"; {len(SENTENCE)} words a call; {WORKERS} x {n} calls each way, wall clock")
    for name in ENGINES:
        try:
            engine = build(name)
        except ImportError as e:
            print(f"{name}: skipped ({e})")
            continue
        t0 = time.perf_counter()
        calls(engine, WORKERS * n)
        one = time.perf_counter() - t0
        threads = in_threads(engine, WORKERS, n)
        processes = in_processes(name, WORKERS, n)
        print(f"{name}: one thread {one:.2f} s; {WORKERS} threads {threads:.2f} s ({one / threads:.1f}x); "
              f"{WORKERS} processes {processes:.2f} s ({one / processes:.1f}x)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
