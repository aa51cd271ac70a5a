"""Tests of talvero_p2g.utils.aligneur: the search, its scoring, the spans and
the splitting of blocks, through the module's Python surface."""

import random
import subprocess
import sys
import threading
import unicodedata

import pytest

from talvero_p2g.utils import aligneur
from talvero_p2g.utils.aligneur import aligner, _alignement_v2, _build_spans, _phonemise_alignment
from talvero_p2g.utils.etiquettes import labels_from_p2g_alignment, reconstruct_ortho

NASAL = "\u0303"


# --------------------------------------------------------------------------
# A literal, exponential transcription of the search: the oracle for small
# random cases. It walks every branch and records every candidate, and it
# makes every operation on the table's objects (a key's `lower`, a grapheme's
# `replace`, the iteration of a value) where and as often as the module's
# Python reading makes it.

def _ref_iter_phonemes(ipa):
    out, cur = [], ""
    for ch in ipa:
        if unicodedata.category(ch).startswith("M"):
            cur += ch
        else:
            if cur:
                out.append(cur)
            cur = ch
    if cur:
        out.append(cur)
    return out


_REF_IGNORED = {"-", " ", "'", "\u2019", "_"}
_REF_SILENT = set("bcdefghlmnpqrstvxz")


def _ref_alignement(ortho, phone, table, silent=_REF_SILENT, ignored=_REF_IGNORED, cutter=_ref_iter_phonemes):
    ortho_orig, ortho_norm = ortho, ortho.lower()
    if len(ortho_norm) != len(ortho):
        # A lower case of several code points (U+0130) keeps its first, so that
        # positions still match those of the spelling.
        ortho_norm = "".join(c.lower()[0] for c in ortho)
    tokens = cutter(phone.lower())
    blocs = [(k, cutter(k.lower())) for k in table]
    blocs.sort(key=lambda b: len(b[1]), reverse=True)

    segs = []

    def dfs_seg(pos, current):
        if len(segs) >= 32:
            return
        if pos == len(tokens):
            segs.append(list(current))
            return
        for bloc, toks in blocs:
            if toks and tokens[pos:pos + len(toks)] == toks:
                current.append(bloc)
                dfs_seg(pos + len(toks), current)
                current.pop()
        current.append(tokens[pos])
        dfs_seg(pos + 1, current)
        current.pop()

    dfs_seg(0, [])
    results = []
    M = len(ortho_orig)

    def dfs(elements, i_el, pos, aph, agr, pending, muettes, allow_split=True):
        n_before = len(aph)
        last_before = agr[-1] if agr else None
        try:
            while pos < M and ortho_orig[pos] in ignored:
                if pending == "" and agr:
                    agr[-1] += ortho_orig[pos]
                else:
                    pending += ortho_orig[pos]
                pos += 1
            if i_el == len(elements):
                if not agr:
                    if pos < M or pending:
                        return
                else:
                    for k in range(pos, M):
                        ch = ortho_orig[k]
                        if ch.lower() not in silent:
                            return
                        agr[-1] += ch + "°"
                        muettes += 1
                results.append((list(aph), list(agr), muettes))
                return
            phon = elements[i_el]
            graphs = table.get(phon, [])
            possible_here = False
            for g in graphs:
                g_norm = g.replace("²", "")
                if ortho_norm.startswith(g_norm, pos):
                    possible_here = True
                    aph.append(phon)
                    agr.append(pending + g)
                    dfs(elements, i_el + 1, pos + len(g_norm), aph, agr, "", muettes)
                    aph.pop()
                    agr.pop()
            if possible_here:
                return
            if allow_split:
                sub = cutter(phon.lower())
                if len(sub) >= 2:
                    dfs(elements[:i_el] + sub + elements[i_el + 1:], i_el, pos, aph, agr,
                        pending, muettes, False)
            if pos < M and ortho_orig[pos].lower() in silent:
                ch = ortho_orig[pos]
                mu = ch + "°"
                if ch.lower() == "h":
                    dfs(elements, i_el, pos + 1, aph, agr, pending + mu, muettes + 1)
                elif agr:
                    before = agr[-1]
                    agr[-1] += mu
                    dfs(elements, i_el, pos + 1, aph, agr, pending, muettes + 1)
                    agr[-1] = before
                else:
                    dfs(elements, i_el, pos + 1, aph, agr, pending + mu, muettes + 1)
        finally:
            del aph[n_before:]
            del agr[n_before:]
            if agr:
                agr[-1] = last_before

    for seg in segs:
        dfs(seg, 0, 0, [], [], "", 0)
    if not results:
        return [], [], False

    def penalty(gr):
        total = pos = 0
        for g in gr:
            for c in g:
                if c == "°":
                    total += pos
                else:
                    pos += 1
        return total

    def score(sol):
        _, gr, muettes = sol
        not_keys = sum(1 for g in gr if g not in table)
        return (muettes, penalty(gr), not_keys, len(gr))

    best = min(results, key=score)
    idx, new_gr = 0, []
    for g in best[1]:
        rebuilt = ""
        for c in g:
            if c == "°" or c == "²" or idx >= M:
                rebuilt += c
            else:
                rebuilt += ortho_orig[idx]
                idx += 1
        new_gr.append(rebuilt)
    return best[0], new_gr, True


# ------------------------------------------------------------ worked cases

WORKED = [
    ("homme", "ɔm", {"ɔ": ["o"], "m": ["m", "mm"]}, (["ɔ", "m"], ["h°o", "mme°"])),
    ("Chat", "ʃa", {"ʃ": ["ch", "sh"], "a": ["a", "à"]}, (["ʃ", "a"], ["Ch", "at°"])),
    ("PARIS", "paʁi", {"p": ["p"], "a": ["a"], "ʁ": ["r"], "i": ["i"]},
     (["p", "a", "ʁ", "i"], ["P", "A", "R", "IS°"])),
    ("dehors", "dəɔʁ", {"d": ["d"], "ə": ["e"], "ɔ": ["o"], "ʁ": ["r"]},
     (["d", "ə", "ɔ", "ʁ"], ["d", "e", "h°o", "rs°"])),
    ("temps", "tɑ" + NASAL, {"t": ["t"], "ɑ" + NASAL: ["an", "en", "em"], "p": ["p"]},
     (["t", "ɑ" + NASAL], ["t", "emp°s°"])),
    ("toi", "twa", {"t": ["t"], "wa": ["oi", "oy"], "w": ["ou", "w"], "a": ["a"]},
     (["t", "wa"], ["t", "oi"])),
    ("ouate", "wat", {"wa": ["oi"], "w": ["ou"], "a": ["a"], "t": ["t"]},
     (["w", "a", "t"], ["ou", "a", "te°"])),
    ("et", "e", {"e": ["e²"]}, (["e"], ["e²t°"])),
    ("Et", "e", {"e": ["e²"]}, (["e"], ["E²t°"])),
    ("-il", "il", {"i": ["i"], "l": ["l"]}, (["i", "l"], ["-i", "l"])),
    ("il-", "il", {"i": ["i"], "l": ["l"]}, (["i", "l"], ["i", "l-"])),
    ("l'a", "la", {"l": ["l"], "a": ["a"]}, (["l", "a"], ["l'", "a"])),
    ("oh-la", "ola", {"o": ["o"], "l": ["l"], "a": ["a"]}, (["o", "l", "a"], ["o", "h°-l", "a"])),
    ("ahte", "ae", {"a": ["a"], "e": ["e"]}, (["a", "e"], ["ah°", "t°e"])),
    ("e-t", "e", {"e": ["e"]}, (["e"], ["e-t°"])),
    ("baptême", "batɛm", {"b": ["b"], "a": ["a"], "t": ["t"], "ɛ": ["ê", "e", "è"], "m": ["m"]},
     (["b", "a", "t", "ɛ", "m"], ["b", "ap°", "t", "ê", "me°"])),
    ("es-ab", "eab", {"e": ["e"], "ab": ["ab"], "a": ["a"], "b": ["b"]},
     (["e", "ab"], ["es°-", "ab"])),
    ("", "", {}, ([], [])),
    ("", "e", {"e": [""]}, (["e"], [""])),
]


@pytest.mark.parametrize("ortho,phone,table,expected", WORKED, ids=[w[0] or "empty" for w in WORKED])
def test_worked_examples(ortho, phone, table, expected):
    assert _alignement_v2(ortho, phone, table) == (expected[0], expected[1], True)
    assert _ref_alignement(ortho, phone, table) == (expected[0], expected[1], True)


@pytest.mark.parametrize("ortho,phone,table", [
    ("et-", "e", {"e": ["e"]}),              # the t is silent, then the hyphen ends it
    ("", "e", {"e": ["e"]}),                 # nothing to write the e with
    ("chat", "ʃa", {"ʃ": ["ch"]}),           # a is no key
    ("chat", "ʃa", {"ʃ": ["ch"], "a": ["o"]}),
    # An empty pronunciation has no grapheme to hold letters or ignored
    # characters: refused rather than reported as a success that accounts for
    # none of them.
    ("abc", "", {"a": ["a"]}),
    ("-", "", {}),
])
def test_no_alignment(ortho, phone, table):
    assert _alignement_v2(ortho, phone, table) == ([], [], False)
    assert aligner(ortho, phone, table) == ([], [], [], False)


def test_failure_lists_are_fresh():
    first = aligner("x", "a", {})
    first[0].append("junk")
    first[2].append((0, 0))
    assert aligner("x", "a", {}) == ([], [], [], False)
    r = aligner("x", "a", {})
    assert r[0] is not r[1] and r[1] is not r[2]


def test_aligner_splits_blocks_and_gives_spans():
    table = {"t": ["t"], "wa": ["oi", "oy"], "w": ["ou", "w"], "a": ["a"]}
    assert aligner("toi", "twa", table) == (["t", "w", "a"], ["t", "o", "i"],
                                            [(0, 1), (1, 2), (2, 3)], True)
    assert aligner("homme", "ɔm", {"ɔ": ["o"], "m": ["m", "mm"]}) == (
        ["ɔ", "m"], ["h°o", "mme°"], [(0, 2), (2, 5)], True)
    # A block whose grapheme starts with a waiting silent h.
    assert aligner("hoi", "wa", {"wa": ["oi"]}) == (["w", "a"], ["h", "°oi"], [(0, 1), (1, 3)], True)
    # A block of three phonemes keeps its rest together.
    assert aligner("xyz", "abc", {"abc": ["xyz"]}) == (["a", "bc"], ["x", "yz"], [(0, 1), (1, 3)], True)
    # A nasal vowel is one phoneme of two code points: not a block.
    assert aligner("an", "ɑ" + NASAL, {"ɑ" + NASAL: ["an"]}) == (["ɑ" + NASAL], ["an"], [(0, 2)], True)


def test_glued_characters_take_part_in_spans():
    assert aligner("c'est", "sɛ", {"s": ["c"], "ɛ": ["es", "e"]}) == (
        ["s", "ɛ"], ["c'", "est°"], [(0, 2), (2, 5)], True)


# --------------------------------------------------------------- scoring

def test_fewer_silent_letters_win():
    # homme: mm leaves one silent letter, m leaves two.
    assert _alignement_v2("homme", "ɔm", {"ɔ": ["o"], "m": ["m", "mm"]})[1] == ["h°o", "mme°"]
    assert _alignement_v2("ab", "x", {"x": ["a", "ab"]})[1] == ["ab"]


def test_silent_letter_nearer_the_start_wins():
    # Two keys for the phoneme p give two segmentations: "P" (tried first) leaves
    # the final t silent, "p" the initial s. Both have one silent letter; the
    # earlier mark wins although its candidate is recorded later.
    table = {"P": ["sa"], "p": ["at"]}
    assert _alignement_v2("sat", "p", table) == (["p"], ["s°at"], True)


def test_graphemes_spelled_like_keys_win():
    # The block [ks] gives one grapheme, [k, s] two; with no silent letter either
    # way, the count of graphemes that are not keys decides before their number.
    table = {"ks": ["xy"], "k": ["x"], "s": ["y"]}
    assert _alignement_v2("xy", "ks", table) == (["ks"], ["xy"], True)
    table = {"ks": ["xy"], "k": ["x"], "s": ["y"], "x": [], "y": []}
    assert _alignement_v2("xy", "ks", table) == (["k", "s"], ["x", "y"], True)


def test_equal_scores_first_recorded_wins():
    # Two keys stand for the same phoneme; each gives an equal candidate.
    assert _alignement_v2("a", "a", {"A": ["a"], "a": ["a"]}) == (["A"], ["a"], True)
    assert _alignement_v2("a", "a", {"a": ["a"], "A": ["a"]}) == (["a"], ["a"], True)
    # Graphemes tried in list order: the first listed of two equal ones.
    assert _alignement_v2("a", "xy", {"x": ["a", "a²"], "y": [""]})[1] == ["a", ""]


def test_tag_counts_in_the_penalty():
    # e²s° has its mark after three characters, es° after two: es° wins on penalty
    # when both leave one silent letter.
    table = {"e": ["e²", "e"]}
    assert _alignement_v2("es", "e", table) == (["e"], ["es°"], True)


# -------------------------------------------------------- segmentations

def test_segmentation_cap_of_32():
    # "A" stands for the phoneme a but cannot be written; it comes before the key
    # "a" in the table, so with n further phonemes the first 2^n segmentations
    # start with "A" and fail.
    table = {"A": ["z"], "a": ["a"], "b": ["b"]}
    # 4 phonemes after a: 16 failing segmentations, then working ones.
    assert _alignement_v2("abbbb", "abbbb", table)[2] is True
    # 5 phonemes after a: the 32 failing ones fill the cap.
    assert _alignement_v2("abbbbb", "abbbbb", table) == ([], [], False)
    assert _ref_alignement("abbbbb", "abbbbb", table) == ([], [], False)


def test_block_split_only_where_none_of_its_graphemes_fits():
    table = {"wa": ["oi"], "w": ["ou"], "a": ["a"], "t": ["t"]}
    assert _alignement_v2("ouate", "wat", table) == (["w", "a", "t"], ["ou", "a", "te°"], True)
    # The block's own grapheme fits: no split, the block stays one element.
    assert _alignement_v2("oit", "wat", table) == (["wa", "t"], ["oi", "t"], True)


def test_key_without_phonemes_is_skipped():
    table = {"": ["", "x"], "a": ["a"]}
    assert _alignement_v2("a", "a", table) == (["a"], ["a"], True)
    assert aligner("", "", {"": [""]}) == ([], [], [], True)


def test_case_of_keys_and_pronunciation():
    # The pronunciation and the keys are lower-cased to find the phonemes.
    assert _alignement_v2("ab", "AB", {"a": ["a"], "b": ["b"]}) == (["a", "b"], ["a", "b"], True)
    assert _alignement_v2("ab", "ab", {"AB": ["ab"]}) == (["AB"], ["ab"], True)
    # A spelling whose lower case is longer (U+0130) keeps one position per character.
    ph, gr, ok = _alignement_v2("\u0130l", "il", {"i": ["i"], "l": ["l"]})
    assert ok and gr == ["\u0130", "l"]


# ------------------------------------------------- cross-check, randomised

def _random_case(rng):
    letters = "abehostAEHS"
    spelling = "".join(rng.choice(letters + "-'") for _ in range(rng.randint(0, 6)))
    phonemes = ["a", "e", "o", "s", "t", "b", "ɑ" + NASAL]
    phone = "".join(rng.choice(phonemes) for _ in range(rng.randint(0, 4)))
    keys = phonemes + ["as", "ta", "ob", "Ab", "ses", "E"]
    table = {}
    for k in rng.sample(keys, rng.randint(1, len(keys))):
        table[k] = ["".join(rng.choice("abehost²") for _ in range(rng.randint(0, 2)))
                    for _ in range(rng.randint(0, 3))]
    return spelling, phone, table


def _constructed_case(rng):
    # A spelling written from the table, with silent letters and ignored
    # characters slipped in, so that most cases align in several ways.
    spelling, phone, table = _random_case(rng)
    keys = [k for k, v in table.items() if v]
    if not keys:
        return spelling, phone, table
    phone, spelling = "", ""
    for _ in range(rng.randint(1, 4)):
        key = rng.choice(keys)
        phone += key
        spelling += rng.choice(table[key]).replace("²", "")
        if rng.random() < 0.4:
            spelling += rng.choice("hstbe-'")
    if rng.random() < 0.3:
        spelling = rng.choice("hs-") + spelling
    if rng.random() < 0.3:
        spelling = spelling.upper()
    return spelling, phone, table


def test_agrees_with_the_literal_search():
    rng = random.Random(20240601)
    successes = 0
    for i in range(3000):
        spelling, phone, table = (_random_case if i % 2 else _constructed_case)(rng)
        expected = _ref_alignement(spelling, phone, table)
        assert _alignement_v2(spelling, phone, table) == expected, (spelling, phone, table)
        successes += expected[2]
    assert successes > 1000  # the cases exercise real alignments, not only failures


# ---------------------------------------------------- spans and splitting

@pytest.mark.parametrize("graphemes,spans", [
    (["h°o", "mme°"], [(0, 2), (2, 5)]),
    (["t", "a", "", "i"], [(0, 1), (1, 2), (2, 2), (2, 3)]),
    (["c'", "es°t°"], [(0, 2), (2, 5)]),
    (["e²t°"], [(0, 2)]),
    ([], []),
])
def test_build_spans(graphemes, spans):
    assert _build_spans("unused", graphemes) == spans


@pytest.mark.parametrize("ph,gr,spans,expected", [
    (["ɔ", "m"], ["h°o", "mme°"], [(0, 2), (2, 5)],
     (["ɔ", "m"], ["h°o", "mme°"], [(0, 2), (2, 5)])),
    (["ʁ", "wa"], ["r", "oi"], [(0, 1), (1, 3)],
     (["ʁ", "w", "a"], ["r", "o", "i"], [(0, 1), (1, 2), (2, 3)])),
    (["b", "wa"], ["b", "ois°"], [(0, 1), (1, 4)],
     (["b", "w", "a"], ["b", "o", "is°"], [(0, 1), (1, 2), (2, 4)])),
    (["t", "a", "ks", "i"], ["t", "a", "x", "i"], [(0, 1), (1, 2), (2, 3), (3, 4)],
     (["t", "a", "k", "s", "i"], ["t", "a", "x", "", "i"],
      [(0, 1), (1, 2), (2, 3), (3, 3), (3, 4)])),
    (["ɛks"], ["ex"], [(0, 2)], (["ɛ", "ks"], ["e", "x"], [(0, 1), (1, 2)])),
    (["ks"], [""], [(0, 0)], (["k", "s"], ["", ""], [(0, 0), (0, 0)])),
    (["wa"], ["h°oi"], [(0, 3)], (["w", "a"], ["h", "°oi"], [(0, 1), (1, 3)])),
    (["wa"], ["²oi"], [(0, 2)], (["w", "a"], ["²", "oi"], [(0, 1), (1, 3)])),
    (["ɑ" + NASAL], ["an"], [(0, 2)], (["ɑ" + NASAL], ["an"], [(0, 2)])),
    (["a", "b"], ["a"], [(0, 1)], (["a"], ["a"], [(0, 1)])),  # stops at the shortest
])
def test_phonemise_alignment(ph, gr, spans, expected):
    assert _phonemise_alignment(ph, gr, spans) == expected


def test_phonemise_keeps_single_entries_as_given():
    span = (0, 2)
    ph, gr, spans = _phonemise_alignment(["a"], ["ab"], [span])
    assert spans[0] is span


def test_phonemise_empty_phoneme_is_an_index_error():
    with pytest.raises(IndexError):
        _phonemise_alignment([""], ["a"], [(0, 1)])


def test_phonemise_computes_a_split_span_left_to_right():
    """(s + len(g0), s + len(g0) + len(g1_clean)): each sum and length in the
    order the expression makes them, seen by a span start and a grapheme of
    the caller's."""
    log = []

    class Piece(str):
        def __getitem__(self, key):
            return Piece(str.__getitem__(self, key))

        def replace(self, old, new):
            return Piece(str.replace(self, old, new))

        def __len__(self):
            log.append(f"len({str(self)})")
            return str.__len__(self)

    class Offset(int):
        def __add__(self, other):
            log.append(f"{int(self)}+{other}")
            return Offset(int(self) + other)

    ph, gr, spans = _phonemise_alignment(["wa"], [Piece("oi°")], [(Offset(1), 4)])
    assert (ph, gr, spans) == (["w", "a"], ["o", "i°"], [(1, 2), (2, 3)])
    assert log == ["len(oi°)", "len(o)", "len(o)", "1+1", "len(oi°)", "len(i°)",
                   "len(o)", "1+1", "len(o)", "1+1", "len(i)", "2+1"]


# ------------------------------------------------------ module surface

def test_module_constants():
    assert aligneur._LETTRES_MUETTES_POSSIBLES == set("bcdefghlmnpqrstvxz")
    assert aligneur._IGNORED_CHARS == {"-", " ", "'", "\u2019", "_"}
    assert aligneur.Span == tuple[int, int]
    from talvero_p2g.utils.ipa import iter_phonemes
    assert aligneur.iter_phonemes is iter_phonemes
    assert aligner.__doc__.startswith("Aligne graphèmes et phonèmes.")


@pytest.mark.parametrize("fn", [aligner, _alignement_v2])
def test_argument_types(fn):
    with pytest.raises(TypeError, match=r"Argument 'ortho' has incorrect type \(expected str, got NoneType\)"):
        fn(None, "a", {})
    with pytest.raises(TypeError, match=r"Argument 'phone' has incorrect type \(expected str, got bytes\)"):
        fn("a", b"a", {})
    with pytest.raises(TypeError, match=r"Argument 'phone_to_graphs' has incorrect type \(expected dict, got list\)"):
        fn("a", "a", [])
    with pytest.raises(TypeError, match="positional argument"):
        fn("a", "a")


def test_private_argument_types():
    with pytest.raises(TypeError, match="Argument 'align_gr'"):
        _build_spans("a", ("a",))
    with pytest.raises(TypeError, match="Argument 'spans'"):
        _phonemise_alignment([], [], None)


def _raised(fn, *args):
    """The exception fn(*args) raises, as (type, message), or its result."""
    try:
        return fn(*args)
    except Exception as e:  # the comparison is the point
        return type(e), str(e)


# A table is used as the interpreter would use it: what cannot be used fails
# with the interpreter's own error, at the first operation that needs it.
@pytest.mark.parametrize("table", [
    {1: ["a"]},              # 1 .lower()
    {("a",): ["a"]},
    {"a": "a"},              # a str is iterated: its characters are graphemes
    {"a": "ba"},
    {"a": None},             # not iterable
    {"a": ["a", 3]},         # 3 .replace(...)
    {"a": ["b", None]},
    {"a": [b"a"]},           # bytes.replace refuses str arguments
    {"a": ("a",)},
    {"a": {"a", "b"}},
    {"a": {"a": 1}},         # a dict is iterated over its keys
], ids=repr)
def test_malformed_tables_raise(table):
    expected = _raised(_ref_alignement, "a", "a", table)
    assert _raised(_alignement_v2, "a", "a", table) == expected
    if isinstance(expected, tuple) and len(expected) == 2:
        assert _raised(aligner, "a", "a", table) == expected


def test_a_str_value_is_read_as_its_characters():
    table = {"p": ["p"], "a": "a", "ʁ": ["r"], "l": ["l"], "e": ["er"]}
    assert aligner("parler", "paʁle", table) == (
        ["p", "a", "ʁ", "l", "e"], ["p", "a", "r", "l", "er"],
        [(0, 1), (1, 2), (2, 3), (3, 4), (4, 6)], True)
    assert _alignement_v2("à", "a", {"a": "aà"}) == (["a"], ["à"], True)


def _watched_table(log):
    class Watched(str):
        def __getattribute__(self, name):
            log.append((str(self), name))
            return str.__getattribute__(self, name)

    w = Watched
    return {w("wa"): [w("oi"), "oy"], "w": [w("ou"), "w"], w("a"): ["a", w("à")], "t": [w("t"), "tt"]}


@pytest.mark.parametrize("ortho,phone", [("ouate", "wat"), ("toi", "twa"), ("Toit", "twa"), ("hwa", "wa")])
def test_lookups_on_the_tables_objects_are_made_as_written(ortho, phone):
    # A key's `lower` and a grapheme's `replace` are asked of the objects
    # themselves, in the order and number of the reading's steps; the elements
    # found are the table's own keys.
    seen, expected_seen = [], []
    result = _alignement_v2(ortho, phone, _watched_table(seen))
    expected = _ref_alignement(ortho, phone, _watched_table(expected_seen))
    assert result == expected
    assert [type(p).__name__ for p in result[0]] == [type(p).__name__ for p in expected[0]]
    assert seen == expected_seen and seen


def test_lookups_on_graphemes_given_to_spans_and_splitting():
    seen = []
    table = _watched_table(seen)
    w = type(next(iter(table)))
    assert _build_spans("", [w("a°"), w(""), "b"]) == [(0, 1), (1, 1), (1, 2)]
    assert seen == [("a°", "replace"), ("", "replace")]
    seen.clear()
    # Indexing and slicing a grapheme look nothing up on it.
    assert _phonemise_alignment(["ks"], [w("xy")], [(0, 2)]) == (["k", "s"], ["x", "y"], [(0, 1), (1, 2)])
    assert seen == []
    # ipa's own cutter refuses a key of a str subclass, as the aligner hands
    # it the search's elements.
    with pytest.raises(TypeError, match="Argument 'ipa' has incorrect type"):
        aligner("toi", "twa", table)


def _exotic(table, seed, log):
    """The same table built again with values iterated by their own code and
    keys of a str subclass, every lookup and iteration logged."""
    class Key(str):
        def __getattribute__(self, name):
            log.append((str(self), name))
            return str.__getattribute__(self, name)

    class Counted(list):
        def __iter__(self):
            log.append(("iter", list.__repr__(self)))
            return super().__iter__()

    rng = random.Random(seed)
    out = {}
    for key, graphs in table.items():
        kind = rng.choice(["list", "tuple", "str", "counted", "generator"])
        if kind == "tuple":
            value = tuple(graphs)
        elif kind == "str" and all(len(g) == 1 for g in graphs):
            value = "".join(graphs)
        elif kind == "counted":
            value = Counted(graphs)
        elif kind == "generator":
            value = (g for g in graphs)  # used up by the first step that reads it
        else:
            value = list(graphs)
        out[Key(key) if rng.random() < 0.3 else key] = value
    return out


def test_agrees_with_the_literal_search_on_tables_of_any_iterables():
    rng = random.Random(20240917)
    for i in range(600):
        spelling, phone, table = (_random_case if i % 2 else _constructed_case)(rng)
        seed = rng.random()
        seen, expected_seen = [], []
        expected = _ref_alignement(spelling, phone, _exotic(table, seed, expected_seen))
        assert _alignement_v2(spelling, phone, _exotic(table, seed, seen)) == expected, (spelling, phone, table)
        assert seen == expected_seen


def test_cutter_is_used_as_the_reading_uses_it(monkeypatch):
    # Items that are not str reach the table and `lower` as they are.
    monkeypatch.setattr(aligneur, "iter_phonemes", lambda ipa: [ord(c) for c in ipa])
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        aligner("a", "a", {"a": ["a"]})
    monkeypatch.setattr(aligneur, "iter_phonemes", lambda ipa: tuple(ipa))
    cutter = lambda ipa: tuple(ipa)  # noqa: E731
    for ortho, phone, table in [("ab", "ab", {"ab": ["x"], "a": ["a"], "b": ["b"]}), ("a", "a", {"a": ["a"]})]:
        assert _raised(_alignement_v2, ortho, phone, table) == _raised(
            _ref_alignement, ortho, phone, table, _REF_SILENT, _REF_IGNORED, cutter)


def test_cutter_is_found_before_a_key_is_lower_cased(monkeypatch):
    """`iter_phonemes(key.lower())`: the cutter is looked up first, so a key
    whose `lower` replaces it is still cut by the one found before."""
    own, cut = aligneur.iter_phonemes, []

    def cutter(ipa):
        cut.append(str(ipa))
        return own(str(ipa))

    class Key(str):
        def lower(self):
            monkeypatch.setattr(aligneur, "iter_phonemes", cutter)
            return str.lower(self)

    assert aligner("ab", "ab", {Key("a"): ["a"], "b": ["b"]}) == (["a", "b"], ["a", "b"], [(0, 1), (1, 2)], True)
    assert cut == ["b", "a", "b"]  # the second key, then the splitting of the result


def test_ipa_categories_steer_the_aligners_cutter(monkeypatch):
    from talvero_p2g.utils import ipa

    table = {"ax": ["ax"], "a": ["a"], "x": ["x"]}
    assert aligner("ax", "ax", table)[0] == ["a", "x"]

    class Fake:
        @staticmethod
        def category(ch):
            return "Mn" if ch == "x" else "Lo"

    monkeypatch.setattr(ipa, "unicodedata", Fake)
    assert aligner("ax", "ax", table)[0] == ["ax"]


def test_ipa_without_unicodedata_fails_in_ipas_cutter(monkeypatch):
    from talvero_p2g.utils import ipa

    monkeypatch.delattr(ipa, "unicodedata")
    with pytest.raises(NameError, match="name 'unicodedata' is not defined"):
        aligner("a", "a", {"a": ["a"]})


def test_a_cutter_bound_in_ipa_before_loading_is_the_callers():
    code = """if True:
        from talvero_p2g.utils import ipa
        own, calls = ipa.iter_phonemes, []
        def cutter(text):
            calls.append(text)
            return own(text)
        ipa.iter_phonemes = cutter
        from talvero_p2g.utils import aligneur
        print(aligneur.aligner("oi", "wa", {"wa": ["oi"]}), len(calls) > 0)
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "(['w', 'a'], ['o', 'i'], [(0, 1), (1, 2)], True) True"


@pytest.mark.parametrize("name,unused,used", [
    ("_LETTRES_MUETTES_POSSIBLES", lambda: aligner("a", "a", {"a": ["a"]}), lambda: aligner("ab", "a", {"a": ["a"]})),
    ("_IGNORED_CHARS", lambda: aligner("", "", {}), lambda: aligner("a", "a", {"a": ["a"]})),
    ("_build_spans", lambda: aligner("x", "a", {}), lambda: aligner("a", "a", {"a": ["a"]})),
    ("iter_phonemes", lambda: _phonemise_alignment([], [], []), lambda: aligner("", "", {})),
], ids=["silent letters", "ignored characters", "spans", "cutter"])
def test_globals_are_needed_only_where_the_reading_uses_them(monkeypatch, name, unused, used):
    monkeypatch.delattr(aligneur, name)
    unused()
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        used()


def test_table_read_lazily():
    # A malformed entry that the search never reaches does no harm.
    assert aligner("a", "a", {"a": ["a"], "z": None})[3] is True


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    calls = []

    def fake_search(ortho, phone, table):
        calls.append((ortho, phone))
        return ["ks"], ["x"], 1

    monkeypatch.setattr(aligneur, "_alignement_v2", fake_search)
    assert aligner("x", "ks", {}) == (["k", "s"], ["x", ""], [(0, 1), (1, 1)], True)
    assert calls == [("x", "ks")]

    monkeypatch.setattr(aligneur, "_alignement_v2", lambda *a: ([], [], 0))
    assert aligner("x", "ks", {}) == ([], [], [], False)
    monkeypatch.setattr(aligneur, "_alignement_v2", lambda *a: ([], []))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        aligner("x", "ks", {})


def test_iter_phonemes_looked_up_at_call_time(monkeypatch):
    # A cutter that treats "ts" as one phoneme changes the segmentation.
    def cutter(ipa):
        return ["ts" if p == "\0" else p for p in ipa.replace("ts", "\0")]

    monkeypatch.setattr(aligneur, "iter_phonemes", cutter)
    assert _alignement_v2("z", "ts", {"ts": ["z"]}) == (["ts"], ["z"], True)


def test_foreign_cutter_cannot_make_the_search_grow_without_end(monkeypatch):
    # Splitting "x" gives "y" and "x" again: the block could be split forever.
    def cutter(ipa):
        return ["y", "x"] if ipa == "x" else list(ipa)

    monkeypatch.setattr(aligneur, "iter_phonemes", cutter)
    assert _alignement_v2("ab", "x", {"x": ["q"], "y": [""]}) == ([], [], False)


def test_module_imported_again_is_steered_by_its_own_namespace():
    code = """if True:
        import importlib, sys
        first = importlib.import_module("talvero_p2g.utils.aligneur")
        del sys.modules["talvero_p2g.utils.aligneur"]
        m = importlib.import_module("talvero_p2g.utils.aligneur")
        assert m is not first
        m.iter_phonemes = lambda ipa: [ipa]  # no block is ever split
        table = {"ab": ["ab"], "a": ["x"], "b": ["y"]}
        print(m.aligner("ab", "ab", table)[:2], first.aligner("ab", "ab", table)[:2])
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "(['ab'], ['ab']) (['a', 'b'], ['a', 'b'])"


# ------------------------------------------------- robustness and bounds

def _run_bounded(fn, seconds=60):
    """Run fn in a thread and give up after a generous bound (no timing assertion:
    only that the call comes back at all)."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # pragma: no cover - reported below
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the aligner did not come back"
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.mark.parametrize("ortho,phone,table", [
    # Every element may take nothing, one letter or two: billions of candidates
    # for the literal walk.
    ("s" * 30, "s" * 30, {"s": ["", "s", "ss"]}),
    ("s" * 30, "s" * 15, {"s": ["", "s", "ss", "sss"], "ss": ["", "s", "ss"], "sss": ["s", ""]}),
    # Silent letters everywhere and blocks that never fit.
    ("hstbhstbhstbhstbhstbhstbhstbhs", "a" * 30, {"a": ["", "h", "s", "t"], "aa": ["x"], "aaa": ["y"]}),
    ("e-s-t-e-s-t-e-s-t-e-s-t-e-s-te", "ə" * 20, {"ə": ["", "e", "es", "e²"], "əə": ["", "ee"]}),
    ("b" * 30, "a" * 30, {"a" * k: ["", "b", "bb", "b²"] for k in range(1, 31)}),
])
def test_pathological_tables_finish(ortho, phone, table):
    r = _run_bounded(lambda: aligner(ortho, phone, table))
    assert isinstance(r[3], bool)
    if r[3]:
        assert "".join(r[1]).replace("°", "").replace("²", "") == ortho


def test_long_inputs_do_not_exhaust_the_stack():
    n = 200_000
    r = _run_bounded(lambda: aligner("a" * n + "s", "a" * n, {"a": ["a"]}))
    assert r[3] and len(r[0]) == n and r[1][-1] == "as°"
    r = _run_bounded(lambda: aligner("h" * n, "", {}))
    assert r == ([], [], [], False)
    r = _run_bounded(lambda: aligner("h" * n + "a", "a", {"a": ["a"]}))
    assert r[3] and r[1] == ["h°" * n + "a"]


# ------------------------------------------------------------- round trip

# The tests' own French table: one phoneme (or block) to its usual spellings.
FR_TABLE = {
    "waj": ["oy"], "wa": ["oi", "oy"], "ks": ["x", "cc"], "ɡz": ["x"],
    "a": ["a", "à", "â", "e"], "e": ["é", "er", "ez", "e", "ai", "es"],
    "ɛ": ["è", "ê", "ai", "e", "ei", "aî"], "i": ["i", "î", "y"], "o": ["o", "au", "eau", "ô"],
    "ɔ": ["o"], "u": ["ou", "où", "oû"], "y": ["u", "û"], "ø": ["eu", "œu"], "œ": ["eu", "œu"],
    "ə": ["e"], "ɑ" + NASAL: ["an", "en", "am", "em"], "ɛ" + NASAL: ["in", "ain", "ein", "im", "un", "en"],
    "ɔ" + NASAL: ["on", "om"], "j": ["i", "y", "ill", "il", "ll"], "w": ["ou", "w"], "ɥ": ["u"],
    "p": ["p", "pp"], "b": ["b"], "t": ["t", "tt", "th"], "d": ["d"], "k": ["c", "qu", "k", "ch"],
    "ɡ": ["g", "gu"], "f": ["f", "ph", "ff"], "v": ["v"], "s": ["s", "ss", "c", "ç", "t"],
    "z": ["s", "z"], "ʃ": ["ch"], "ʒ": ["j", "g", "ge"], "m": ["m", "mm"], "n": ["n", "nn"],
    "ɲ": ["gn"], "l": ["l", "ll"], "ʁ": ["r", "rr"],
}

FR_WORDS = [
    ("chat", "ʃa"), ("homme", "ɔm"), ("femme", "fam"), ("maison", "mɛzɔ" + NASAL),
    ("oiseau", "wazo"), ("eaux", "o"), ("temps", "tɑ" + NASAL), ("baptême", "batɛm"),
    ("dehors", "dəɔʁ"), ("parlent", "paʁl"), ("nation", "nasjɔ" + NASAL),
    ("accident", "aksidɑ" + NASAL), ("exemple", "ɛɡzɑ" + NASAL + "pl"), ("taxi", "taksi"),
    ("fille", "fij"), ("travail", "tʁavaj"), ("soleil", "sɔlɛj"), ("montagne", "mɔ" + NASAL + "taɲ"),
    ("pharmacie", "faʁmasi"), ("thé", "te"),
    ("question", "kɛstjɔ" + NASAL), ("guerre", "ɡɛʁ"), ("garçon", "ɡaʁsɔ" + NASAL),
    ("jardin", "ʒaʁdɛ" + NASAL), ("pain", "pɛ" + NASAL), ("plein", "plɛ" + NASAL),
    ("bonjour", "bɔ" + NASAL + "ʒuʁ"), ("beaucoup", "boku"), ("nuit", "nɥi"), ("lui", "lɥi"),
    ("fleur", "flœʁ"), ("deux", "dø"), ("œufs", "ø"), ("chanter", "ʃɑ" + NASAL + "te"),
    ("parlez", "paʁle"), ("forêt", "fɔʁɛ"), ("Paris", "paʁi"), ("Lyon", "ljɔ" + NASAL),
    ("l'école", "lekɔl"), ("aujourd'hui", "oʒuʁdɥi"), ("arc-en-ciel", "aʁkɑ" + NASAL + "sjɛl"),
    ("roi", "ʁwa"), ("voyage", "vwajaʒ"), ("moyen", "mwajɛ" + NASAL), ("où", "u"),
    ("sept", "sɛt"), ("vingt", "vɛ" + NASAL), ("doigt", "dwa"), ("heure", "œʁ"),
    ("habiter", "abite"), ("gâteau", "ɡato"), ("frère", "fʁɛʁ"), ("noir", "nwaʁ"),
]


@pytest.mark.parametrize("word,phone", FR_WORDS, ids=[w for w, _ in FR_WORDS])
def test_round_trip_french(word, phone):
    dec_phone, dec_ortho, spans, ok = aligner(word, phone, FR_TABLE)
    assert ok
    assert "".join(dec_phone) == phone
    labels = labels_from_p2g_alignment(phone, dec_phone, dec_ortho)
    assert len(labels) == len(phone)
    assert reconstruct_ortho(labels) == word
    # Spans are offsets into the word itself.
    for (s, e), g in zip(spans, dec_ortho):
        assert word[s:e] == g.replace("°", "").replace("²", "")


# ------------------------------------------------ the module's letter sets

# Cases where silent letters, glued characters or both decide the alignment.
SET_CASES = [(w, p, t) for w, p, t, _ in WORKED] + [(w, p, FR_TABLE) for w, p in FR_WORDS] + [
    ("\u212Aa", "a", {"a": ["a"]}),              # the Kelvin sign lower-cases to k
    ("\u0130ls", "il", {"i": ["i"], "l": ["l"]}),  # U+0130 lower-cases to two code points
    ("a°s", "a", {"a": ["a"]}),
    ("a-b", "ab", {"a": ["a"], "b": ["b"]}),
]

SILENT_SETS = {
    "empty": set(),
    "without h": set("bcdefglmnpqrstvxz"),
    "with vowels and k": set("bcdefghlmnpqrstvxzaeiouk"),
    "a multi-code-point lower case": {"i\u0307", "s"},
    "the silent mark itself": set("st°"),
    "a frozenset": frozenset("st"),
    "a list": ["s", "t"],
    "a str, searched as a str is": "hst",
}

IGNORED_SETS = {
    "empty": set(),
    "letters": {"-", "s", "h"},
    "the silent mark itself": {"°", "'"},
    "a tuple": ("'", "s"),
}


@pytest.mark.parametrize("name", SILENT_SETS)
def test_silent_letters_are_the_modules_set(monkeypatch, name):
    letters = SILENT_SETS[name]
    monkeypatch.setattr(aligneur, "_LETTRES_MUETTES_POSSIBLES", letters)
    for ortho, phone, table in SET_CASES:
        expected = _ref_alignement(ortho, phone, table, silent=letters)
        assert _alignement_v2(ortho, phone, table) == expected, (ortho, phone)


@pytest.mark.parametrize("name", IGNORED_SETS)
def test_ignored_characters_are_the_modules_set(monkeypatch, name):
    chars = IGNORED_SETS[name]
    monkeypatch.setattr(aligneur, "_IGNORED_CHARS", chars)
    for ortho, phone, table in SET_CASES:
        expected = _ref_alignement(ortho, phone, table, ignored=chars)
        assert _alignement_v2(ortho, phone, table) == expected, (ortho, phone)


def test_sets_changed_in_place_are_read_afresh():
    silent, ignored = aligneur._LETTRES_MUETTES_POSSIBLES, aligneur._IGNORED_CHARS
    kept_silent, kept_ignored = set(silent), set(ignored)
    try:
        assert aligner("homme", "ɔm", {"ɔ": ["o"], "m": ["m", "mm"]})[1] == ["h°o", "mme°"]
        silent.discard("h")
        assert aligner("homme", "ɔm", {"ɔ": ["o"], "m": ["m", "mm"]}) == ([], [], [], False)
        silent.clear()
        assert aligner("ab", "a", {"a": ["a"]}) == ([], [], [], False)
        silent.add("b")
        ignored.add("b")
        assert aligner("ab", "a", {"a": ["a"]})[1] == ["ab"]
        assert aligner("abc", "a", {"a": ["a"]}) == ([], [], [], False)
    finally:
        silent.clear()
        silent.update(kept_silent)
        ignored.clear()
        ignored.update(kept_ignored)
    assert aligner("ab", "a", {"a": ["a"]})[1] == ["ab°"]
