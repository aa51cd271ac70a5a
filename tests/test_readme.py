"""The README's Python examples, each run as the README says, as a script
file from the repository's root (a process pool's workers import it under
"spawn"): each prints exactly the text block that follows it. Then what the
README says of paths, which no example shows."""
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
def test_readme_example_prints_what_the_readme_shows(tmp_path, code, output):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    run = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == output


MODEL, FEEDBACK = ROOT / "examples" / "model", ROOT / "examples" / "model_feedback"


@pytest.mark.parametrize("module, cls, graph, json_files", [
    ("moteur_natif", "PureInferenceEngine", None,
     [MODEL / "unifie_p2g_weights.json", MODEL / "unifie_p2g_vocab.json"]),
    ("moteur_matriciel", "NumpyInferenceEngine", None,
     [FEEDBACK / "unifie_p2g_weights.json", FEEDBACK / "unifie_p2g_vocab.json"]),
    ("moteur_graphe", "OnnxInferenceEngine", MODEL / "unifie_p2g.onnx", [MODEL / "unifie_p2g_vocab.json"]),
    ("moteur_graphe_lex", "OnnxInferenceEngineV2", MODEL / "unifie_p2g_lex.onnx",
     [MODEL / "unifie_p2g_lex_vocab.json", ROOT / "examples" / "lexique_fr.json"]),
], ids=["native", "array", "graph", "lexical graph"])
def test_an_int_json_path_is_a_file_descriptor_read_and_closed(module, cls, graph, json_files):
    engine_class = getattr(__import__(f"talvero_p2g.{module}", fromlist=[cls]), cls)
    by_name = engine_class(*([str(graph)] if graph else []), *map(str, json_files))
    fds = [os.open(path, os.O_RDONLY) for path in json_files]
    by_fd = engine_class(*([str(graph)] if graph else []), *fds)
    assert by_fd.analyser(["film"]) == by_name.analyser(["film"])
    assert getattr(by_fd, "lexicon", None) == getattr(by_name, "lexicon", None)
    for fd in fds:  # closed by the engine, as open() closes the descriptor it was given
        with pytest.raises(OSError):
            os.fstat(fd)
