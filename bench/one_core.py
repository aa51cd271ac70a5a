"""The conditions of the README's speed table, held by every bench: one CPU
for the whole process and one thread for NumPy's BLAS.

A bench calls `hold()` first, before anything imports NumPy, ONNX Runtime or
torch: the process is bound to one CPU, which every thread it starts later
inherits, and OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are
set to 1, which BLAS reads once, when NumPy loads it. Child processes inherit
both. ONNX Runtime binds the threads of its pool to CPUs of its own choosing
when it builds a session (the sessions stay as the engines build them), so a
bench calls `pin_threads()` after building one: it binds every thread of the
process back to the held CPU, and says so.

`run_child(argv, default)` runs a Python script in a fresh process, under
the default conditions, those the bench had before `hold()` (every CPU it was
given, no BLAS thread variable), for a comparison with the held ones, or
under the held ones; `child_result` reads the JSON object a child prints last;
`conditions()` is what a process reports about the conditions it ran under.
`default_against_held(argv_of)` runs such a comparison, a child under each,
and `comparison_text` words its result.

Linux only: the CPUs are held with os.sched_setaffinity, which binds one
thread (or a whole process's threads one by one), and the threads of the
process are listed from /proc/self/task. Elsewhere the module imports, and
`hold()` refuses with a RuntimeError that says so.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
ON_LINUX = hasattr(os, "sched_setaffinity") and os.path.isdir("/proc/self/task")
DEFAULT_CPUS = frozenset(os.sched_getaffinity(0)) if ON_LINUX else frozenset()
_DEFAULT_ENV = dict(os.environ)


def heading() -> None:
    """Prints the bench's name, its heading in a run of several."""
    print(f"\n== {os.path.basename(sys.argv[0])}", flush=True)


def cpu_list(cpus) -> str:
    return ",".join(str(c) for c in sorted(cpus))


def hold() -> int:
    """Binds this process to one CPU and sets the BLAS thread variables to 1;
    prints the bench's name and both, and returns the CPU."""
    if not ON_LINUX:
        raise RuntimeError(f"the benches hold their CPU with os.sched_setaffinity and list their threads in "
                           f"/proc/self/task, which only Linux has (this is {sys.platform})")
    loaded = [name for name in ("numpy", "onnxruntime", "torch") if name in sys.modules]
    if loaded:
        raise RuntimeError(f"one_core.hold() comes before {', '.join(loaded)} is imported")
    # The highest CPU of those given to the process: the first ones are where
    # a machine's interrupts and other work tend to land.
    cpu = max(DEFAULT_CPUS)
    os.sched_setaffinity(0, {cpu})
    for name in THREAD_VARIABLES:
        os.environ[name] = "1"
    heading()
    print(f"conditions: this process and every thread it starts on CPU {cpu} (of {len(DEFAULT_CPUS)} "
          f"CPUs given to it: {cpu_list(DEFAULT_CPUS)}); {', '.join(THREAD_VARIABLES)}=1 before NumPy loads",
          flush=True)
    return cpu


def thread_cpus() -> dict[int, frozenset]:
    """The CPUs that each thread of this process may run on, by thread id."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            out[int(tid)] = frozenset(os.sched_getaffinity(int(tid)))
        except (ProcessLookupError, FileNotFoundError):  # ended meanwhile
            pass
    return out


def pin_threads(what: str = "") -> str:
    """Binds every thread of this process to the CPU of the calling thread
    (the one CPU that hold() chose, or that a child process inherited), and
    returns a line that says how many threads there are, how many had been
    bound elsewhere (by `what`) and how many ended before they could be bound.
    Raises RuntimeError if a thread is still elsewhere after a few passes."""
    cpus = frozenset(os.sched_getaffinity(0))
    if len(cpus) != 1:
        raise RuntimeError(f"one_core.pin_threads() needs a thread bound to one CPU, not {cpu_list(cpus)}")
    moved, ended = set(), set()
    # A thread that is not yet bound may start another one, which inherits
    # its CPUs: a new pass binds it, until a pass finds nothing to bind.
    for _ in range(4):
        elsewhere = [tid for tid, allowed in thread_cpus().items() if allowed != cpus]
        if not elsewhere:
            break
        for tid in elsewhere:
            try:
                os.sched_setaffinity(tid, cpus)
                moved.add(tid)
            except ProcessLookupError:  # listed, then ended before it was bound
                ended.add(tid)
    threads = thread_cpus()
    stray = sorted(tid for tid, allowed in threads.items() if allowed != cpus)
    if stray:
        raise RuntimeError(f"threads {', '.join(map(str, stray))} of this process are not bound to CPU "
                           f"{cpu_list(cpus)} after {len(moved)} were bound there")
    notes = []
    if moved:
        notes.append(f"{len(moved)} of them bound elsewhere by {what or 'the library'}, bound back")
    if ended:
        notes.append(f"{len(ended)} other thread{'s' if len(ended) != 1 else ''} ended before being bound, "
                     f"skipped")
    return (f"{len(threads)} threads in the process, all bound to CPU {cpu_list(cpus)}"
            + (f" ({'; '.join(notes)})" if notes else ""))


def conditions() -> dict:
    """The CPUs this thread may run on, the BLAS thread variables set, and
    the threads of the process."""
    return {"cpus": len(os.sched_getaffinity(0)), "threads": len(thread_cpus()),
            "variables": {name: os.environ[name] for name in THREAD_VARIABLES if name in os.environ}}


def conditions_text(c: dict) -> str:
    plural = lambda n, what: f"{n} {what}" + ("s" if n != 1 else "")
    variables = ", ".join(f"{k}={v}" for k, v in c["variables"].items()) or "no BLAS thread variable set"
    return f"{plural(c['cpus'], 'CPU')}, {variables}; {plural(c['threads'], 'thread')} in the process"


# Binds the child to the CPUs it is given before it runs the script, so that
# the script's imports start their threads there.
_ON_CPUS = ("import os, runpy, sys; os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')}); "
            "sys.argv = sys.argv[2:]; sys.path[0] = os.path.dirname(os.path.abspath(sys.argv[0])); "
            "runpy.run_path(sys.argv[0], run_name='__main__')")


def run_child(argv: list[str], default: bool) -> str:
    """Runs the Python script argv[0] with its arguments in a fresh process,
    under the default conditions or under the held ones; returns its output."""
    if default:
        env = {k: v for k, v in _DEFAULT_ENV.items() if k not in THREAD_VARIABLES}
        cpus = DEFAULT_CPUS
    else:
        env, cpus = dict(os.environ), os.sched_getaffinity(0)
    optimize = ["-" + "O" * sys.flags.optimize] if sys.flags.optimize else []  # as this process was run
    done = subprocess.run([sys.executable, *optimize, "-c", _ON_CPUS, cpu_list(cpus), *map(str, argv)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} ended with status {done.returncode}:\n{done.stderr}")
    return done.stdout


def child_result(argv: list[str], default: bool) -> dict:
    """run_child, for a script that prints a JSON object as its last line:
    that object."""
    return json.loads(run_child(argv, default).strip().splitlines()[-1])


def default_against_held(argv_of) -> tuple[dict, dict]:
    """Runs the script of `argv_of(default)` in a fresh process under the
    default conditions, then under the held ones; each child prints, as its
    last line, a JSON object of its median "seconds" and its conditions()."""
    return tuple(child_result(argv_of(default), default) for default in (True, False))


def comparison_text(what: str, default: dict, held: dict) -> str:
    return (f"{what}, median, each in a fresh process: {default['seconds'] * 1e3:.2f} ms under the default "
            f"conditions ({conditions_text(default)}); {held['seconds'] * 1e3:.2f} ms under the bench's "
            f"({conditions_text(held)})")
