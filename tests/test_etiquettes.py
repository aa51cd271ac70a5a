import subprocess
import sys
from pathlib import Path

import pytest

from talvero_p2g.utils.etiquettes import _CONT, _clean_grapheme, labels_from_p2g_alignment, reconstruct_ortho

BONJOUR = "bɔ̃ʒuʁ"  # b, ɔ, U+0303, ʒ, u, ʁ


def test_bonjour_round_trip():
    labels = labels_from_p2g_alignment(BONJOUR, ["b", "ɔ̃", "ʒ", "u", "ʁ"], ["b", "on", "j", "ou", "r"])
    assert labels == ["b", "on", _CONT, "j", "ou", "r"]
    assert reconstruct_ortho(labels) == "bonjour"


@pytest.mark.parametrize(
    "phone, dec_ph, dec_gr, expected",
    [
        ("", ["b", "c"], ["b"], []),
        ("ab", [], [], [_CONT, _CONT]),
        (BONJOUR, ["b", "ɔ̃"], ["b", "on"], ["b", "on", _CONT, _CONT, _CONT, _CONT]),
        ("bɔ", ["b", "ɔ̃"], ["b", "on"], ["b", "on"]),  # the tilde finds no position
        ("ab", ["", "b"], ["x", "y"], ["x", "y"]),  # an empty phoneme still takes one position
        ("ab", ["a", "b"], ["", "°²"], ["", ""]),
        ("ab", ["a", "b"], ["h°o", "m²m²e°"], ["ho", "mme"]),
        ("a", ["a"], ["x", 42], ["x"]),  # graphemes past the last phoneme reached are ignored
        ("a", ["ab", None], ["x"], ["x"]),  # a phoneme cut by the end loses the ones after it
        ("abc", [["a", "b"], "c"], ["x", "y"], ["x", _CONT, "y"]),  # any iterable phoneme counts its items
    ],
)
def test_labels_from_alignment(phone, dec_ph, dec_gr, expected):
    dec_ph_copy, dec_gr_copy = list(dec_ph), list(dec_gr)
    assert labels_from_p2g_alignment(phone, dec_ph, dec_gr) == expected
    assert (dec_ph, dec_gr) == (dec_ph_copy, dec_gr_copy)


@pytest.mark.parametrize(
    "dec_ph, dec_gr, error, match",
    [
        (["b", "ɔ̃", "ʒ"], ["b", "on"], IndexError, "list index out of range"),
        (["b", "ɔ̃"], ["b", 3], TypeError, "Argument 'gr'"),
        (["b", 5], ["b", "on"], TypeError, "not iterable"),
    ],
)
def test_malformed_alignment(dec_ph, dec_gr, error, match):
    with pytest.raises(error, match=match):
        labels_from_p2g_alignment(BONJOUR, dec_ph, dec_gr)


def test_alignment_mutated_by_an_odd_phoneme_does_not_crash():
    dec_ph, dec_gr = [], ["x", "y", "z"]

    class Evil:
        def __iter__(self):
            dec_ph.clear()
            dec_gr.clear()
            return iter("ab")

    dec_ph.extend([Evil(), "c", "d"])
    assert labels_from_p2g_alignment("abcd", dec_ph, dec_gr) == ["x", _CONT, _CONT, _CONT]


@pytest.mark.parametrize(
    "labels, expected",
    [
        ([], ""),
        ([_CONT, "<PAD>", _CONT], ""),
        (["l", "", "es"], "les"),
        (["h°", "²a"], "h°²a"),
        (["x_CONT", "<PAD>y"], "x_CONT<PAD>y"),
    ],
)
def test_reconstruct_ortho(labels, expected):
    assert reconstruct_ortho(labels) == expected


def test_reconstruct_ortho_errors():
    with pytest.raises(TypeError):
        reconstruct_ortho(("a",))
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, NoneType found"):
        reconstruct_ortho(["a", None])


@pytest.mark.parametrize("gr, expected", [("h°", "h"), ("e²", "e"), ("°²°", ""), ("plain'é ", "plain'é "), ("", "")])
def test_clean_grapheme(gr, expected):
    assert _clean_grapheme(gr) == expected


@pytest.mark.parametrize("module, cls, first, vocab", [
    ("moteur_natif", "PureInferenceEngine", "model/unifie_p2g_weights.json", "model/unifie_p2g_vocab.json"),
    ("moteur_matriciel", "NumpyInferenceEngine", "model_feedback/unifie_p2g_weights.json",
     "model_feedback/unifie_p2g_vocab.json"),
    ("moteur_graphe", "OnnxInferenceEngine", "model/unifie_p2g.onnx", "model/unifie_p2g_vocab.json"),
    ("moteur_graphe_lex", "OnnxInferenceEngineV2", "model/unifie_p2g_lex.onnx", "model/unifie_p2g_lex_vocab.json"),
])
def test_engine_calls_a_rebuilding_bound_before_it_loads(module, cls, first, vocab):
    # The engine imports whatever etiquettes holds then: a function of the
    # caller's is theirs to run, however the labels look.
    examples = Path(__file__).resolve().parents[1] / "examples"
    code = f"""if True:
        from talvero_p2g.utils import etiquettes
        etiquettes.reconstruct_ortho = lambda labels: "|".join(labels)
        from talvero_p2g.{module} import {cls}
        engine = {cls}({str(examples / first)!r}, {str(examples / vocab)!r})
        print(engine.analyser(["ʃa"])["ortho"][0].count("|"))
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"  # two labels joined by the caller's function
