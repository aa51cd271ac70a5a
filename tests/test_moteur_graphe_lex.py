import json
import logging
import sys
from pathlib import Path

import numpy as np
import pytest

import _graph_fixtures as gf
import reference_graph as ref
from examples.lex_model import build_lex_model, make_lex_model
from examples.random_model import SMALL_SIZES
from talvero_p2g import moteur_graphe_lex as ml
from talvero_p2g.moteur_graphe import OnnxInferenceEngine

LOGGER = "talvero_p2g.moteur_graphe_lex"
LEXICON_FILE = Path(__file__).resolve().parents[1] / "examples" / "lexique_fr.json"
SENTENCES = [
    (["lə", "ʃa", "dɔʁ"], ["le", "Chat", "dort"]),
    (["le", "zɑ̃fɑ̃", "ʒu", "dɑ̃", "lə", "ʒaʁdɛ̃"], ["les", "enfants", "jouent", "dans", "le", "jardin"]),
    (["", "a"], ["", "a"]),
    (["ɛ̃", "ʃ"], None),
]
TAGS = ["ADJ", "ADJ:dem", "ADJ:ind", "ADJ:int", "ADJ:num", "ADJ:pos", "ADV", "ART:def", "ART:ind", "AUX", "CON",
        "INTJ", "NOM", "PRE", "PRO:dem", "PRO:ind", "PRO:int", "PRO:per", "PRO:pos", "PRO:rel", "VER"]


@pytest.fixture(scope="module")
def lexicon():
    return json.loads(LEXICON_FILE.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return make_lex_model(tmp_path_factory.mktemp("lex"), seed=0, sizes=SMALL_SIZES)


@pytest.fixture(scope="module")
def engine(files, lexicon):
    return ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], lexicon=lexicon)


@pytest.fixture(scope="module")
def plain(files):
    return OnnxInferenceEngine(files["onnx"], files["vocab"])


@pytest.fixture
def table_engine(tmp_path):
    """A lexical engine over a table graph (logits chosen per first token)."""

    def make(p2g=None, words=None, vocab=None, **kwargs):
        graph = gf.export_table_graph(
            tmp_path / "t.onnx", gf.table(p2g or {}, len(gf.LABELS)),
            {name: gf.table(rows, n) for name, (rows, n) in (words or {}).items()}, lex=True)
        vocab_path = gf.write_json(tmp_path / "v.json", vocab or gf.make_vocab())
        return ml.OnnxInferenceEngineV2(graph, vocab_path, **kwargs)

    return make


def slots(**values):
    """A feature vector from {slot: value}."""
    v = [0.0] * 24
    for k, x in values.items():
        v[int(k[1:])] = x
    return v


# ----------------------------------------------------------- lexical features ---

def test_module_surface():
    names = [k for k in vars(ml) if not k.startswith("__")]
    assert names == ["json", "logging", "Path", "Any", "np", "reconstruct_ortho", "logger", "ALL_LEX_POS",
                     "LEX_FEATURE_DIM", "_build_lex_features", "OnnxInferenceEngineV2"]
    assert ml.ALL_LEX_POS == TAGS and ml.LEX_FEATURE_DIM == 24 and type(ml.LEX_FEATURE_DIM) is int
    assert ml.logger.name == LOGGER


@pytest.mark.parametrize(
    "word, lexicon, expected",
    [
        ("chat", None, slots()),
        ("chat", {}, slots()),
        ("Chat", {"chat": ["NOM"]}, slots(s12=1.0, s21=1.0, s22=0.2, s23=1.0)),
        ("chat", {"Chat": ["NOM"]}, slots()),  # keys are never lower-cased
        ("ΣΑΣ", {"σας": ["NOM"]}, slots(s12=1.0, s21=1.0, s22=0.2, s23=1.0)),  # final sigma
        ("chat", {"chat": None}, slots()),
        ("chat", {"chat": []}, slots(s21=1.0)),
        ("x", {"x": ["ADJ"]}, slots(s0=1.0, s21=1.0, s22=0.2, s23=1.0)),
        ("x", {"x": ["PRO"]}, slots(s14=1.0, s15=1.0, s16=1.0, s17=1.0, s18=1.0, s19=1.0, s21=1.0, s22=0.2, s23=1.0)),
        ("x", {"x": ["ART", "ART:def"]}, slots(s7=1.0, s8=1.0, s21=1.0, s22=0.4)),
        ("x", {"x": ["NOM", "NOM"]}, slots(s12=1.0, s21=1.0, s22=0.4)),
        ("x", {"x": ["NOM", "VER"]}, slots(s12=1.0, s20=1.0, s21=1.0, s22=0.4)),
        ("x", {"x": ["INT"]}, slots(s21=1.0, s22=0.2, s23=1.0)),
        ("x", {"x": ["ver", "VER:pres", "", "AUX:inf"]}, slots(s21=1.0, s22=0.8)),
        ("x", {"x": ["NOM", "VER", "ADV", "PRE", "CON"]}, slots(s6=1.0, s10=1.0, s12=1.0, s13=1.0, s20=1.0, s21=1.0, s22=1.0)),
        ("x", {"x": ["NOM"] * 8}, slots(s12=1.0, s21=1.0, s22=1.0)),
        ("x", {"x": "NOM"}, slots(s21=1.0, s22=0.6)),  # a str value: its characters are the candidates
    ],
)
def test_build_lex_features(word, lexicon, expected):
    before = json.dumps(lexicon)
    got = ml._build_lex_features(word, lexicon)
    assert got == expected and all(type(x) is float for x in got)
    assert got is not ml._build_lex_features(word=word, lexicon=lexicon)
    assert json.dumps(lexicon) == before


def test_build_lex_features_errors():
    class S(str):
        pass

    class D(dict):
        pass

    for word in (None, 3, S("x")):
        with pytest.raises(TypeError, match="'word'"):
            ml._build_lex_features(word, D())  # the word is tested first
    for lexicon in (D(), [], "x"):
        with pytest.raises(TypeError, match="'lexicon'"):
            ml._build_lex_features("x", lexicon)
    for value in (3, True, ["NOM", 5], [None]):
        with pytest.raises(TypeError):
            ml._build_lex_features("x", {"x": value})
    with pytest.raises(TypeError):
        ml._build_lex_features("x")
    with pytest.raises(TypeError):
        ml._build_lex_features("x", None, None)


# ------------------------------------------------------------- construction ---

def test_constructor_lexicon_sources(files, lexicon, tmp_path, caplog):
    own = {"chat": ["NOM"]}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        e = ml.OnnxInferenceEngineV2(Path(files["onnx_lex"]), files["vocab"], tmp_path / "none.json", own)
    assert e.lexicon is own and e.lex_feature_dim == 24
    assert list(vars(e)) == ["session", "config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho",
                             "lex_feature_dim", "lexicon"]
    assert [(r.msg, r.args) for r in caplog.records] == [("Loading P2G V2 ONNX model from %s", (Path(files["onnx_lex"]),))]
    empty = {}
    assert ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], lexicon_path="/no/such", lexicon=empty).lexicon is empty
    # Later changes of the caller's dict are seen by later encodings.
    assert e._encode_sentence(["ʃjɛ̃"], ["chien"])[3].sum() == 0
    own["chien"] = ["NOM"]
    assert e._encode_sentence(["ʃjɛ̃"], ["chien"])[3][0, 0, 12] == 1.0

    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        f = ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], lexicon_path=LEXICON_FILE)
    assert f.lexicon == lexicon
    assert [(r.msg, r.args) for r in caplog.records][1] == ("Loaded lexicon: %d words", (len(lexicon),))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        g = ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"])
    assert g.lexicon is None and len(caplog.records) == 1


def test_lexicon_is_counted_after_the_logger_is_found(files, monkeypatch, caplog):
    """`logger.info("Loaded lexicon: %d words", len(self.lexicon))`: a lexicon
    whose reading rebinds the module's logger is logged by the one found."""
    class Engine(ml.OnnxInferenceEngineV2):
        @property
        def lexicon(self):
            monkeypatch.setattr(ml, "logger", logging.getLogger("elsewhere"))
            return self.__dict__["lexicon"]

        @lexicon.setter
        def lexicon(self, value):
            self.__dict__["lexicon"] = value

    with caplog.at_level(logging.INFO):
        Engine(files["onnx_lex"], files["vocab"], lexicon_path=LEXICON_FILE)
    assert [r.name for r in caplog.records if r.msg == "Loaded lexicon: %d words"] == [LOGGER]


def test_constructor_errors(files, tmp_path, monkeypatch, caplog):
    class D(dict):
        pass

    bad = tmp_path / "lex.json"
    bad.write_text("12", encoding="utf-8")
    with pytest.raises(TypeError):  # a top level without a length fails in the count
        ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], bad)
    bad.write_text('["le"]', encoding="utf-8")  # accepted, refused by every lookup
    e = ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], bad)
    with pytest.raises(TypeError, match="'lexicon'"):
        e.analyser(["lə"], ["le"])
    assert e.analyser(["lə"])["ortho"]
    with pytest.raises(FileNotFoundError):
        ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], tmp_path / "missing.json")
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(TypeError, match="'lexicon'"):  # before the runtime is imported
        ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"], lexicon=D())
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ImportError):
        ml.OnnxInferenceEngineV2(files["onnx_lex"], tmp_path / "missing_vocab.json")
    assert caplog.records == []


# ----------------------------------------------------------------- encoding ---

def test_encode_sentence_rows(engine):
    char_ids, starts, ends, lex, chars = engine._encode_sentence(["le", "ʃa"])
    assert chars == ["<BOS>", "l", "e", "<SEP>", "ʃ", "a", "<EOS>"] and char_ids.shape == (1, 7)
    assert starts.tolist() == [[1, 4]] and ends.tolist() == [[2, 5]]
    assert lex.dtype == np.float32 and lex.shape == (1, 2, 24) and not lex.any()
    empty = engine._encode_sentence([], ["x"])
    assert empty[4] == ["<BOS>", "<EOS>"] and empty[1].shape == empty[3].shape == (1, 0)
    assert empty[3].dtype == np.float32
    # Shorter written forms: lookup rows first, zero rows after; longer: cut
    # (the extra entry is never examined).
    lex = engine._encode_sentence(["lə", "ʃa", "ɑ̃"], ["LE", "chat"])[3]
    assert lex[0, 0].tolist() == np.float32(ml._build_lex_features("le", engine.lexicon)).tolist()
    assert lex[0, 1, 12] == 1.0 and lex[0, 1, 22] == np.float32(0.2) and not lex[0, 2].any()
    assert engine._encode_sentence(["lə"], ["le", 5])[3].shape == (1, 1, 24)
    for ortho in ([], None):
        assert not engine._encode_sentence(["lə", "a"], ortho)[3].any()
    with pytest.raises(TypeError, match="'word'"):
        engine._encode_sentence(["lə", "a"], ["le", None])
    with pytest.raises(TypeError, match="'ortho_words'"):
        engine._encode_sentence(["lə"], ("le",))
    with pytest.raises(TypeError, match="'ipa_words'"):
        engine._encode_sentence(None)


def test_encoder_calls_the_build_lex_features_found_for_each_word(engine, monkeypatch):
    """The module global is looked up word by word, as a name in the reading's
    loop is: a replaced one gets each written form and the engine's lexicon
    and its rows reach NumPy as it returns them, whatever they hold; a word
    without a written form still gets a zero row."""
    calls = []

    def replaced(word, lexicon):
        calls.append((word, lexicon))
        if len(calls) == 1:  # the next word finds the library's own again
            monkeypatch.setattr(ml, "_build_lex_features", own)
        return [0.5] * 24

    own = ml._build_lex_features
    monkeypatch.setattr(ml, "_build_lex_features", replaced)
    lex = engine._encode_sentence(["lə", "ʃa", "dɔʁ"], ["X", "chat"])[3]
    assert calls == [("X", engine.lexicon)]
    assert lex[0, 0].tolist() == [0.5] * 24
    assert lex[0, 1].tolist() == np.float32(own("chat", engine.lexicon)).tolist() and not lex[0, 2].any()
    monkeypatch.setattr(ml, "_build_lex_features", lambda word, lexicon: [1.0, 2.0])
    with pytest.raises(ValueError):  # NumPy's, for rows of unequal widths
        engine._encode_sentence(["lə", "ʃa", "dɔʁ"], ["le", "chat"])
    assert engine._encode_sentence(["lə", "ʃa"], ["le", None])[3].tolist() == [[[1.0, 2.0], [1.0, 2.0]]]


@pytest.mark.parametrize(
    "dim, ortho, shape_or_error",
    [
        (30, None, (1, 2, 30)),
        (30, ["le", "chat"], (1, 2, 24)),
        (30, ["le"], ValueError),
        (24.0, None, TypeError),
        (24.0, ["le", "chat"], (1, 2, 24)),
        (0, None, (1, 2, 0)),
    ],
)
def test_lex_feature_dim(files, tmp_path, dim, ortho, shape_or_error):
    vocab = json.loads(Path(files["vocab"]).read_text(encoding="utf-8"))
    vocab["config"]["lex_feature_dim"] = dim
    path = gf.write_json(tmp_path / "v.json", vocab)
    e = ml.OnnxInferenceEngineV2(files["onnx_lex"], path, lexicon={"chat": ["NOM"]})
    assert e.lex_feature_dim == dim and type(e.lex_feature_dim) is type(dim)
    if isinstance(shape_or_error, tuple):
        assert e._encode_sentence(["lə", "ʃa"], ortho)[3].shape == shape_or_error
    else:
        with pytest.raises(shape_or_error):
            e._encode_sentence(["lə", "ʃa"], ortho)


def test_no_lexicon_gives_24_zeros_even_with_another_width(files, tmp_path):
    vocab = json.loads(Path(files["vocab"]).read_text(encoding="utf-8"))
    vocab["config"]["lex_feature_dim"] = 30
    e = ml.OnnxInferenceEngineV2(files["onnx_lex"], gf.write_json(tmp_path / "v.json", vocab))
    lex = e._encode_sentence(["lə", "ʃa"], ["le", "chat"])[3]
    assert lex.shape == (1, 2, 24) and not lex.any()


@pytest.mark.parametrize("made", [
    lambda zeros, shape, dtype: zeros((1,), dtype=np.float32),       # too small to hold the rows
    lambda zeros, shape, dtype: zeros(shape, dtype=np.float16),      # another element type
])
def test_replaced_np_zeros_is_never_written_past(engine, monkeypatch, made):
    # The feature array is made through `np.zeros` as bound at call time; a
    # replacement giving the wrong buffer must be refused, not overrun.
    zeros = np.zeros
    monkeypatch.setattr(np, "zeros", lambda shape, dtype=None: made(zeros, shape, dtype))
    with pytest.raises(ValueError, match="float32 array"):
        engine._encode_sentence(["lə"] * 500, ["le"] * 500)


# ----------------------------------------------------------------- analyses ---

def test_zero_features_agree_with_the_plain_graph(engine, plain, files):
    bare = ml.OnnxInferenceEngineV2(files["onnx_lex"], files["vocab"])  # no lexicon
    for ipa, ortho in SENTENCES:
        ref = plain.analyser_avec_alternatives(ipa)
        for res in (engine.analyser(ipa), engine.analyser(ipa, []), bare.analyser(ipa, ortho)):
            assert res == {k: ref[k] for k in ("ipa_words", "ortho", "pos", "morpho")}
        alt = engine.analyser_avec_alternatives(ipa)
        assert alt["ortho"] == ref["ortho"] and alt["alternatives"] == ref["alternatives"]
        assert alt["confiance"] == ref["confiance"]


def test_lexical_features_reach_the_graph(engine):
    ipa, ortho = SENTENCES[1]
    with_lex = engine.analyser_v2(ipa, ortho)
    without = engine.analyser_v2(ipa)
    assert with_lex["ortho"] == without["ortho"]  # the P2G head reads no word level
    assert with_lex["pos_scores"] != without["pos_scores"]
    res = engine.analyser(ipa, ortho)
    assert res["ipa_words"] is ipa and list(res) == ["ipa_words", "ortho", "pos", "morpho"]
    outs, _ = gf.run_outputs(engine, ipa, ortho)
    assert res["pos"] == [engine.idx2pos.get(int(i), "NOM") for i in outs["pos_logits"][0].argmax(-1)]


@pytest.mark.parametrize("k", [5, 1, 0, -2, 50])
def test_alternatives_and_scores_match_plain_reading(engine, k):
    for ipa, ortho in SENTENCES:
        res = engine.analyser_avec_alternatives(ipa, ortho, k)
        assert list(res) == ["ipa_words", "ortho", "pos", "morpho", "alternatives", "confiance", "pos_scores",
                             "morpho_scores"]
        assert res["ipa_words"] is ipa
        ortho_top, alts, conf = gf.oracle_alternatives(engine, ipa, k, ortho)
        assert (res["ortho"], res["alternatives"], res["confiance"]) == (ortho_top, alts, conf)
        outs, _ = gf.run_outputs(engine, ipa, ortho)
        probs = gf.word_softmax(outs["pos_logits"])
        expected = [gf.score_lists(probs[w], k, engine.idx2pos) for w in range(len(ipa))]
        assert res["pos_scores"] == expected
        assert res["pos"] == [s[0][0] if s else "NOM" for s in expected]
        assert list(res["morpho_scores"]) == list(res["morpho"]) == list(engine.idx2morpho)
        for feat, lists in res["morpho_scores"].items():
            probs = gf.word_softmax(outs["morpho_" + feat + "_logits"])
            assert lists == [gf.score_lists(probs[w], k, engine.idx2morpho[feat]) for w in range(len(ipa))]
            assert res["morpho"][feat] == [s[0][0] if s else "_" for s in lists]
        if k == 1:
            assert all(len(a) <= 1 for a in res["pos_scores"])
        if k == 0:
            assert all(a == [] for a in res["alternatives"])


@pytest.mark.parametrize("top_k", [3, 1, 0, -1, -100, 2**80, 2.9, True])
def test_analyser_v2_matches_plain_reading(engine, top_k):
    ipa, ortho = SENTENCES[1]
    res = engine.analyser_v2(ipa, ortho, top_k=top_k)
    assert list(res) == ["ipa_words", "ortho", "pos", "morpho", "pos_scores", "morpho_scores", "confiance_pos"]
    assert res["ortho"] == engine.analyser(ipa, ortho)["ortho"]
    k = int(top_k) if top_k != 2**80 else 10**6
    outs, _ = gf.run_outputs(engine, ipa, ortho)
    probs = gf.word_softmax(outs["pos_logits"])
    expected = [gf.score_lists(probs[w], k, engine.idx2pos) for w in range(len(ipa))]
    assert res["pos_scores"] == expected
    assert res["confiance_pos"] == [s[0][1] if s else 0.0 for s in expected]
    assert res["pos"] == [s[0][0] if s else "NOM" for s in expected]
    for lists in res["pos_scores"] + [x for v in res["morpho_scores"].values() for x in v]:
        assert all(type(t) is tuple and type(t[1]) is float and t[1] > 0.001 for t in lists)
        assert [p for _, p in lists] == sorted((p for _, p in lists), reverse=True)
        if isinstance(top_k, int) and top_k > 0:
            assert len(lists) <= top_k


def test_pad_top_and_thresholds(table_engine):
    # POS classes: <PAD> NOM VER ADJ ART:def PRE, VER absent from the vocabulary.
    vocab = gf.make_vocab()
    del vocab["vocabs"]["pos2idx"]["VER"]
    ix = gf.POS.index
    pad_top = [3.0, 2.0, 2.5, 1.0, -9.0, -9.0]  # <PAD>, then the absent VER, then NOM
    # A class at exactly float32(0.001) (above 0.001 once widened) and one a
    # float below 0.001.
    # (ADJ's own logit sits near -3.857; ART:def's fine-tunes its probability.)
    row = lambda v: [-9.0, 3.0, -9.0, -3.857, v, -3.0]  # noqa: E731
    at = gf.logit_for(0.001, row, ix("ADJ"), -1.0, 1.0)
    below = gf.logit_for(np.nextafter(np.float32(0.001), np.float32(0)), row, ix("ADJ"), -1.0, 1.0)
    assert at is not None and below is not None
    e = table_engine({}, {"pos_logits": ({"l": pad_top, "a": row(float(at)), "b": row(float(below))}, 6)},
                     vocab=vocab)
    words = ["lə", "a", "b"]
    assert e.analyser(words)["pos"][0] == "<PAD>"
    one = e.analyser_v2(words, top_k=1)
    assert one["pos"][0] == "NOM" and one["pos_scores"][0] == [] and one["confiance_pos"][0] == 0.0
    three = e.analyser_v2(words, top_k=3)
    assert [t for t, _ in three["pos_scores"][0]] == ["NOM"] and three["pos"][0] == "NOM"
    assert three["confiance_pos"][0] == three["pos_scores"][0][0][1]
    every = e.analyser_v2(words, top_k=0)["pos_scores"]
    assert "ADJ" in [t for t, _ in every[1]] and "ADJ" not in [t for t, _ in every[2]]
    assert dict(every[1])["ADJ"] == float(np.float32(0.001))
    alt = e.analyser_avec_alternatives(words, k=3)
    assert alt["pos"][0] == "NOM" and alt["pos_scores"][0] == three["pos_scores"][0]
    assert alt["morpho"] == alt["morpho_scores"] == {}  # the graph has no morphology output


@pytest.mark.parametrize("shape", [(1, 6), (1, 1, 6), (1, 2, 2, 6)])
def test_score_lists_of_other_shapes_follow_numpy(engine, monkeypatch, shape):
    """A score list is np.argsort(probs[i])[-top_k:][::-1], int() of each
    candidate and float(probs[i, c]): POS logits without a class axis, with
    fewer rows than words or with an extra axis give what that reading gives
    under NumPy, NumPy's own error included."""
    outputs = {"p2g_logits": np.zeros((1, 7, 16), np.float32), "pos_logits": np.zeros(shape, np.float32)}
    probs = gf.word_softmax(outputs["pos_logits"])

    def scores(i):
        out = []
        for c in np.argsort(probs[i])[-3:][::-1]:
            tag = engine.idx2pos.get(int(c), "<PAD>")
            if tag != "<PAD>" and float(probs[i, c]) > 0.001:
                out.append((tag, float(probs[i, c])))
        return out

    expected = gf.numpy_error(lambda: [scores(i) for i in range(2)])
    monkeypatch.setattr(engine, "session", gf.ScriptedSession(outputs))
    if expected is None:
        assert engine.analyser_v2(["ab", "le"])["pos_scores"] == [scores(i) for i in range(2)]
        return
    with pytest.raises(type(expected)) as info:
        engine.analyser_v2(["ab", "le"])
    assert str(info.value) == str(expected)


def test_optional_outputs_and_empty_sentences(files, tmp_path):
    net = build_lex_model(seed=0, sizes=SMALL_SIZES)[0]
    graph = gf.export_selected(net, tmp_path / "some.onnx", ["morpho_Tense_logits", "p2g_logits"], lex=True)
    e = ml.OnnxInferenceEngineV2(graph, files["vocab"])
    ipa = SENTENCES[1][0]
    for res in (e.analyser(ipa), e.analyser_v2(ipa), e.analyser_avec_alternatives(ipa)):
        assert res["pos"] == [] and list(res["morpho"]) == ["Tense"] and len(res["ortho"]) == len(ipa)
    assert e.analyser_v2(ipa)["confiance_pos"] == [] and e.analyser_v2(ipa)["pos_scores"] == []
    assert list(e.analyser_avec_alternatives(ipa)["morpho_scores"]) == ["Tense"]

    nop2g = gf.export_selected(net, tmp_path / "nop2g.onnx", ["pos_logits"], lex=True)
    n = ml.OnnxInferenceEngineV2(nop2g, files["vocab"])
    words = []
    empties = [
        (n.analyser(words, ["x"]), {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}),
        (n.analyser_v2(words, None, -5), {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "pos_scores": [],
                                          "morpho_scores": {}, "confiance_pos": []}),
        (n.analyser_avec_alternatives(words, [], 2**80),
         {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": [],
          "pos_scores": [], "morpho_scores": {}}),
    ]
    for res, expected in empties:
        assert res == expected and list(res) == list(expected) and res["ipa_words"] is not words
    for call in (n.analyser, n.analyser_v2, n.analyser_avec_alternatives):
        with pytest.raises(KeyError) as info:
            call(["a"])
        assert info.value.args == ("p2g_logits",)


def test_argument_rules(engine):
    ipa = ["lə"]
    for call, name in ((engine.analyser_v2, "top_k"), (engine.analyser_avec_alternatives, "k")):
        with pytest.raises(TypeError, match=f"'{name}'"):
            call(("lə",), ("le",), "3")  # the int comes first
        with pytest.raises(TypeError, match="'ipa_words'"):
            call(("lə",), ("le",))
        with pytest.raises(TypeError, match="'ortho_words'"):
            call(ipa, ("le",))
        with pytest.raises(TypeError):
            call(ipa, None, 3, 4)
    assert engine.analyser_avec_alternatives(ipa, k=2.9) == engine.analyser_avec_alternatives(ipa, k=2)
    assert engine.analyser_v2(ipa, top_k=True) == engine.analyser_v2(ipa, top_k=1)
    with pytest.raises(OverflowError):
        engine.analyser_avec_alternatives(ipa, k=2**80)
    with pytest.raises(TypeError, match="'ortho_words'"):
        engine.analyser(ipa, "le")
    with pytest.raises(TypeError, match="'word'"):
        engine.analyser(["lə", "a"], ["le", 3])


def test_subclass_encoder_is_used(engine, lexicon):
    class Zeroed(ml.OnnxInferenceEngineV2):
        def _encode_sentence(self, ipa_words, ortho_words=None):
            enc = super()._encode_sentence(ipa_words, ortho_words)
            return enc[:3] + (np.zeros_like(enc[3]),) + enc[4:]

    sub = Zeroed.__new__(Zeroed)
    for name in ("session", "config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho", "lex_feature_dim", "lexicon"):
        setattr(sub, name, getattr(engine, name))
    ipa, ortho = SENTENCES[1]
    assert sub.analyser_v2(ipa, ortho) == engine.analyser_v2(ipa)


@pytest.mark.parametrize("method, reading, args", [
    ("analyser", ref.lex_analyser, (SENTENCES[1][0],)),
    ("analyser", ref.lex_analyser, (SENTENCES[0][0], ["le"])),
    ("analyser_v2", ref.lex_analyser_v2, (SENTENCES[1][0], SENTENCES[1][1], 2)),
    ("analyser_avec_alternatives", ref.lex_analyser_avec_alternatives, (SENTENCES[0][0], ["le", "chat"], 3)),
])
def test_watched_subclass_is_asked_what_the_reading_asks(engine, method, reading, args):
    sub, log = ref.watched(engine)
    (got, asked), (expected, expected_asked) = ref.requests(sub, log, method, reading, *args)
    assert asked == expected_asked and asked[0] == "_encode_sentence"
    assert got == expected
