"""The layer over the interpreter, seen through the small modules that use it:
argument errors, exact-type tests, function objects."""
import inspect
import pickle

import pytest

from talvero_p2g import tokeniseur
from talvero_p2g.utils import etiquettes


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: etiquettes.reconstruct_ortho(), "reconstruct_ortho() takes exactly 1 positional argument (0 given)"),
        (lambda: etiquettes.reconstruct_ortho([], []), "reconstruct_ortho() takes exactly 1 positional argument (2 given)"),
        (
            lambda: etiquettes.labels_from_p2g_alignment("a"),
            "labels_from_p2g_alignment() takes exactly 3 positional arguments (1 given)",
        ),
        (
            lambda: etiquettes.labels_from_p2g_alignment("a", dec_gr=[]),
            "labels_from_p2g_alignment() takes exactly 3 positional arguments (1 given)",
        ),
        (lambda: etiquettes.reconstruct_ortho(label=[]), "reconstruct_ortho() takes exactly 1 positional argument (0 given)"),
        (lambda: etiquettes.reconstruct_ortho([], lab=[]), "reconstruct_ortho() got an unexpected keyword argument 'lab'"),
        (
            lambda: etiquettes.reconstruct_ortho([], labels=[]),
            "reconstruct_ortho() got multiple values for keyword argument 'labels'",
        ),
        (
            lambda: tokeniseur.tokeniser_ipa(None),
            "Argument 'ipa_sentence' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda: tokeniseur.ipa_phrase_vers_chars(("a",)),
            "Argument 'ipa_words' has incorrect type (expected list, got tuple)",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: etiquettes._clean_grapheme(StrSub("a")), "gr"),
        (lambda: etiquettes.reconstruct_ortho(ListSub()), "labels"),
        (lambda: tokeniseur.ipa_phrase_vers_chars(ListSub(["a"])), "ipa_words"),
        (lambda: etiquettes.labels_from_p2g_alignment(b"a", [], []), "phone_str"),
    ],
)
def test_subclasses_and_other_types_refused(call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call()


def test_keywords_and_positionals_mix():
    assert etiquettes.labels_from_p2g_alignment("ab", dec_gr=["x", "y"], dec_ph=["a", "b"]) == ["x", "y"]
    assert etiquettes.reconstruct_ortho(labels=["a"]) == "a"


def test_function_objects_look_like_functions():
    f = etiquettes.labels_from_p2g_alignment
    assert f.__name__ == "labels_from_p2g_alignment"
    assert f.__qualname__ == "labels_from_p2g_alignment"
    assert f.__module__ == "talvero_p2g.utils.etiquettes"
    assert "code point" in f.__doc__
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["phone_str", "dec_ph", "dec_gr"]
    assert sig.parameters["dec_ph"].annotation == "list"
    assert f.__annotations__["phone_str"] == "str"
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(tokeniseur.tokeniser_ipa, protocol=2)) is tokeniseur.tokeniser_ipa


def test_function_binds_as_method():
    class Holder:
        rebuild = etiquettes.reconstruct_ortho

    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        Holder().rebuild(["a"])
    assert Holder.rebuild(["a"]) == "a"


def test_function_type_cannot_be_instantiated():
    # An instance made from Python would carry no name and no declaration.
    ftype = type(etiquettes.reconstruct_ortho)
    with pytest.raises(TypeError, match="cannot create 'talvero_p2g.function' instances"):
        ftype()
    with pytest.raises(TypeError):
        ftype.__new__(ftype)


# A module imported again after `del sys.modules[...]` is a new module with its
# own namespace: its functions read that namespace, and the first module's
# functions keep reading theirs.
REIMPORT_CASES = {
    "correcteur": (
        "talvero_p2g.correcteur",
        "m._PLUR_DET = frozenset()",
        "m.corriger_phrase_v2(['les', 'chat'], ['ART:def', 'NOM'])",
    ),
    "chargeur": (
        "talvero_p2g._chargeur",
        "m._donnees = {'voyelles': ['x']}",
        "sorted(m.voyelles())",
    ),
}


@pytest.mark.parametrize("case", sorted(REIMPORT_CASES))
def test_module_imported_again_is_steered_by_its_own_namespace(case):
    import subprocess
    import sys

    name, change, probe = REIMPORT_CASES[case]
    code = (
        "import importlib, sys\n"
        f"first = importlib.import_module({name!r})\n"
        f"before = (lambda m: {probe})(first)\n"
        f"del sys.modules[{name!r}]\n"
        f"m = importlib.import_module({name!r})\n"
        "assert m is not first\n"
        f"{change}\n"
        f"after_new = {probe}\n"
        f"after_first = (lambda m: {probe})(first)\n"
        "print(before == after_first, before != after_new)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True"]


def test_functions_keep_their_module_alive():
    import subprocess
    import sys

    code = (
        "import gc, sys\n"
        "import talvero_p2g.tokeniseur as t\n"
        "f = t.ipa_phrase_vers_chars\n"
        "del t; del sys.modules['talvero_p2g.tokeniseur']; gc.collect()\n"
        "print(f(['ab'])[0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['<BOS>', 'a', 'b', '<EOS>']"


ALL_MODULES = [
    "talvero_p2g.utils.etiquettes", "talvero_p2g._chargeur", "talvero_p2g.utils.ipa", "talvero_p2g.tokeniseur",
    "talvero_p2g.moteur_natif", "talvero_p2g.correcteur", "talvero_p2g.moteur_matriciel",
    "talvero_p2g.moteur_graphe", "talvero_p2g.moteur_graphe_lex", "talvero_p2g.utils.aligneur",
    "talvero_p2g.modele",
]


def test_every_module_can_be_imported_again_beside_the_first():
    import subprocess
    import sys

    code = (
        "import importlib, sys\n"
        f"names = {ALL_MODULES!r}\n"
        "first = {n: importlib.import_module(n) for n in names}\n"
        "for n in names:\n"
        "    del sys.modules[n]\n"
        "    again = importlib.import_module(n)\n"
        "    assert again is not first[n] and again.__dict__ is not first[n].__dict__, n\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"
