"""The README's Python examples, run as scripts from the repository's root:
each prints exactly the text block that follows it."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = re.compile(r"```python\n(.*?)```\s*```text\n(.*?)```", re.S)


def examples():
    found = EXAMPLE.findall((ROOT / "README.md").read_text(encoding="utf-8"))
    return [pytest.param(code, output, id=code.splitlines()[0]) for code, output in found]


def test_every_python_block_shows_its_output():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert readme.count("```python") == len(examples()) > 0


@pytest.mark.parametrize("code, output", examples())
def test_readme_example_prints_what_the_readme_shows(code, output):
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == output
