"""Values with an `==` of their own, given where the correction rules and the
lexical features compare tags, feature values and keys: a str subclass whose
`==` is always true, one whose `==` is always false (both keep str's own `!=`
and hash), and an object that is no str and equals everything. Each is asked
what the plain reading asks it, in the same order and as often."""
from types import SimpleNamespace

import pytest

import reference_readings as reading
from talvero_p2g import correcteur
from talvero_p2g import moteur_graphe_lex as ml

LOG = []


class AlwaysEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        LOG.append((type(self).__name__, str(self), other))
        return True


class NeverEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        LOG.append((type(self).__name__, str(self), other))
        return False


class Anything:
    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        LOG.append((type(self).__name__, self.text, other))
        return True


COMPILED = SimpleNamespace(p2g=correcteur.corriger_p2g, phrase=correcteur.corriger_phrase,
                           context=correcteur.corriger_phrase_v2, lex=ml._build_lex_features)
READING = SimpleNamespace(p2g=reading.p2g_reading, phrase=reading.phrase_reading,
                          context=reading.context_reading, lex=reading.lex_features_reading)


def homophone_of_its_own(f, v, monkeypatch):
    monkeypatch.setattr(correcteur, "_HOMOPHONES_POS", {(v("chat"), "NOM"): "chat!"})
    return f.p2g("Chat", "NOM")


def lit(*slots, count=1):
    row = [0.0] * 24
    for s in slots:
        row[s] = 1.0
    row[21], row[22], row[23] = 1.0, count / 5.0, 1.0 if count == 1 else 0.0
    return row


# Each case: the call over either set of functions, and its result for
# AlwaysEqual, NeverEqual and Anything.
CASES = {
    "noun": (lambda f, v, mp: f.p2g("petit", "NOM", {"Number": v("Plur"), "Gender": v("Masc"), "Person": v("3"),
                                                     "VerbForm": v("Part")}),
             ("petites", "petit", "petites")),
    "finite verb": (lambda f, v, mp: f.p2g("mange", "VER", {"Number": v("Plur"), "Person": v("3"),
                                                           "VerbForm": v("Fin")}),
                    ("mangent", "mange", "mangent")),
    # row 9 asks `!=`, which the str subclasses answer by their text
    "feminine": (lambda f, v, mp: f.p2g("grand", "ADJ", {"Gender": "Fem", "Number": v("Plur")}),
                 ("grandes", "grand", "grandes")),
    "masculine participle": (lambda f, v, mp: f.p2g("arrivée", "VER", {"Gender": v("Masc"), "VerbForm": v("Part")}),
                             ("arrivée", "arrivée", "arrivée")),
    # no rule concerns the tag, but the rules still compare the values
    "other tag": (lambda f, v, mp: f.p2g("petit", "", {"Number": v("Plur"), "Gender": v("Fem")}),
                  ("petit", "petit", "petit")),
    "feature names": (lambda f, v, mp: f.p2g("petit", "", {v("Number"): "Plur"}), ("petit", "petit", "petit")),
    "homophone keys": (homophone_of_its_own, ("chat!", "Chat", "chat!")),
    "sentence": (lambda f, v, mp: f.phrase(["petit", "mange"], ["NOM", "VER"],
                                           {"Number": [v("Plur"), v("Plur")], "Person": [v("3"), v("3")],
                                            "VerbForm": [v("Part"), v("Fin")]}),
                 (["petits", "mangent"], ["petit", "mange"], ["petits", "mangent"])),
    "context tags": (lambda f, v, mp: f.context(["les", "petit", "chat", "ils", "mange"],
                                                [v("ART:def"), v("ADJ"), v("NOM"), v("PRO:per"), v("VER")]),
                     (["les", "petits", "chats", "ils", "mangent"], ["les", "petit", "chat", "ils", "mange"],
                      ["les", "petits", "chats", "ils", "mangent"])),
    "lexical tag": (lambda f, v, mp: f.lex("chat", {"chat": [v("x")]}), (lit(0), lit(), lit(0))),
    "lexical tags by text": (lambda f, v, mp: f.lex("chat", {"chat": [v("NOM"), v("PRO")]}),
                             (lit(0, count=2), lit(14, 15, 16, 17, 18, 19, count=2), lit(0, count=2))),
}
KINDS = [AlwaysEqual, NeverEqual, Anything]


@pytest.mark.parametrize("kind", range(3), ids=[k.__name__ for k in KINDS])
@pytest.mark.parametrize("case", CASES)
def test_values_are_asked_what_the_reading_asks(monkeypatch, case, kind):
    call, results = CASES[case]

    def run(functions):
        LOG.clear()
        out = call(functions, KINDS[kind], monkeypatch)
        return out, list(LOG)

    expected = run(READING)
    assert expected[0] == results[kind]
    assert run(COMPILED) == expected
