"""The shipped domain data file: its shape, its internal consistency, and the
French it must hold."""
import json
import unicodedata
from pathlib import Path

import pytest

from talvero_p2g.utils.ipa import iter_phonemes

PATH = Path(__file__).resolve().parent.parent / "talvero_p2g" / "data" / "donnees_p2g.json"
DATA = json.loads(PATH.read_text(encoding="utf-8"))

CLASSES = ["voyelles", "consonnes", "semi_voyelles", "nasales", "liquides", "occlusives", "fricatives"]
WORD_LISTS = ["determinants_pluriel", "determinants_singulier", "invariables_pluriel"]
MANNERS = ["nasales", "liquides", "occlusives", "fricatives"]
KNOWN_TAGS = {
    "NOM", "VER", "AUX", "ADJ", "ADV", "PRE", "CON", "INT", "ONO", "LIA",
    "ART:def", "ART:ind",
    "ADJ:dem", "ADJ:ind", "ADJ:int", "ADJ:num", "ADJ:pos",
    "PRO:dem", "PRO:ind", "PRO:int", "PRO:per", "PRO:pos", "PRO:rel",
}


def test_every_key_with_its_json_type():
    assert isinstance(DATA["homophones_pos"], dict)
    for key in CLASSES + WORD_LISTS:
        values = DATA[key]
        assert isinstance(values, list) and values, key
        assert all(isinstance(v, str) and v for v in values), key
        assert len(values) == len(set(values)), f"{key} repeats an item"


def test_class_members_are_single_phonemes():
    for key in CLASSES:
        for member in DATA[key]:
            assert iter_phonemes(member) == [member], (key, member)


def test_vowels_consonants_and_semivowels_are_disjoint():
    v, c, s = (set(DATA[k]) for k in ["voyelles", "consonnes", "semi_voyelles"])
    assert not v & c and not v & s and not c & s


def test_manners_of_articulation_split_the_consonants():
    manners = [set(DATA[k]) for k in MANNERS]
    assert set().union(*manners) == set(DATA["consonnes"])
    assert sum(map(len, manners)) == len(DATA["consonnes"])


def test_french_phonemes_are_there():
    nasal = ["ɑ\u0303", "ɛ\u0303", "ɔ\u0303", "œ\u0303"]
    assert set(nasal + ["i", "e", "ɛ", "a", "ɑ", "ɔ", "o", "u", "y", "ø", "œ", "ə"]) <= set(DATA["voyelles"])
    assert set(DATA["semi_voyelles"]) == {"j", "w", "ɥ"}
    assert {"p", "b", "t", "d", "k", "ɡ", "f", "v", "s", "z", "ʃ", "ʒ", "m", "n", "ɲ", "ŋ", "l", "ʁ"} <= set(
        DATA["consonnes"]
    )
    assert set(DATA["nasales"]) >= {"m", "n", "ɲ", "ŋ"}


def test_word_lists_are_lower_case_nfc_and_determiners_do_not_overlap():
    for key in WORD_LISTS:
        for word in DATA[key]:
            assert word == word.lower() == unicodedata.normalize("NFC", word), (key, word)
    assert not set(DATA["determinants_pluriel"]) & set(DATA["determinants_singulier"])


@pytest.mark.parametrize(
    "key, words",
    [
        ("determinants_pluriel", "les des ces mes tes ses nos vos leurs aux quelques plusieurs certains deux cent"),
        ("determinants_singulier", "le la un une ce cet cette mon ton son ma ta sa notre votre leur du au chaque"),
        ("invariables_pluriel", "bijou caillou chou genou hibou joujou pou"),
        ("invariables_pluriel", "bateau château eau tuyau noyau jeu feu cheveu neveu lieu"),
        ("invariables_pluriel", "cheval journal animal hôpital travail vitrail émail corail bail"),
        ("invariables_pluriel", "prix voix nez gaz temps corps fois pays œil"),
    ],
)
def test_expected_words(key, words):
    missing = set(words.split()) - set(DATA[key])
    assert not missing, missing


@pytest.mark.parametrize("word", ["bleu", "pneu", "landau", "bal", "carnaval", "festival", "chacal", "détail", "trou", "clou"])
def test_regular_plurals_are_not_listed_as_invariable(word):
    assert word not in DATA["invariables_pluriel"]


def test_homophone_keys_and_values():
    table = DATA["homophones_pos"]
    for key, value in table.items():
        assert key.count("|") == 1, key
        word, tag = key.split("|")
        assert word and word == word.lower() == unicodedata.normalize("NFC", word), key
        assert tag in KNOWN_TAGS, key
        assert isinstance(value, str) and value == unicodedata.normalize("NFC", value), key
        assert value != word, f"{key} rewrites a word into itself"
        # Correcting twice gives what correcting once gave.
        assert f"{value.lower()}|{tag}" not in table, f"{key} -> {value} is rewritten again"


@pytest.mark.parametrize(
    "word, tag, spelling",
    [
        ("a", "PRE", "à"), ("à", "AUX", "a"), ("à", "VER", "a"),
        ("ou", "PRO:rel", "où"), ("où", "CON", "ou"),
        ("et", "AUX", "est"), ("et", "VER", "est"), ("est", "CON", "et"),
        ("son", "AUX", "sont"), ("sont", "ADJ:pos", "son"),
        ("on", "AUX", "ont"), ("ont", "PRO:per", "on"),
        ("ce", "PRO:per", "se"), ("se", "ADJ:dem", "ce"), ("se", "PRO:dem", "ce"),
        ("ces", "ADJ:pos", "ses"), ("ses", "ADJ:dem", "ces"),
        ("la", "ADV", "là"), ("là", "ART:def", "la"), ("là", "PRO:per", "la"),
        ("ça", "ADJ:pos", "sa"), ("sa", "PRO:dem", "ça"),
        ("leurs", "PRO:per", "leur"),
        ("peu", "VER", "peut"), ("peut", "ADV", "peu"),
        ("mes", "CON", "mais"), ("mais", "ADJ:pos", "mes"),
        ("près", "ADJ", "prêt"), ("prêt", "ADV", "près"),
        ("quand", "PRE", "quant"), ("quant", "CON", "quand"),
        ("du", "VER", "dû"), ("dû", "ART:def", "du"),
        ("sûr", "PRE", "sur"), ("ni", "NOM", "nid"), ("dont", "CON", "donc"),
        ("notre", "PRO:pos", "nôtre"), ("vôtre", "ADJ:pos", "votre"),
        ("sans", "ADJ:num", "cent"), ("sang", "PRE", "sans"), ("temps", "ADV", "tant"),
        ("vert", "PRE", "vers"), ("eau", "ART:def", "au"), ("an", "PRE", "en"), ("dent", "PRE", "dans"),
    ],
)
def test_homophones_a_french_reader_expects(word, tag, spelling):
    assert DATA["homophones_pos"][f"{word}|{tag}"] == spelling


@pytest.mark.parametrize(
    "key",
    # The right spelling of a word under its own tag is never rewritten.
    ["a|AUX", "à|PRE", "est|NOM", "son|NOM", "la|ART:def", "leur|ADJ:pos", "leurs|ADJ:pos", "ses|ADJ:pos",
     "sur|ADJ", "mets|VER", "sens|VER", "ce|ADJ:dem"],
)
def test_right_spellings_are_left_alone(key):
    assert key not in DATA["homophones_pos"]
