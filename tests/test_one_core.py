"""The benches' holding of one CPU (bench/one_core.py): binding every thread
of the process back to it, run in a fresh interpreter under `python -O` so
that the pytest process keeps its CPUs and no check lives in an assert."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                                reason="needs Linux and two CPUs")

# A thread started before the main thread is bound keeps every CPU; the
# snippet then runs pin_threads() with `one_core` and `other` (that thread's id).
SETUP = """
import os, sys, threading
sys.path.insert(0, {bench!r})
import one_core
stop = threading.Event()
waiting = threading.Thread(target=stop.wait, daemon=True)
waiting.start()
other = waiting.native_id
os.sched_setaffinity(0, {{max(os.sched_getaffinity(0))}})
"""

ENDED = """
ended = threading.Thread(target=lambda: None)
ended.start()
ended.join()
while os.path.exists(f"/proc/self/task/{ended.native_id}"):  # until the kernel has let it go
    pass
listed, real = [], one_core.thread_cpus
def thread_cpus():  # the first listing still holds a thread that has ended since
    listed.append(1)
    return {**real(), **({ended.native_id: one_core.DEFAULT_CPUS} if len(listed) == 1 else {})}
one_core.thread_cpus = thread_cpus
print(one_core.pin_threads("the test"))
print(os.sched_getaffinity(other) == os.sched_getaffinity(0))
"""

STUCK = """
set_affinity = os.sched_setaffinity
os.sched_setaffinity = lambda tid, cpus: None if tid == other else set_affinity(tid, cpus)
try:
    one_core.pin_threads()
except RuntimeError as exc:
    print(f"RuntimeError: {exc}")
"""


def run(snippet):
    code = SETUP.format(bench=str(BENCH)) + snippet
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_thread_that_ends_before_it_is_bound_is_skipped_and_counted():
    line, same = run(ENDED).splitlines()
    assert "(1 of them bound elsewhere by the test, bound back; 1 other thread ended before being bound, skipped)" \
        in line
    assert same == "True"


def test_a_thread_left_elsewhere_is_refused_even_under_python_O():
    out = run(STUCK)
    assert out.startswith("RuntimeError: threads ") and "are not bound to CPU" in out
