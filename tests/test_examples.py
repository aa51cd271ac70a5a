"""The example scripts' refusals and output that need no training: train.py's
check of --out before it trains and its help, evaluate.py's paths."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
train = pytest.importorskip("train", reason="examples/train.py needs torch")


@pytest.fixture
def no_training(monkeypatch):
    """Fails at once where train.py would start its minutes of work."""
    def refused(*args, **kwargs):
        raise AssertionError("train.py went on to train")
    monkeypatch.setattr(train, "UnifiedP2GDataset", refused)


def _file(tmp_path):
    (tmp_path / "file").write_text("not a folder")
    return tmp_path / "file"


def _model_file_as_folder(tmp_path):
    (tmp_path / "out" / train.WEIGHTS_FILE).mkdir(parents=True)
    return tmp_path / "out"


def _read_only(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes in any folder")
    (tmp_path / "ro").mkdir(mode=0o555)
    return tmp_path / "ro" / "model"


@pytest.mark.parametrize("make_out, flags, says", [
    (_file, [], "file exists and is not a folder"),
    (lambda tmp: _file(tmp) / "a" / "model", [], "file exists and is not a folder"),
    (_model_file_as_folder, ["--overwrite"], f"{train.WEIGHTS_FILE}: Is a directory"),
    (_model_file_as_folder, [], "already holds a model (unifie_p2g_weights.json): give --overwrite"),
    (_read_only, [], "Permission denied"),
], ids=["a file", "under a file", "a model file that is a folder", "a model without --overwrite",
        "a folder it may not write in"])
def test_train_refuses_an_out_that_cannot_be_a_model_folder_before_training(
        tmp_path, capsys, no_training, make_out, flags, says):
    out = make_out(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    assert train.main(["--out", str(out), *flags]) == 2
    err = capsys.readouterr().err
    assert err.startswith(str(out)) and says in err
    assert sorted(tmp_path.rglob("*")) == before


def test_train_refuses_an_empty_out_before_training(tmp_path, monkeypatch, capsys, no_training):
    # An unset shell variable gives "", which as a path is the current folder.
    monkeypatch.chdir(tmp_path)
    assert train.main(["--out", ""]) == 2
    assert capsys.readouterr().err.startswith("--out is empty")
    assert list(tmp_path.iterdir()) == []


def test_train_help_names_its_default_out_without_this_machines_path(capsys):
    with pytest.raises(SystemExit) as exit:
        train.main(["--help"])
    assert exit.value.code == 0
    shown = capsys.readouterr().out
    assert "model_trained" in shown and str(ROOT) not in shown


def test_train_leaves_nothing_behind_when_it_accepts_an_out(tmp_path):
    assert train.out_refusal(tmp_path / "a" / "b" / "model", overwrite=False) is None
    assert list(tmp_path.iterdir()) == []


def test_evaluate_names_the_repository_files_from_its_root():
    code = ("import sys; sys.path.insert(0, 'examples'); import evaluate; "
            "evaluate.missing_packages = lambda: ['espeak-ng']; sys.exit(evaluate.main([]))")
    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT)},
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stderr
    assert "no IPA for examples/other_domain/manuel_fr.txt, examples/other_domain/technique_fr.txt" in run.stdout
    assert str(ROOT) not in run.stdout
