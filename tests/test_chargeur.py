"""The domain data loader: one lazy read per process, the missing-file message,
and the eleven accessors."""
import collections
import gc
import importlib.resources
import json
import subprocess
import sys
import traceback
from pathlib import Path

import pytest

from talvero_p2g import _chargeur

MISSING = (
    "Fichier de donnees donnees_p2g.json introuvable. Installez le package complet : "
    "pip install talvero-p2g"
)
ROOT = Path(__file__).resolve().parent.parent

SET_ACCESSORS = ["voyelles", "consonnes", "semi_voyelles", "nasales", "liquides", "occlusives", "fricatives"]
FROZEN_ACCESSORS = ["determinants_pluriel", "determinants_singulier", "invariables_pluriel"]

SMALL = {
    "homophones_pos": {"a|PRE": "à", "ou|ADV": "où"},
    "determinants_pluriel": ["les", "des", "les"],
    "determinants_singulier": ["le"],
    "invariables_pluriel": [],
    "voyelles": ["a", "ɔ̃"],
    "consonnes": ["b"],
    "semi_voyelles": ["j"],
    "nasales": ["m"],
    "liquides": ["l"],
    "occlusives": ["p"],
    "fricatives": ["f"],
    "autre": 1,
}


class FakeResources:
    """Stands in for importlib.resources: serves files from a folder and counts reads."""

    def __init__(self, root):
        self.root = root
        self.packages = []
        self.reads = []

    def files(self, package):
        self.packages.append(package)
        return _FakeDir(self)


class _FakeDir:
    def __init__(self, owner):
        self.owner = owner

    def joinpath(self, name):
        return _FakeFile(self.owner, self.owner.root / name)


class _FakeFile:
    def __init__(self, owner, path):
        self.owner, self.path = owner, path

    def read_text(self, encoding=None):
        self.owner.reads.append(encoding)
        return self.path.read_text(encoding=encoding)


@pytest.fixture
def fake(monkeypatch, tmp_path):
    """An empty loader that reads its file from tmp_path."""
    res = FakeResources(tmp_path)
    monkeypatch.setattr(_chargeur, "_donnees", None)
    monkeypatch.setattr(_chargeur, "resources", res)
    return res


def write(res, content):
    path = res.root / "donnees_p2g.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")


def test_import_defines_the_surface_and_reads_nothing():
    code = (
        "import sys, json, importlib.resources\n"
        "import talvero_p2g._chargeur as c\n"
        "assert c._donnees is None\n"
        "assert c.json is json and c.resources is importlib.resources\n"
        "assert 'talvero_p2g.data' not in sys.modules\n"
        "print([k for k in vars(c) if not k.startswith('__')])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert eval(out.stdout) == ["json", "resources", "_donnees", "_charger", "homophones_pos"] + FROZEN_ACCESSORS + SET_ACCESSORS


def test_shipped_file_through_the_real_resources(monkeypatch):
    monkeypatch.setattr(_chargeur, "_donnees", None)
    data = _chargeur._charger()
    assert type(data) is dict
    assert {"homophones_pos", *SET_ACCESSORS, *FROZEN_ACCESSORS} <= data.keys()
    assert _chargeur._donnees is data
    assert _chargeur._charger() is data
    assert "ɔ̃" in _chargeur.voyelles()


def test_resource_facility_is_looked_up_at_call_time(monkeypatch, tmp_path):
    (tmp_path / "donnees_p2g.json").write_text('{"voyelles": ["x"]}', encoding="utf-8")
    asked = []
    monkeypatch.setattr(_chargeur, "_donnees", None)
    monkeypatch.setattr(importlib.resources, "files", lambda package: asked.append(package) or tmp_path)
    assert _chargeur.voyelles() == {"x"}
    assert asked == ["talvero_p2g.data"]


def test_file_read_once_and_shared(fake):
    write(fake, SMALL)
    first = _chargeur._charger()
    for name in ["homophones_pos", *SET_ACCESSORS, *FROZEN_ACCESSORS]:
        getattr(_chargeur, name)()
    assert _chargeur._charger() is first is _chargeur._donnees
    assert fake.reads == ["utf-8"]
    assert fake.packages == ["talvero_p2g.data"]
    assert first["autre"] == 1  # unknown keys stay in the object
    # A change made through one caller is seen by every later accessor call.
    first["voyelles"].append("y")
    assert _chargeur.voyelles() == {"a", "ɔ̃", "y"}


def test_assigned_singleton_is_what_calls_see(fake):
    mine = {"voyelles": ["q"]}
    _chargeur._donnees = mine
    assert _chargeur._charger() is mine
    assert _chargeur.voyelles() == {"q"}
    assert fake.reads == []
    write(fake, SMALL)
    _chargeur._donnees = None  # the next call reads the file again
    assert _chargeur.voyelles() == {"a", "ɔ̃"}
    assert fake.reads == ["utf-8"]


def test_accessors_hand_out_new_containers(fake):
    write(fake, SMALL)
    cached = _chargeur._charger()
    one, two = _chargeur.voyelles(), _chargeur.voyelles()
    assert one == two and one is not two
    one.add("z")
    assert "z" not in _chargeur.voyelles() and "z" not in cached["voyelles"]
    # The members are the cached strings themselves.
    assert {id(s) for s in _chargeur.voyelles()} == {id(s) for s in cached["voyelles"]}
    for name in SET_ACCESSORS:
        assert type(getattr(_chargeur, name)()) is set
    for name in FROZEN_ACCESSORS:
        assert type(getattr(_chargeur, name)()) is frozenset
    assert _chargeur.determinants_pluriel() == frozenset({"les", "des"})
    assert _chargeur.invariables_pluriel() == frozenset()
    h1, h2 = _chargeur.homophones_pos(), _chargeur.homophones_pos()
    assert h1 == h2 == {("a", "PRE"): "à", ("ou", "ADV"): "où"} and h1 is not h2
    assert h1[("a", "PRE")] is cached["homophones_pos"]["a|PRE"]


def test_missing_file_message_suppressed_context_and_retry(fake):
    with pytest.raises(FileNotFoundError) as info:
        _chargeur._charger()
    exc = info.value
    assert exc.args == (MISSING,) and str(exc) == MISSING
    assert exc.__cause__ is None and exc.__suppress_context__ is True
    assert isinstance(exc.__context__, FileNotFoundError) and exc.__context__ is not exc
    shown = "".join(traceback.format_exception(exc))
    assert "During handling" not in shown and "direct cause" not in shown
    assert shown.count("FileNotFoundError") == 1
    assert _chargeur._donnees is None
    # Every accessor fails alike, and a file put in place later is picked up.
    with pytest.raises(FileNotFoundError, match="^Fichier de donnees"):
        _chargeur.homophones_pos()
    write(fake, SMALL)
    assert _chargeur.consonnes() == {"b"}
    assert len(fake.reads) == 3


class MissingSub(FileNotFoundError):
    pass


def test_subclass_of_file_not_found_is_converted(fake, monkeypatch):
    def read_text(self, encoding=None):
        raise MissingSub("gone")

    monkeypatch.setattr(_FakeFile, "read_text", read_text)
    with pytest.raises(FileNotFoundError) as info:
        _chargeur._charger()
    assert type(info.value) is FileNotFoundError and str(info.value) == MISSING
    assert type(info.value.__context__) is MissingSub


@pytest.mark.parametrize(
    "content, error",
    [
        ("{not json", json.JSONDecodeError),
        (b'{"voyelles": ["\xff"]}', UnicodeDecodeError),
        (None, IsADirectoryError),  # a folder in the file's place
    ],
)
def test_other_read_errors_propagate_unchanged(fake, content, error):
    if content is None:
        (fake.root / "donnees_p2g.json").mkdir()
    else:
        write(fake, content)
    for _ in range(2):
        with pytest.raises(error) as info:
            _chargeur._charger()
        assert MISSING not in str(info.value)
        assert _chargeur._donnees is None
    assert len(fake.reads) == 2  # retried at every call


@pytest.mark.parametrize("error", [FileNotFoundError("elsewhere"), ModuleNotFoundError("no data package")])
def test_locating_errors_are_not_converted(fake, monkeypatch, error):
    def files(package):
        raise error

    monkeypatch.setattr(fake, "files", files)
    with pytest.raises(type(error)) as info:
        _chargeur._charger()
    assert info.value is error


@pytest.mark.parametrize("top, name", [([1, 2], "list"), ('"abc"', "str"), ("3", "int")])
def test_top_level_that_is_not_an_object_stays_cached_and_fails(fake, top, name):
    write(fake, top)
    for call in [_chargeur._charger, _chargeur._charger, _chargeur.voyelles, _chargeur.homophones_pos]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"Expected dict, got {name}"
    assert len(fake.reads) == 1
    assert type(_chargeur._donnees).__name__ == name


def test_top_level_null_reads_again_every_call(fake):
    write(fake, "null")
    assert _chargeur._charger() is None
    assert _chargeur._charger() is None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        _chargeur.voyelles()
    assert len(fake.reads) == 3
    assert _chargeur._donnees is None


def test_missing_key_fails_only_its_accessor(fake):
    write(fake, {k: v for k, v in SMALL.items() if k != "nasales"})
    with pytest.raises(KeyError) as info:
        _chargeur.nasales()
    assert info.value.args == ("nasales",)
    assert _chargeur.liquides() == {"l"}
    assert _chargeur.homophones_pos()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("abc", {"a", "b", "c"}),  # a string gives its characters
        ({"x": 1, "y": 2}, {"x", "y"}),  # an object gives its keys
        ([], set()),
        (["a", "a"], {"a"}),
    ],
)
def test_class_values_of_other_shapes(fake, value, expected):
    write(fake, {"voyelles": value, "invariables_pluriel": value})
    assert _chargeur.voyelles() == expected
    assert _chargeur.invariables_pluriel() == frozenset(expected)


@pytest.mark.parametrize("value", [3, 2.5, True, None])
def test_class_values_that_cannot_be_iterated(fake, value):
    write(fake, {"consonnes": value, "determinants_singulier": value})
    with pytest.raises(TypeError, match="not iterable"):
        _chargeur.consonnes()
    with pytest.raises(TypeError, match="not iterable"):
        _chargeur.determinants_singulier()


def test_homophone_keys_are_cut_at_every_bar_in_file_order(fake):
    write(fake, '{"homophones_pos": {"z|VER": "1", "mot": "2", "a|b|c": "3", "|PRE": "4", "x|": null, "n|NOM": 5}}')
    assert list(_chargeur.homophones_pos().items()) == [
        (("z", "VER"), "1"),
        (("mot",), "2"),
        (("a", "b", "c"), "3"),
        (("", "PRE"), "4"),
        (("x", ""), None),
        (("n", "NOM"), 5),
    ]


def test_homophone_table_changed_by_a_finalizer_mid_walk(monkeypatch):
    # Every allocation may run a collection, and a finalizer may empty the
    # table: the walk must report the change, not read freed entries.
    raw = {f"mot{i}|NOM": f"valeur{i}" for i in range(2000)}
    monkeypatch.setattr(_chargeur, "_donnees", {"homophones_pos": raw})
    state = {"fired": 0, "armed": True}

    class Bomb:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            state["fired"] += 1
            if state["fired"] == 50:
                raw.clear()
            elif state["armed"]:
                Bomb()

    thresholds = gc.get_threshold()
    # Objects reused from the interpreter's free lists do not count towards a
    # collection: empty the pairs' list so that the walk's keys are fresh.
    drained = [(i, -i) for i in range(3000)]
    Bomb()
    gc.set_threshold(1)
    try:
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            _chargeur.homophones_pos()
    finally:
        gc.set_threshold(*thresholds)
        state["armed"] = False
        del drained
        gc.collect()


def test_homophones_value_that_is_not_an_object(fake):
    write(fake, {"homophones_pos": ["a|PRE"]})
    with pytest.raises(AttributeError, match="items"):
        _chargeur.homophones_pos()


def test_accessors_call_the_module_charger_as_it_stands(monkeypatch):
    data = {
        "voyelles": ["u"],
        "homophones_pos": collections.OrderedDict([("b|X", "1"), ("a", "2")]),
    }
    monkeypatch.setattr(_chargeur, "_charger", lambda: data)
    assert _chargeur.voyelles() == {"u"}
    assert list(_chargeur.homophones_pos().items()) == [(("b", "X"), "1"), (("a",), "2")]
    data["homophones_pos"] = collections.UserDict({1: "x"})
    with pytest.raises(AttributeError, match="split"):
        _chargeur.homophones_pos()


def test_surface_no_arguments_and_annotations():
    expected = {
        "_charger": "dict",
        "homophones_pos": "dict[tuple[str, str], str]",
        **{name: "frozenset[str]" for name in FROZEN_ACCESSORS},
        **{name: "set[str]" for name in SET_ACCESSORS},
    }
    for name, returns in expected.items():
        f = getattr(_chargeur, name)
        assert f.__annotations__ == {"return": returns}
        assert f.__module__ == "talvero_p2g._chargeur"
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes no arguments \(1 given\)$"):
            f(1)
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
            f(x=1)
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
            f(1, x=1)
