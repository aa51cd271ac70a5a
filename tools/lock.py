"""The requirement ranges of pyproject.toml, and the lock file written from them.

    python tools/lock.py ranges          every range that `make` installs, one a line
    python tools/lock.py lowest          the same requirements pinned at their lower bounds
    python tools/lock.py write FILE      FILE := `pip freeze` of this interpreter's
                                         environment, as exact versions

`make lock` runs `ranges` and `write` in a scratch virtual environment; `make
test-lowest` runs the tests on what `lowest` prints.
"""
from __future__ import annotations

import re
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CUDA_ONLY = r"(nvidia-|cuda-|triton==)"

HEADER = """\
# Exact versions of everything that `make demo`, `make test` and `make bench`
# install into .venv (Python 3.11, Linux x86_64). Written by `make lock` from
# the ranges in pyproject.toml; edit those, not this file.
"""


def ranges() -> list[str]:
    """The build requirements, the dependencies and every extra, without the
    extras that name the project itself."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    own = re.sub(r"[-_.]+", "-", project["project"]["name"]).lower()
    found = list(project["build-system"]["requires"]) + list(project["project"].get("dependencies", []))
    for extra in project["project"].get("optional-dependencies", {}).values():
        found.extend(extra)
    out = []
    for req in found:
        name = re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", req).group()).lower()
        if name != own and req not in out:
            out.append(req)
    return out


def lowest() -> list[str]:
    """Each requirement pinned at its lower bound; one without a bound is an error."""
    out = []
    for req in ranges():
        m = re.fullmatch(r"([A-Za-z0-9._-]+)\s*>=\s*([^,\s;]+).*", req)
        if not m:
            sys.exit(f"{req!r} has no lower bound")
        pin = f"{m.group(1)}=={m.group(2)}"
        if pin not in out:
            out.append(pin)
    return out


def write(path: Path) -> None:
    frozen = subprocess.run([sys.executable, "-m", "pip", "freeze", "--all", "--exclude", "pip"],
                            capture_output=True, text=True, check=True).stdout.split()
    # A local label (torch's "+cpu") names the index a file came from, not the
    # release: the pin holds on PyPI and on PyTorch's CPU index alike. The
    # libraries that only torch's CUDA build pulls in are left out: that build
    # pins them itself, and the CPU build must not get them from the lock.
    pins = sorted((re.sub(r"\+[A-Za-z0-9.]+$", "", p) for p in frozen
                   if not re.match(CUDA_ONLY, p, re.I)), key=lambda p: p.split("==")[0].lower())
    for pin in pins:
        if "==" not in pin:
            sys.exit(f"not an exact version: {pin!r}")
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(HEADER + "".join(p + "\n" for p in pins), encoding="utf-8")
    tmp.replace(path)


def main(argv: list[str]) -> int:
    if argv[:1] == ["ranges"]:
        print("\n".join(ranges()))
    elif argv[:1] == ["lowest"]:
        print("\n".join(lowest()))
    elif argv[:1] == ["write"] and len(argv) == 2:
        write(Path(argv[1]))
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
