import pytest

from talvero_p2g.tokeniseur import ipa_phrase_vers_chars, tokeniser_ipa


@pytest.mark.parametrize(
    "sentence, words",
    [
        ("", []),
        (" \t\n\u00a0\u3000 ", []),
        ("  lə ʃa\tdɔʁ\n", ["lə", "ʃa", "dɔʁ"]),
        ("a\u00a0\u3000b", ["a", "b"]),
        ("a\u200bb c", ["a\u200bb", "c"]),  # a zero-width space is no whitespace
        ("ˈbɔ̃.ʒuʁ, a", ["ˈbɔ̃.ʒuʁ,", "a"]),
    ],
)
def test_tokeniser_ipa(sentence, words):
    assert tokeniser_ipa(sentence) == words


@pytest.mark.parametrize(
    "words, expected",
    [
        ([], (["<BOS>", "<EOS>"], [-1, -1], [], [])),
        (["le", "ʃa"], (["<BOS>", "l", "e", "<SEP>", "ʃ", "a", "<EOS>"], [-1, 0, 0, -1, 1, 1, -1], [1, 4], [2, 5])),
        (
            ["bɔ̃ʒuʁ"],
            (["<BOS>", "b", "ɔ", "\u0303", "ʒ", "u", "ʁ", "<EOS>"], [-1, 0, 0, 0, 0, 0, 0, -1], [1], [6]),
        ),
        (["", "ʃa"], (["<BOS>", "<SEP>", "ʃ", "a", "<EOS>"], [-1, -1, 1, 1, -1], [1, 2], [0, 3])),
        (["le", ""], (["<BOS>", "l", "e", "<SEP>", "<EOS>"], [-1, 0, 0, -1, -1], [1, 4], [2, 3])),
        ([["<SEP>", "x"]], (["<BOS>", "<SEP>", "x", "<EOS>"], [-1, 0, 0, -1], [1], [2])),
    ],
)
def test_ipa_phrase_vers_chars(words, expected):
    result = ipa_phrase_vers_chars(words)
    assert type(result) is tuple
    assert result == expected


def test_word_spans_hold_their_code_points():
    words = ["lez", "", "ɑ̃fɑ̃", "ʒu"]
    chars, ids, starts, ends = ipa_phrase_vers_chars(words)
    for i, w in enumerate(words):
        assert "".join(chars[starts[i] : ends[i] + 1]) == w
        if w:
            assert chars[starts[i] - 1] in ("<BOS>", "<SEP>") and chars[ends[i] + 1] in ("<SEP>", "<EOS>")
            assert set(ids[starts[i] : ends[i] + 1]) == {i}


def test_non_iterable_word():
    with pytest.raises(TypeError):
        ipa_phrase_vers_chars(["a", None])
