"""Phonemes: cutting IPA strings, the three class tests, and the import that
reads the phoneme classes."""
import inspect
import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from talvero_p2g import _chargeur
from talvero_p2g.utils import ipa

ROOT = Path(__file__).resolve().parent.parent
TILDE, ACUTE, RING_BELOW, TIE = "\u0303", "\u0301", "\u0325", "\u0361"
MISSING = (
    "Fichier de donnees donnees_p2g.json introuvable. Installez le package complet : "
    "pip install talvero-p2g"
)


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "text, phonemes",
    [
        ("", []),
        ("bɔ̃ʒuʁ", ["b", "ɔ̃", "ʒ", "u", "ʁ"]),
        ("ɑ" + TILDE + "ː", ["ɑ" + TILDE, "ː"]),  # the length mark is no combining mark
        (TILDE + ACUTE + "ab", [TILDE + ACUTE, "a", "b"]),  # leading marks stand alone
        (TILDE, [TILDE]),
        ("lə ʃa", ["l", "ə", " ", "ʃ", "a"]),
        ("ˈpa.ʁi", ["ˈ", "p", "a", ".", "ʁ", "i"]),
        ("ˌa", ["ˌ", "a"]),
        ("e" + ACUTE + "é", ["e" + ACUTE, "é"]),  # decomposed versus precomposed
        ("t" + TIE + "ʃ", ["t" + TIE, "ʃ"]),
        ("tʰbʲ", ["t", "ʰ", "b", "ʲ"]),
        ("n" + RING_BELOW + TILDE + "x", ["n" + RING_BELOW + TILDE, "x"]),
        ("a\u20dd\u0903", ["a\u20dd\u0903"]),  # enclosing and spacing marks too
        ("\U0001d400\u0301", ["\U0001d400\u0301"]),
    ],
)
def test_iter_phonemes(text, phonemes):
    result = ipa.iter_phonemes(text)
    assert type(result) is list and result == phonemes
    assert "".join(result) == text


def test_iter_phonemes_returns_a_new_list_every_call():
    assert ipa.iter_phonemes("") is not ipa.iter_phonemes("")
    assert ipa.iter_phonemes("ab") is not ipa.iter_phonemes("ab")


def test_categories_come_from_the_module_unicodedata(monkeypatch):
    class Fake:
        @staticmethod
        def category(ch):
            return "Mn" if ch == "x" else "Lo"

    monkeypatch.setattr(ipa, "unicodedata", Fake)
    assert ipa.iter_phonemes("axb" + TILDE) == ["ax", "b", TILDE]


def test_base_character():
    assert ipa._base_character("") is None
    assert ipa._base_character("ɑ" + TILDE) == "ɑ"
    assert ipa._base_character(TILDE + "a") == TILDE


@pytest.mark.parametrize(
    "phoneme, voyelle, consonne, semi",
    [
        ("ɔ̃", True, False, False),
        ("ɑ̃", True, False, False),
        ("ə", True, False, False),
        ("a" + ACUTE, True, False, False),  # base character fallback
        ("ã", False, False, False),  # precomposed: no normalisation
        ("ʁ", False, True, False),
        ("ɲ", False, True, False),
        ("ʁ" + RING_BELOW, False, False, False),  # no fallback for consonants
        ("ɥ", False, False, True),
        ("jː", False, False, False),
        ("", False, False, False),
        (" ", False, False, False),
    ],
)
def test_classes_with_shipped_data(phoneme, voyelle, consonne, semi):
    assert ipa.est_voyelle(phoneme) is voyelle
    assert ipa.est_consonne(phoneme) is consonne
    assert ipa.est_semi_voyelle(phoneme) is semi


def test_class_constants_are_the_shipped_classes():
    assert ipa._VOYELLES == _chargeur.voyelles()
    assert ipa._CONSONNES == _chargeur.consonnes()
    assert ipa._SEMI_VOYELLES == _chargeur.semi_voyelles()
    assert type(ipa._VOYELLES) is set


def test_tests_read_the_class_sets_at_call_time(monkeypatch):
    monkeypatch.setattr(ipa, "_VOYELLES", {"a"})
    monkeypatch.setattr(ipa, "_CONSONNES", {"n"})
    monkeypatch.setattr(ipa, "_SEMI_VOYELLES", {"w"})
    assert ipa.est_voyelle("a" + TILDE) is True
    assert ipa.est_voyelle("ɔ" + TILDE) is False
    assert ipa.est_consonne("n") is True and ipa.est_consonne("n" + RING_BELOW) is False
    assert ipa.est_semi_voyelle("w") is True and ipa.est_semi_voyelle("w" + TILDE) is False


@pytest.mark.parametrize("name", ["iter_phonemes", "_base_character", "est_voyelle", "est_consonne", "est_semi_voyelle"])
@pytest.mark.parametrize("bad", [None, b"a", StrSub("a"), ["a"]])
def test_argument_must_be_exactly_a_str(name, bad):
    param = "ipa" if name == "iter_phonemes" else "phoneme"
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type"):
        getattr(ipa, name)(bad)


def test_bad_calls():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        ipa.est_voyelle()
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        ipa.iter_phonemes("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        ipa.iter_phonemes("a", text="b")
    assert ipa.iter_phonemes(ipa="ab") == ["a", "b"]
    assert ipa.est_voyelle(phoneme="a") is True


def test_surface():
    assert ipa.iter_phonemes.__doc__ == "Itère sur les phonèmes d'une chaîne IPA, en regroupant les combining marks."
    expected = {
        "iter_phonemes": ("ipa", "list[str]"),
        "_base_character": ("phoneme", "str | None"),
        "est_voyelle": ("phoneme", "bool"),
        "est_consonne": ("phoneme", "bool"),
        "est_semi_voyelle": ("phoneme", "bool"),
    }
    for name, (param, returns) in expected.items():
        f = getattr(ipa, name)
        assert f.__annotations__ == {param: "str", "return": returns}
        assert str(inspect.signature(f)) == f"({param}: 'str') -> '{returns}'"
    names = [k for k in vars(ipa) if not k.startswith("__")]
    assert [n for n in names if n in expected] == list(expected)


def run_python(code, cwd, data_dir=None):
    """Runs `code` in a fresh interpreter; with data_dir, the loader's resources
    are served from that folder."""
    prelude = ""
    if data_dir is not None:
        prelude = (
            "import importlib.resources, pathlib\n"
            f"importlib.resources.files = lambda package: pathlib.Path({str(data_dir)!r})\n"
        )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(cwd)},
    )


def test_import_calls_the_seven_class_accessors_in_order(tmp_path):
    data = {
        "voyelles": ["o", "ɛ" + TILDE],
        "consonnes": ["k", "t" + TIE],
        "semi_voyelles": ["ɥ"],
        "nasales": [],
        "liquides": [],
        "occlusives": [],
        "fricatives": [],
    }
    (tmp_path / "donnees_p2g.json").write_text(json.dumps(data), encoding="utf-8")
    out = run_python(
        """
        import talvero_p2g._chargeur as c
        calls, wrappers = [], {}
        names = ["fricatives", "liquides", "voyelles", "consonnes", "nasales", "semi_voyelles", "occlusives"]
        for name in names:
            def wrapper(_f=getattr(c, name), _n=name):
                calls.append(_n)
                return _f()
            wrappers[name] = wrapper
            setattr(c, name, wrapper)
        from talvero_p2g.utils import ipa
        print(calls)
        for name in names:
            assert getattr(ipa, "_load_" + name) is wrappers[name]
        assert ipa.unicodedata is __import__("unicodedata")
        assert ipa._VOYELLES == {"o", "ɛ\u0303"} and ipa._SEMI_VOYELLES == {"ɥ"}
        assert ipa.est_voyelle("ɛ\u0303") and ipa.est_voyelle("o\u0303") and not ipa.est_voyelle("a")
        assert ipa.est_consonne("t\u0361") and not ipa.est_consonne("t")
        assert ipa.est_semi_voyelle("ɥ") and not ipa.est_semi_voyelle("j")
        """,
        ROOT,
        tmp_path,
    )
    assert out.returncode == 0, out.stderr
    assert eval(out.stdout) == [
        "voyelles", "consonnes", "semi_voyelles", "nasales", "liquides", "occlusives", "fricatives",
    ]


def test_import_fails_on_the_first_missing_class(tmp_path):
    data = {"voyelles": ["a"], "consonnes": ["b"], "liquides": [], "occlusives": []}
    (tmp_path / "donnees_p2g.json").write_text(json.dumps(data), encoding="utf-8")
    out = run_python(
        """
        import sys
        try:
            import talvero_p2g.utils.ipa
        except KeyError as e:
            print(repr(e.args), "talvero_p2g.utils.ipa" in sys.modules)
        """,
        ROOT,
        tmp_path,
    )
    assert out.stdout.strip() == "('semi_voyelles',) False", out.stderr


def test_import_without_the_data_file_fails_with_the_installation_message(tmp_path):
    # A copy of the package without its data file; the real file is never touched.
    shutil.copytree(
        ROOT / "talvero_p2g",
        tmp_path / "talvero_p2g",
        ignore=lambda folder, names: [n for n in names if n == "__pycache__" or n == "donnees_p2g.json"],
    )
    out = run_python(
        """
        import talvero_p2g
        assert talvero_p2g.__file__.startswith(%r), talvero_p2g.__file__
        try:
            import talvero_p2g.utils.ipa
        except FileNotFoundError as e:
            print(repr(e.args), e.__cause__, e.__suppress_context__)
        """
        % str(tmp_path),
        tmp_path,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"{(MISSING,)!r} None True"
    # And uncaught, the traceback shows the loader's error alone.
    out = run_python("import talvero_p2g.utils.ipa", tmp_path)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("FileNotFoundError: " + MISSING)
    assert "During handling" not in out.stderr


def test_module_imported_again_is_steered_by_its_own_namespace():
    out = run_python(
        """
        import importlib, sys
        first = importlib.import_module("talvero_p2g.utils.ipa")
        del sys.modules["talvero_p2g.utils.ipa"]
        m = importlib.import_module("talvero_p2g.utils.ipa")
        assert m is not first

        class Fake:
            @staticmethod
            def category(ch):
                return "Mn" if ch == "x" else "Lo"

        m.unicodedata = Fake
        m._VOYELLES = {"x"}
        print(m.iter_phonemes("ax"), first.iter_phonemes("ax"), m.est_voyelle("x"), first.est_voyelle("x"))
        """,
        ROOT,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["['ax']", "['a',", "'x']", "True", "False"]


def test_lookups_on_a_replaced_unicodedata_are_made_as_written(monkeypatch):
    # `unicodedata.category(ch).startswith("M")` for every code point: each
    # lookup on the caller's objects happens once per code point, in order.
    import unicodedata as real

    # Only the lookups of the call itself are recorded: the test framework may
    # look at the replacement when it is put in place.
    seen = []
    recording = False

    class Category(str):
        def __getattribute__(self, name):
            if recording:
                seen.append(("category value", name))
            return str.__getattribute__(self, name)

    class Source:
        def __getattribute__(self, name):
            if recording:
                seen.append(("source", name))
            return object.__getattribute__(self, name)

        def category(self, ch):
            return Category(real.category(ch))

    monkeypatch.setattr(ipa, "unicodedata", Source())
    recording = True
    phonemes = ipa.iter_phonemes("ba" + TILDE)
    recording = False
    assert phonemes == ["b", "a" + TILDE]
    assert seen == [("source", "category"), ("category value", "startswith")] * 3

    # The interpreter's own module put back by the caller's code serves the
    # code points after it.
    seen.clear()

    class Restoring:
        def category(self, ch):
            ipa.unicodedata = real
            return "Mn" if ch == "b" else "Lo"

    monkeypatch.setattr(ipa, "unicodedata", Restoring())
    assert ipa.iter_phonemes("ab" + TILDE + "c") == ["a", "b" + TILDE, "c"]
    assert ipa.iter_phonemes("ab") == ["a", "b"]
