"""Correction of predicted spellings: one word from its tag and features, a
sentence word by word, and a sentence from its context with an optional
lexicon."""
import gc
import inspect
import json
import subprocess
import sys
from pathlib import Path

import pytest

from reference_readings import context_reading
from talvero_p2g import correcteur
from talvero_p2g.correcteur import corriger_p2g, corriger_phrase, corriger_phrase_v2

ROOT = Path(__file__).resolve().parent.parent

PLUR_3_FIN = {"Number": "Plur", "Person": "3", "VerbForm": "Fin"}
PLUR_FEM = {"Number": "Plur", "Gender": "Fem"}
MASC_PART = {"Gender": "Masc", "VerbForm": "Part"}
FROZEN_TAGS = ["PRE", "CON", "ART:def", "ART:ind", "PRO:rel", "PRO:dem", "PRO:per", "ADV", "INT"]


class StrSub(str):
    pass


class ListSub(list):
    pass


# ------------------------------------------------------------ corriger_p2g ---

# Words and tags chosen outside the shipped homophone table.
@pytest.mark.parametrize(
    "ortho, pos, morpho, expected",
    [
        # the empty word
        ("", "NOM", {"Number": "Plur"}, ""),
        # no features
        ("chat", "NOM", None, "chat"),
        # finite verb, third person plural
        ("mange", "VER", PLUR_3_FIN, "mangent"),
        ("doive", "AUX", PLUR_3_FIN, "doivent"),
        ("mangent", "VER", PLUR_3_FIN, "mangent"),
        ("finit", "VER", {**PLUR_3_FIN, "Gender": "Fem"}, "finit"),  # no gender rule after it
        ("mangE", "VER", PLUR_3_FIN, "mangE"),
        ("mange", "VER", {**PLUR_3_FIN, "Person": 3}, "mange"),  # an int is not "3"
        ("mange", "VER", {**PLUR_3_FIN, "Person": "1"}, "mange"),
        # any other finite verb
        ("grand", "VER", {"Number": "Plur", "Gender": "Fem", "VerbForm": "Fin"}, "grand"),
        ("grand", "AUX", {"Gender": "Fem", "VerbForm": "Fin"}, "grand"),
        # feminine plural
        ("grandes", "ADJ", PLUR_FEM, "grandes"),
        ("grande", "ADJ", PLUR_FEM, "grandes"),
        ("gris", "ADJ", PLUR_FEM, "gris"),
        ("amie", "NOM", PLUR_FEM, "amies"),
        ("venu", "VER", {**PLUR_FEM, "VerbForm": "Part"}, "venues"),
        ("grand", "ADV", PLUR_FEM, "grand"),
        # plural noun or adjective
        ("chat", "NOM", {"Number": "Plur"}, "chats"),
        ("vert", "ADJ", {"Number": "Plur", "Gender": "Masc"}, "verts"),
        ("chats", "NOM", {"Number": "Plur"}, "chats"),
        ("prix", "NOM", {"Number": "Plur"}, "prix"),
        ("nez", "NOM", {"Number": "Plur"}, "nez"),
        ("CHAS", "NOM", {"Number": "Plur"}, "CHASs"),
        ("chat", "VER", {"Number": "Plur"}, "chat"),
        ("chat", "NOM", {"Number": "plur"}, "chat"),
        # feminine singular
        ("grand", "ADJ", {"Gender": "Fem"}, "grande"),
        ("grand", "NOM", {"Gender": "Fem", "Number": "Sing"}, "grande"),
        ("arrivé", "VER", {"Gender": "Fem", "VerbForm": "Part"}, "arrivée"),
        ("arrivée", "ADJ", {"Gender": "Fem"}, "arrivée"),
        ("grand", "ADJ", {"Gender": "Fem", "VerbForm": "Inf"}, "grand"),
        ("grand", "ADJ", {"Gender": "Fem", "VerbForm": "_"}, "grande"),
        # masculine participle written as a feminine one
        ("arrivée", "VER", MASC_PART, "arrivé"),
        ("arrivée", "ADJ", MASC_PART, "arrivé"),
        ("arrivée", "NOM", MASC_PART, "arrivée"),
        ("arrivée", "VER", {"Gender": "Masc"}, "arrivée"),
        ("arrive\u0301e", "VER", MASC_PART, "arrive\u0301e"),  # combining accent: not "ée"
        ("ARRIVÉE", "VER", MASC_PART, "ARRIVÉE"),
        # nothing applies
        ("chats", "NOM", {"Number": "Sing"}, "chats"),
        ("chat", "NOM", {"Number": None, "Gender": ["Fem"]}, "chat"),
        ("chat", "", {"Number": "Plur"}, "chat"),
        ("chat", "nom", {"Number": "Plur"}, "chat"),
    ],
)
def test_word_rules(ortho, pos, morpho, expected):
    morpho_copy = None if morpho is None else dict(morpho)
    assert corriger_p2g(ortho, pos, morpho) == expected
    assert morpho == morpho_copy


@pytest.mark.parametrize("tag", FROZEN_TAGS)
def test_frozen_tags_are_never_corrected(tag):
    assert corriger_p2g("chat", tag, {"Number": "Plur", "Gender": "Fem"}) == "chat"


def test_unchanged_word_is_the_same_object():
    word = "".join(["ch", "at"])
    assert corriger_p2g(word, "NOM", {}) is word
    assert corriger_p2g(ortho=word) is word


@pytest.mark.parametrize(
    "ortho, pos, morpho, expected",
    [
        ("a", "PRE", None, "à"),
        ("A", "PRE", {"Number": "Plur"}, "à"),  # matched in lower case, before the frozen tags
        ("son", "VER", PLUR_3_FIN, "sont"),  # before the verb rules
        ("Où", "CON", None, "ou"),
        ("et", "AUX", None, "est"),
        ("a", "pre", None, "a"),  # the tag matched exactly
        ("a", "VER", None, "a"),
        ("", "PRE", None, ""),
    ],
)
def test_homophones_of_the_shipped_data(ortho, pos, morpho, expected):
    assert corriger_p2g(ortho, pos, morpho) == expected


def test_homophone_table_values(monkeypatch):
    value = "".join(["o", "k"])
    table = {("i̇", "NOM"): value, ("x", ""): "y", ("nul", "NOM"): None, ("num", "NOM"): 5}
    monkeypatch.setattr(correcteur, "_HOMOPHONES_POS", table)
    # str.lower's full mapping: "İ" lower-cases to "i" + U+0307
    assert corriger_p2g("İ", "NOM", {"Number": "Plur"}) is value
    assert corriger_p2g("X") == "y"  # the default tag finds entries with an empty tag part
    assert corriger_p2g("nul", "NOM", {"Number": "Plur"}) is None
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        corriger_p2g("num", "NOM")


@pytest.mark.parametrize(
    "args, message",
    [
        ((None,), "Argument 'ortho' has incorrect type (expected str, got NoneType)"),
        ((StrSub("chat"),), "Argument 'ortho' has incorrect type (expected str, got StrSub)"),
        (("chat", None), "Argument 'pos' has incorrect type (expected str, got NoneType)"),
        (("chat", "NOM", []), "Argument 'morpho' has incorrect type (expected dict, got list)"),
        (("chat", "NOM", {}, 1), "corriger_p2g() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_word_argument_errors(args, message):
    with pytest.raises(TypeError) as info:
        corriger_p2g(*args)
    assert str(info.value).startswith(message)


def test_signatures_and_annotations():
    assert str(inspect.signature(corriger_p2g)) == (
        "(ortho: 'str', pos: 'str' = '', morpho: 'dict[str, str] | None' = None) -> 'str'"
    )
    assert corriger_phrase.__annotations__ == {
        "ortho_words": "list[str]",
        "pos_tags": "list[str]",
        "morpho_features": "dict[str, list[str]]",
        "return": "list[str]",
    }
    assert str(inspect.signature(corriger_phrase_v2)) == (
        "(ortho_words: 'list[str]', pos_tags: 'list[str]', "
        "lexique: 'set[str] | frozenset[str] | None' = None) -> 'list[str]'"
    )


# --------------------------------------------------------- corriger_phrase ---

def test_sentence_with_short_and_long_tags_and_values():
    words = ["les", "chat", "grande", "vert"]
    tags = ["ART:def", "NOM", "ADJ"]
    features = {"Number": ["Plur", "Plur", "Sing", "Plur", "Plur"], "Gender": ("_", "_", "Fem")}
    result = corriger_phrase(words, tags, features)
    # the third word is feminine singular, the fourth has no tag
    assert result == ["les", "chats", "grande", "vert"]
    assert words == ["les", "chat", "grande", "vert"] and tags == ["ART:def", "NOM", "ADJ"]
    assert corriger_phrase(words, tags + ["NOM", "ADJ"], features) == ["les", "chats", "grande", "verts"]


def test_sentence_of_nothing_is_a_new_list():
    words, tags = [], []
    result = corriger_phrase(words, tags, {})
    assert result == [] and result is not words and result is not tags


def test_sentence_calls_the_module_word_function(monkeypatch):
    calls = []

    def spy(ortho, pos="", morpho=None):
        calls.append((ortho, pos, morpho))
        return ortho.upper()

    monkeypatch.setattr(correcteur, "corriger_p2g", spy)
    assert corriger_phrase(["a", "b"], ["NOM"], {"Number": ["Plur"], "Gender": ["Fem", "Masc", "x"]}) == ["A", "B"]
    assert calls == [
        ("a", "NOM", {"Number": "Plur", "Gender": "Fem"}),
        ("b", "", {"Number": "_", "Gender": "Masc"}),
    ]
    assert list(calls[0][2]) == ["Number", "Gender"]


@pytest.mark.parametrize(
    "words, tags, features, error, message",
    [
        (["chat", 3], ["NOM", "NOM"], {}, TypeError, "Argument 'ortho' has incorrect type"),
        (["chat", "chien"], ["NOM", None], {}, TypeError, "Argument 'pos' has incorrect type"),
        (["chat"], ["NOM"], {"Number": 5}, TypeError, "has no len"),
        (("chat",), [], {}, TypeError, "Argument 'ortho_words' has incorrect type"),
        (["chat"], ["NOM"], [], TypeError, "Argument 'morpho_features' has incorrect type"),
    ],
)
def test_sentence_errors(words, tags, features, error, message):
    with pytest.raises(error, match=message):
        corriger_phrase(words, tags, features)


def test_sentence_survives_caller_code_that_changes_its_arguments():
    words = ["chat", "chien"]
    features = {}

    class Shrinking:
        def __len__(self):
            words.clear()
            return 2

        def __getitem__(self, i):
            return "Plur"

    features["Number"] = Shrinking()
    with pytest.raises(IndexError):
        corriger_phrase(words, ["NOM", "NOM"], features)

    class Growing(list):
        def __len__(self):
            features["other"] = []
            return 1

    features = {"Number": Growing(["Plur"])}
    with pytest.raises(RuntimeError, match="changed size"):
        corriger_phrase(["chat"], ["NOM"], features)


# ------------------------------------------------------ corriger_phrase_v2 ---

@pytest.fixture
def data(monkeypatch):
    """Determiners and invariable words of the tests' own."""
    monkeypatch.setattr(correcteur, "_PLUR_DET", frozenset({"les", "des"}))
    monkeypatch.setattr(correcteur, "_NO_PLURAL_S", frozenset({"bras", "jeu"}))


@pytest.mark.usefixtures("data")
@pytest.mark.parametrize(
    "words, tags, expected",
    [
        # determiner, adjective, noun
        (["les", "petit", "chat"], ["ART:def", "ADJ", "NOM"], ["les", "petits", "chats"]),
        # a verb after a subject pronoun, whatever the pronoun's tag
        (["Elles", "chante"], ["X", "AUX"], ["Elles", "chantent"]),
        (["ils", "mange"], ["NOM", "VER"], ["ils", "mangent"]),
        (["ILS", "mange"], ["PRO:per", "VER"], ["ILS", "mangent"]),
        (["ils", "MANGE"], ["PRO:per", "VER"], ["ils", "MANGE"]),
        (["ils", "mange"], ["PRO:per", "NOM"], ["ils", "mange"]),
        (["mange"], ["VER"], ["mange"]),
        # the tags run out
        (["les", "chat"], ["ART:def"], ["les", "chat"]),
        (["les", "chat"], [], ["les", "chat"]),
        (["les", "chat"], ["ART:def", "NOM", "NOM", "NOM"], ["les", "chats"]),
        # case: determiner lower-cased, tags and endings exact
        (["Les", "chat"], ["ART:def", "NOM"], ["Les", "chats"]),
        (["les", "chat"], ["ART:def", "Nom"], ["les", "chat"]),
        (["les", "chaS"], ["ART:def", "NOM"], ["les", "chaSs"]),
        (["les", "noiX"], ["ART:def", "ADJ"], ["les", "noiXs"]),
        # already plural, too short, invariable, empty
        (["les", "prix", "nez", "bras"], ["X", "NOM", "NOM", "NOM"], ["les", "prix", "nez", "bras"]),
        (["des", "a"], ["ART:ind", "NOM"], ["des", "a"]),
        (["des", "Jeu"], ["ART:ind", "NOM"], ["des", "Jeu"]),
        (["des", ""], ["ART:ind", "NOM"], ["des", ""]),
        # the first word is never changed
        (["chat"], ["NOM"], ["chat"]),
        # the middle word's spelling plays no part in rule 2
        (["les", "x", "chat"], ["ART:def", "ADJ", "NOM"], ["les", "x", "chats"]),
        (["les", "x", "chat"], ["ART:def", "NOM", "NOM"], ["les", "x", "chat"]),
        # words that are not str are used through their own operations
        ([5, "chat"], ["X"], [5, "chat"]),
        (["les", StrSub("chat")], ["X", "NOM"], ["les", "chats"]),
    ],
)
def test_context_rules(words, tags, expected):
    before = list(words)
    result = corriger_phrase_v2(words, tags)
    assert result == expected
    assert result is not words
    assert words == before


def test_previous_word_is_read_after_its_correction(monkeypatch):
    # "chats" counts as a determiner only once rule 1 has written it
    monkeypatch.setattr(correcteur, "_PLUR_DET", frozenset({"les", "chats"}))
    monkeypatch.setattr(correcteur, "_NO_PLURAL_S", frozenset())
    assert corriger_phrase_v2(["les", "chat", "chien"], ["X", "NOM", "NOM"]) == ["les", "chats", "chiens"]


@pytest.mark.parametrize(
    "plur_det, lexique, expected",
    [
        # rule 2 writes the noun after the rejected adjective
        ({"les"}, {"chats"}, ["les", "petit", "chats"]),
        # the adjective pluralised is a determiner: rule 1 writes the noun
        ({"les", "petits"}, None, ["les", "petits", "chats"]),
        # the unchanged adjective is a determiner: rule 1 writes the noun
        ({"les", "petit"}, {"chats"}, ["les", "petit", "chats"]),
        ({"les"}, set(), ["les", "petit", "chat"]),
    ],
)
def test_worked_examples(monkeypatch, plur_det, lexique, expected):
    monkeypatch.setattr(correcteur, "_PLUR_DET", frozenset(plur_det))
    monkeypatch.setattr(correcteur, "_NO_PLURAL_S", frozenset())
    assert corriger_phrase_v2(["les", "petit", "chat"], ["ART:def", "ADJ", "NOM"], lexique) == expected


@pytest.mark.usefixtures("data")
@pytest.mark.parametrize(
    "lexique",
    [{"chats", "mangent"}, frozenset({"chats", "mangent"}), ["chats", "mangent"], {"chats": 1, "mangent": 2}],
)
def test_lexicon_is_any_container(lexique):
    words = ["les", "Chat", "ils", "mange", "des", "bateau"]
    tags = ["X", "NOM", "X", "VER", "X", "NOM"]
    # capitalised candidate accepted through its lower-case form, stored with its capitals
    assert corriger_phrase_v2(words, tags, lexique) == ["les", "Chats", "ils", "mangent", "des", "bateau"]


@pytest.mark.usefixtures("data")
def test_lexicon_is_asked_once_per_candidate():
    class Recorder:
        def __init__(self):
            self.asked = []

        def __contains__(self, form):
            self.asked.append(form)
            return True

    lex = Recorder()
    assert corriger_phrase_v2(["LES", "Petit", "CHAT", "elles", "Chante"], ["X", "ADJ", "NOM", "X", "VER"], lex) == [
        "LES", "Petits", "CHATs", "elles", "Chantent"
    ]
    assert lex.asked == ["petits", "chats", "chantent"]
    quiet = Recorder()
    assert corriger_phrase_v2(["le", "chat"], ["X", "NOM"], quiet) == ["le", "chat"]
    assert quiet.asked == []


@pytest.mark.usefixtures("data")
def test_lexicon_without_membership_test():
    assert corriger_phrase_v2(["le", "chat"], ["X", "NOM"], 5) == ["le", "chat"]
    with pytest.raises(TypeError, match="not iterable"):
        corriger_phrase_v2(["les", "chat"], ["X", "NOM"], 5)


def test_empty_sentence_comes_back_as_the_same_object():
    words = []
    assert corriger_phrase_v2(words, ["NOM", 3]) is words
    assert corriger_phrase_v2(words, [], lexique=5) is words
    with pytest.raises(TypeError, match="Argument 'pos_tags'"):
        corriger_phrase_v2(words, None)


@pytest.mark.parametrize(
    "words, tags, message",
    [
        (("a",), [], "Argument 'ortho_words' has incorrect type (expected list, got tuple)"),
        (None, None, "Argument 'ortho_words' has incorrect type (expected list, got NoneType)"),
        (ListSub(["a"]), [], "Argument 'ortho_words' has incorrect type (expected list, got ListSub)"),
        (["a"], ("NOM",), "Argument 'pos_tags' has incorrect type (expected list, got tuple)"),
    ],
)
def test_context_argument_errors(words, tags, message):
    with pytest.raises(TypeError) as info:
        corriger_phrase_v2(words, tags)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: corriger_phrase_v2([]), "corriger_phrase_v2() takes at least 2 positional arguments (1 given)"),
        (lambda: corriger_phrase_v2([], [], lexicon=None), "corriger_phrase_v2() got an unexpected keyword argument 'lexicon'"),
        (lambda: corriger_phrase_v2([], [], None, lexique=None), "corriger_phrase_v2() got multiple values for keyword argument 'lexique'"),
        (lambda: corriger_phrase(["a"], []), "corriger_phrase() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_argument_count_and_keywords(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_names():
    assert corriger_phrase_v2(ortho_words=["ils", "parle"], pos_tags=["X", "VER"], lexique=None) == ["ils", "parlent"]
    assert corriger_phrase(ortho_words=["chat"], pos_tags=["NOM"], morpho_features={"Number": ["Plur"]}) == ["chats"]


@pytest.mark.usefixtures("data")
@pytest.mark.parametrize(
    "words, tags, error",
    [
        (["les", 5], ["X", "NOM"], AttributeError),  # no ending test on an int
        ([5, "chat"], ["X", "NOM"], AttributeError),  # no lower-casing of an int
        (["ils", None], ["X", "VER"], AttributeError),
    ],
)
def test_items_without_str_operations(words, tags, error):
    with pytest.raises(error):
        corriger_phrase_v2(words, tags)


def test_constants_are_read_at_each_use(monkeypatch):
    monkeypatch.setattr(correcteur, "_PLUR_DET", frozenset({"ces"}))
    monkeypatch.setattr(correcteur, "_NO_PLURAL_S", ["chat"])  # any container
    assert corriger_phrase_v2(["ces", "chat", "ces", "chien"], ["X", "NOM", "X", "NOM"]) == ["ces", "chat", "ces", "chiens"]
    monkeypatch.delattr(correcteur, "_PLUR_DET")
    with pytest.raises(NameError, match="_PLUR_DET"):
        corriger_phrase_v2(["ces", "chat"], ["X", "NOM"])


@pytest.mark.usefixtures("data")
def test_invariables_are_read_after_the_word_is_lower_cased(monkeypatch):
    """`w.lower() not in _NO_PLURAL_S`: the word's `lower` runs first, so the
    constant it rebinds is the one tested."""
    class Rebinding(str):
        def lower(self):
            monkeypatch.setattr(correcteur, "_NO_PLURAL_S", frozenset({"chat"}))
            return str.lower(self)

    assert corriger_phrase_v2(["les", Rebinding("chat")], ["X", "NOM"]) == ["les", "chat"]


@pytest.mark.usefixtures("data")
def test_lexicon_that_changes_the_arguments_does_not_crash(monkeypatch):
    monkeypatch.setattr(correcteur, "_PLUR_DET", frozenset({"les", "petits"}))
    words = ["les", "petit", "chat"]
    tags = ["X", "ADJ", "NOM"]

    class Clearing:
        def __contains__(self, form):
            if form == "chats":
                tags.clear()
                words.clear()
            return True

    # rule 2 then reads the middle word's tag from the emptied list
    with pytest.raises(IndexError):
        corriger_phrase_v2(words, tags, Clearing())


def test_working_list_emptied_through_the_collector_does_not_crash():
    # The working list is new, yet caller code can still find it among the
    # collector's objects; reading it after it was emptied must raise.
    marker = "".join(["mar", "queur"])

    class Finder(str):
        def lower(self):
            for o in gc.get_objects():
                if type(o) is list and o is not words and len(o) == 3 and o[0] is marker:
                    o.clear()
            return str.lower(self)

    words = [marker, Finder("grand"), "chat"]
    # at position 2, rule 2 reads the word two places back from the emptied list
    with pytest.raises(IndexError, match="list index out of range"):
        corriger_phrase_v2(words, ["X", "ADJ", "NOM"])
    assert words == [marker, "grand", "chat"]


# ---------------------------------------------------- French, shipped data ---

@pytest.mark.parametrize(
    "words, tags, lexique, expected",
    [
        ("les chat", "ART:def NOM", None, "les chats"),
        ("ils mange", "PRO:per VER", None, "ils mangent"),
        ("Elles parle", "PRO:per VER", None, "Elles parlent"),
        ("les petit chat dorment", "ART:def ADJ NOM VER", None, "les petits chats dorment"),
        ("des jeu et des prix", "ART:ind NOM CON ART:ind NOM", None, "des jeu et des prix"),
        ("ces grand arbre", "ADJ:dem ADJ NOM", {"arbres"}, "ces grand arbres"),
        ("mes ami arrive", "ADJ:pos NOM VER", None, "mes amis arrive"),
    ],
)
def test_french_sentences_in_context(words, tags, lexique, expected):
    assert corriger_phrase_v2(words.split(), tags.split(), lexique) == expected.split()


def test_french_sentence_word_by_word():
    words = ["elles", "mange", "des", "pomme", "vert", "a", "midi"]
    tags = ["PRO:per", "VER", "ART:ind", "NOM", "ADJ", "PRE", "NOM"]
    features = {
        "Number": ["Plur", "Plur", "Plur", "Plur", "Plur", "_", "Sing"],
        "Gender": ["Fem", "_", "_", "Fem", "Fem", "_", "Masc"],
        "Person": ["3", "3"],
        "VerbForm": ["_", "Fin"],
    }
    assert corriger_phrase(words, tags, features) == ["elles", "mangent", "des", "pommes", "vertes", "à", "midi"]


def test_shipped_constants():
    assert type(correcteur._PLUR_DET) is frozenset and type(correcteur._NO_PLURAL_S) is frozenset
    assert type(correcteur._HOMOPHONES_POS) is dict
    # only lower-case words and two-piece keys can ever match
    assert all(len(k) == 2 and k[0] == k[0].lower() for k in correcteur._HOMOPHONES_POS)
    assert all(w == w.lower() for w in correcteur._PLUR_DET | correcteur._NO_PLURAL_S)
    assert {"les", "des", "ces", "mes"} <= correcteur._PLUR_DET


# ------------------------------------------------------------ the import ---

MISSING = (
    "Fichier de donnees donnees_p2g.json introuvable. Installez le package complet : "
    "pip install talvero-p2g"
)


def run_with_data(tmp_path, data, body):
    """Runs `body` in a fresh interpreter whose package data folder is a
    temporary one holding `data` as its data file (none when None)."""
    folder = tmp_path / "data"
    folder.mkdir()
    (folder / "__init__.py").write_text("")
    if data is not None:
        (folder / "donnees_p2g.json").write_text(json.dumps(data), encoding="utf-8")
    code = (
        "import importlib.util, json, sys\n"
        f"folder = {str(folder)!r}\n"
        "spec = importlib.util.spec_from_file_location('talvero_p2g.data', folder + '/__init__.py',\n"
        "                                              submodule_search_locations=[folder])\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "sys.modules['talvero_p2g.data'] = module\n"
        "spec.loader.exec_module(module)\n" + body
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


FAILED_IMPORT = (
    "try:\n"
    "    import talvero_p2g.correcteur\n"
    "    print(json.dumps(None))\n"
    "except Exception as e:\n"
    "    print(json.dumps([type(e).__name__, list(e.args), 'talvero_p2g.correcteur' in sys.modules]))\n"
)


def test_import_fails_without_the_data_file_then_succeeds_once_it_is_there(tmp_path):
    body = FAILED_IMPORT + (
        "with open(folder + '/donnees_p2g.json', 'w', encoding='utf-8') as f:\n"
        "    json.dump({'homophones_pos': {}, 'determinants_pluriel': ['les'],\n"
        "               'determinants_singulier': [], 'invariables_pluriel': []}, f)\n"
        "from talvero_p2g.correcteur import corriger_phrase_v2\n"
        "print(json.dumps(corriger_phrase_v2(['les', 'chat'], ['X', 'NOM'])))\n"
    )
    failure, sentence = run_with_data(tmp_path, None, body)
    assert failure == ["FileNotFoundError", [MISSING], False]
    assert sentence == ["les", "chats"]


def test_import_fails_on_the_first_missing_member(tmp_path):
    data = {"homophones_pos": {}, "determinants_pluriel": []}
    assert run_with_data(tmp_path, data, FAILED_IMPORT) == [["KeyError", ["determinants_singulier"], False]]


def test_constants_come_from_the_data_file(tmp_path):
    data = {
        "homophones_pos": {"sa|NOM": "ça", "seul": "x", "LES|ART": "z", "a|b|c": "d"},
        "determinants_pluriel": ["ces", "LES", "ces"],
        "determinants_singulier": ["le"],
        "invariables_pluriel": ["Jeu", "feu"],
        "voyelles": [],
    }
    body = (
        "from talvero_p2g import correcteur as c\n"
        "print(json.dumps([\n"
        "    sorted(map(list, c._HOMOPHONES_POS)), sorted(c._PLUR_DET), sorted(c._NO_PLURAL_S),\n"
        "    type(c._PLUR_DET).__name__, type(c._NO_PLURAL_S).__name__,\n"
        "    [c.corriger_p2g('SA', 'NOM'), c.corriger_p2g('LES', 'ART'), c.corriger_p2g('seul')],\n"
        "    c.corriger_phrase_v2(['ces', 'jeu', 'les', 'chat', 'Ces', 'Feu'], ['X', 'NOM'] * 3),\n"
        "]))\n"
    )
    [[homophones, plur, inv, plur_type, inv_type, words, sentence]] = run_with_data(tmp_path, data, body)
    assert homophones == [["LES", "ART"], ["a", "b", "c"], ["sa", "NOM"], ["seul"]]
    assert (plur, inv, plur_type, inv_type) == (["LES", "ces"], ["Jeu", "feu"], "frozenset", "frozenset")
    # entries written with capitals never match a lower-cased word
    assert words == ["ça", "LES", "seul"]
    assert sentence == ["ces", "jeus", "les", "chat", "Ces", "Feu"]


# ---------------------------------------------- attribute requests on words ---

class Watched(str):
    """A word that records every attribute its own operations look up."""

    log = []

    def __getattribute__(self, name):
        Watched.log.append((str(self), name))
        return str.__getattribute__(self, name)

    def lower(self):
        return Watched(str.lower(self))

    def __add__(self, other):
        return Watched(str.__add__(self, other))


@pytest.mark.usefixtures("data")
@pytest.mark.parametrize(
    "words, tags, lexique",
    [
        ("les petit chat", "ART:def ADJ NOM", None),
        ("Les jeu prix", "ART:def NOM NOM", None),
        ("ils mange elles chante", "PRO:per VER PRO:per AUX", None),
        ("les petit chat", "ART:def ADJ NOM", {"chats"}),
    ],
)
def test_words_are_asked_what_the_reading_asks(words, tags, lexique):
    def run(fn):
        Watched.log = []
        out = fn([Watched(w) for w in words.split()], tags.split(), lexique)
        return out, Watched.log

    expected = run(lambda w, t, lx: context_reading(w, t, lx, correcteur._PLUR_DET, correcteur._NO_PLURAL_S))
    assert run(corriger_phrase_v2) == expected
