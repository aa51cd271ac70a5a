"""The native engine's guard on declared row counts, in real memory limits:
a memory cgroup made for the test (skipped where none can be made) and the
address-space limit. Each case runs in a child process that finds the
guard's largest admitted count from its refusals, shows that a count above
it is refused, then lays out that count (or one just below it): the rows
must all be built, never ended by the kernel or by MemoryError."""
from pathlib import Path
import itertools
import json
import os
import subprocess
import sys

import pytest

from modelfiles import make_model

MiB = 1 << 20
LIMIT = 64 * MiB  # the cgroup's; the interpreter and the package take about 13 MiB of it

# argv: weights template (the row count of "x" written "ROWS"), vocabulary,
# the cgroup's folder and version ("-" for none), a file to read first or
# "-", the fraction of the largest count to build, an address-space
# headroom (0 for none). Prints what came of it as JSON.
CHILD = r"""
import json, os, re, resource, sys
template, vocab, group, version, cache_file = sys.argv[1:6]
fraction, headroom = float(sys.argv[6]), int(sys.argv[7])
from talvero_p2g import moteur_natif as M
if headroom:
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.getrlimit(resource.RLIMIT_AS)[1]))
out = {}
if cache_file != "-":
    with open(cache_file, "rb") as f:
        while f.read(1 << 20):
            pass
    with open(os.path.join(group, "memory.stat")) as f:
        stat = dict(line.split() for line in f)
    files = ("active_file", "inactive_file") if version == "2" else ("total_active_file", "total_inactive_file")
    out["cache"] = sum(int(stat[k]) for k in files)
    with open(os.path.join(group, "memory.current" if version == "2" else "memory.usage_in_bytes")) as f:
        out["usage"] = int(f.read())
with open(template) as f:
    text = f.read()
path = "%s.%d" % (template, os.getpid())
REFUSED = re.compile(r"tensor 'x' declares (\d+) rows, which take (\d+) bytes to lay out by estimate; "
                     r"(\d+) bytes are within reach \((.+)\), and the rows must leave (\d+) of them free")
def attempt(rows):
    with open(path, "w") as f:
        f.write(text.replace('"ROWS"', str(rows)))
    try:
        laid = M.PureInferenceEngine(path, vocab).weights["x"]
    except MemoryError as e:
        said = REFUSED.fullmatch(str(e))
        return {"refused": str(e), "need": int(said[2]) + int(said[5]), "within": int(said[3]), "figure": said[4]}
    return {"built": len(laid)}
# Beyond the data's length, each further row adds the same to what the rows take.
P = 10**12
first, second = attempt(P), attempt(2 * P)
slope = (second["need"] - first["need"]) / P
def largest(rows, refusal):
    return rows + int((refusal["within"] - refusal["need"]) // slope)
top = largest(P, first)
above = top + int(4 * MiB // slope) + 1
out["above"] = dict(attempt(above), rows=above)
refusal, rows = out["above"], above
for _ in range(5):  # what is within reach moves a little between attempts
    top = largest(rows, refusal)
    rows = int(top * fraction)
    result = attempt(rows)
    if "built" in result:
        break
    refusal = result
out.update(top=top, rows=rows, result=result)
os.unlink(path)
print(json.dumps(out))
""".replace("MiB", str(MiB))


def own_memory_cgroup():
    """(folder, version) of this process's memory cgroup where the test may
    make a child with a memory limit; pytest.skip with the reason otherwise."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("making a memory cgroup needs root")
    try:
        groups = Path("/proc/self/cgroup").read_text().splitlines()
        mounts = Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        pytest.skip("no /proc/self/cgroup: not Linux")
    for line in mounts:
        fields = line.split()
        dash = fields.index("-")
        kind, options = fields[dash + 1], fields[dash + 3].split(",")
        root, point = fields[3], fields[4].replace("\\040", " ")
        for group in groups:
            hierarchy, controllers, path = group.split(":", 2)
            if kind == "cgroup" and "memory" in options and "memory" in controllers.split(","):
                version = "1"
            elif kind == "cgroup2" and hierarchy == "0":
                version = "2"
            else:
                continue
            if root != "/" and not (path + "/").startswith(root.rstrip("/") + "/"):
                continue
            folder = Path(point + path[len(root.rstrip("/")):])
            if version == "2":
                try:
                    delegated = "memory" in (folder / "cgroup.subtree_control").read_text().split()
                except OSError:
                    delegated = False
                if not delegated:
                    continue  # v1's memory controller, if mounted too, may still serve
            return folder, version
    pytest.skip("no memory cgroup of this process can hold a child with a memory limit "
                "(no v1 memory controller, no v2 delegation)")


_serial = itertools.count()


@pytest.fixture
def memory_cgroup():
    """A new child of this process's memory cgroup limited to LIMIT, and
    its version; removed afterwards."""
    parent, version = own_memory_cgroup()
    folder = parent / f"talvero-guard-{os.getpid()}-{next(_serial)}"
    try:
        folder.mkdir()
    except OSError as e:
        pytest.skip(f"cannot make a memory cgroup in {parent}: {e}")
    try:
        (folder / ("memory.max" if version == "2" else "memory.limit_in_bytes")).write_text(str(LIMIT))
        yield folder, version
    finally:
        import time
        for _ in range(100):  # the child's exit may take a moment to leave the cgroup
            try:
                folder.rmdir()
                break
            except OSError:
                time.sleep(0.02)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The weights template (a small model and the tensor "x" of 128,000
    numbers in rows of 64, its row count to be written), its vocabulary,
    and a file larger than the cgroup's limit to fill its page cache."""
    folder = tmp_path_factory.mktemp("guard")
    w, v = make_model(folder)
    weights = json.loads(Path(w).read_text())
    weights["x"] = {"shape": ["ROWS", 64], "data": [0.5] * 128_000}
    template = folder / "template.json"
    template.write_text(json.dumps(weights))
    big = folder / "big.bin"
    with open(big, "wb") as f:
        block = bytes(MiB)
        for _ in range(LIMIT * 3 // 2 // MiB):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    return str(template), v, str(big)


def run_child(files, fraction, group=None, fill=False, headroom=0):
    template, vocab, big = files
    args = [sys.executable, "-c", CHILD, template, vocab, str(group[0]) if group else "-",
            group[1] if group else "-", big if fill else "-", str(fraction), str(headroom)]
    enter = None
    if group:
        if fill:  # out of the page cache, so that the child's read charges its cgroup
            fd = os.open(big, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
        procs = group[0] / "cgroup.procs"

        def enter():
            procs.write_text(str(os.getpid()))
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, preexec_fn=enter)
    # A negative code is the signal that ended the child: the OOM killer's SIGKILL.
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    return json.loads(out.stdout)


def check_edge(result, fraction, figure):
    """The count above the largest admitted one was refused, naming the
    figure; the built count is the largest (or the fraction of it), in full."""
    above = result["above"]
    assert "refused" in above and above["figure"].startswith(figure), above
    assert above["refused"].startswith(f"tensor 'x' declares {above['rows']} rows, which take ")
    assert result["result"] == {"built": result["rows"]}
    assert result["rows"] == int(result["top"] * fraction) and result["rows"] > 128_000 // 64


@pytest.mark.parametrize("fraction", [1.0, 0.996])
def test_cgroup_with_its_cache_filled(memory_cgroup, files, fraction):
    """With the page cache filled to the limit, the count the guard admits
    needs the cache reclaimed, and is built: the kernel reclaims it."""
    folder, version = memory_cgroup
    result = run_child(files, fraction, memory_cgroup, fill=True)
    if result["cache"] < LIMIT // 2:
        pytest.skip("the file's pages were not charged to the cgroup (no page cache on this filesystem?)")
    check_edge(result, fraction, f"cgroup {folder}: limit less usage plus reclaimable cache")
    assert result["rows"] * (sys.getsizeof([]) + 8) > LIMIT - result["usage"]


def test_cgroup_rows_of_numbers(memory_cgroup, files):
    """Rows that hold the data's numbers, then empty rows, at the largest
    count the guard admits in a cgroup."""
    folder, version = memory_cgroup
    check_edge(run_child(files, 1.0, memory_cgroup), 1.0, f"cgroup {folder}: limit less usage plus reclaimable cache")


def test_address_space_limit(files):
    """Under RLIMIT_AS the largest admitted count is built without
    MemoryError."""
    if not Path("/proc/self/status").exists():
        pytest.skip("the process's mapping is not told here")
    check_edge(run_child(files, 1.0, headroom=LIMIT), 1.0, "RLIMIT_AS less VmSize")
