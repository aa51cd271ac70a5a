import json
import logging
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnxruntime
import pytest

import _graph_fixtures as gf
import reference_graph as ref
from examples.random_model import SMALL_SIZES, build_random_model, make_random_model
from talvero_p2g import moteur_graphe as mg
from talvero_p2g.utils.etiquettes import reconstruct_ortho

SENTENCES = [
    ["lə", "ʃa", "dɔʁ"],
    ["bɔ̃ʒuʁ"],
    ["le", "zɑ̃fɑ̃", "ʒu", "dɑ̃", "lə", "ʒaʁdɛ̃"],
    ["", "a"],
    ["ɛ̃", "", "ʃ"],
]
LOGGER = "talvero_p2g.moteur_graphe"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return make_random_model(tmp_path_factory.mktemp("random"), seed=0, sizes=SMALL_SIZES)


@pytest.fixture(scope="module")
def engine(files):
    return mg.OnnxInferenceEngine(files["onnx"], files["vocab"])


@pytest.fixture(scope="module")
def network():
    return build_random_model(seed=0, sizes=SMALL_SIZES)[0]


@pytest.fixture
def table_engine(tmp_path):
    """An engine over a table graph: `p2g` maps a token to its logits, each
    word output maps a word's first token to its logits."""

    def make(p2g, words=None, n_classes=len(gf.LABELS), vocab=None, dtype=np.float32):
        graph = gf.export_table_graph(tmp_path / "t.onnx", gf.table(p2g, n_classes), {
            name: gf.table(rows, n) for name, (rows, n) in (words or {}).items()}, dtype=dtype)
        vocab_path = gf.write_json(tmp_path / "v.json", vocab or gf.make_vocab())
        return mg.OnnxInferenceEngine(str(graph), str(vocab_path))

    return make


def label_logits(*pairs, n=len(gf.LABELS)):
    """Logits over the P2G classes: -10 everywhere but the given (label, logit)."""
    row = [-10.0] * n
    for label, v in pairs:
        row[gf.LABELS.index(label)] = v
    return row


# ------------------------------------------------------------ construction ---

def test_module_surface_and_no_runtime_at_import(monkeypatch, caplog, tmp_path):
    for module in ("talvero_p2g.moteur_graphe", "talvero_p2g.moteur_graphe_lex"):
        code = f"import sys, {module}; print('onnxruntime' in sys.modules, 'numpy' in sys.modules)"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             cwd=Path(__file__).resolve().parents[1]).stdout
        assert out.split() == ["False", "True"]
    names = [k for k in vars(mg) if not k.startswith("__")]
    assert names == ["json", "logging", "Path", "Any", "np", "reconstruct_ortho", "logger", "OnnxInferenceEngine"]
    assert mg.reconstruct_ortho is reconstruct_ortho and mg.logger.name == LOGGER
    assert mg.OnnxInferenceEngine.__doc__ == "Inférence via ONNX Runtime."
    # Without the runtime the constructor fails first: nothing logged, no file read.
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ImportError):
        mg.OnnxInferenceEngine(tmp_path / "missing.onnx", tmp_path / "missing.json")
    assert caplog.records == []


def test_construction(files, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        e = mg.OnnxInferenceEngine(Path(files["onnx"]), files["vocab"])
    [rec] = caplog.records
    assert rec.levelno == logging.INFO and rec.msg == "Loading P2G ONNX model from %s"
    assert rec.args == (Path(files["onnx"]),) and rec.getMessage().endswith("unifie_p2g.onnx")
    assert list(vars(e)) == ["session", "config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho"]
    assert isinstance(e.session, onnxruntime.InferenceSession)
    vocab = json.loads(Path(files["vocab"]).read_text(encoding="utf-8"))
    assert e.config == vocab["config"] and e.char2idx == vocab["vocabs"]["char2idx"]
    assert e.idx2p2g == {i: t for t, i in vocab["vocabs"]["p2g_label2idx"].items()}
    assert list(e.idx2p2g) == list(vocab["vocabs"]["p2g_label2idx"].values())
    assert e.idx2pos == {i: t for t, i in vocab["vocabs"]["pos2idx"].items()}
    assert list(e.idx2morpho) == list(vocab["vocabs"]["morpho_vocabs"])


@pytest.mark.parametrize(
    "edit, error",
    [
        (lambda v: v.pop("config"), KeyError("config")),
        (lambda v: v.pop("vocabs"), KeyError("vocabs")),
        (lambda v: v["vocabs"].pop("char2idx"), KeyError("char2idx")),
        (lambda v: v["vocabs"].pop("p2g_label2idx"), KeyError("p2g_label2idx")),
        (lambda v: v["vocabs"].pop("pos2idx"), KeyError("pos2idx")),
        (lambda v: v["vocabs"].pop("morpho_vocabs"), KeyError("morpho_vocabs")),
        (lambda v: v["vocabs"].__setitem__("pos2idx", ["NOM"]), AttributeError),
        (lambda v: v["vocabs"]["morpho_vocabs"].__setitem__("Number", None), AttributeError),
        (lambda v: v["vocabs"]["pos2idx"].__setitem__("NOM", "x"), ValueError),
        (lambda v: v["vocabs"]["pos2idx"].__setitem__("NOM", None), TypeError),
    ],
)
def test_vocabulary_errors(tmp_path, edit, error):
    graph = gf.export_table_graph(tmp_path / "t.onnx", gf.table({}, len(gf.LABELS)))
    vocab = gf.make_vocab()
    edit(vocab)
    path = gf.write_json(tmp_path / "v.json", vocab)
    with pytest.raises(type(error) if isinstance(error, Exception) else error) as info:
        mg.OnnxInferenceEngine(graph, path)
    if isinstance(error, KeyError):
        assert info.value.args == error.args


def test_vocabulary_ids_inverted_with_int(tmp_path):
    graph = gf.export_table_graph(tmp_path / "t.onnx", gf.table({}, len(gf.LABELS)))
    vocab = gf.make_vocab()
    vocab["vocabs"]["pos2idx"] = {"<PAD>": 0, "NOM": "3", "VER": 2.0, "ADJ": 3}
    path = gf.write_json(tmp_path / "v.json", vocab)
    e = mg.OnnxInferenceEngine(graph, path)
    assert e.idx2pos == {0: "<PAD>", 3: "ADJ", 2: "VER"} and list(e.idx2pos) == [0, 3, 2]
    # A file that is not a vocabulary object, or not JSON at all.
    path.write_text("[1, 2]", encoding="utf-8")
    with pytest.raises(TypeError):
        mg.OnnxInferenceEngine(graph, path)
    path.write_text("{", encoding="utf-8")
    with pytest.raises(ValueError):
        mg.OnnxInferenceEngine(graph, path)


def test_unloadable_graph_fails_after_log_before_vocabulary(tmp_path, caplog):
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a graph")
    for graph in (tmp_path / "missing.onnx", bad):
        caplog.clear()
        with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(Exception) as info:
            mg.OnnxInferenceEngine(graph, tmp_path / "no_vocab.json")
        assert not isinstance(info.value, FileNotFoundError)  # the vocabulary is never opened
        assert [r.getMessage() for r in caplog.records] == [f"Loading P2G ONNX model from {graph}"]


def test_the_session_class_is_found_before_a_path_gives_its_text(files, monkeypatch):
    """`ort.InferenceSession(str(onnx_path))`: a path object is asked for its
    text after the runtime's class is looked up."""
    log = []

    class Runtime:
        def __getattr__(self, name):
            if name == "InferenceSession":
                log.append(name)
            return getattr(onnxruntime, name)

    class GraphPath:
        def __str__(self):
            log.append("str")
            return str(files["onnx"])

    monkeypatch.setitem(sys.modules, "onnxruntime", Runtime())
    mg.OnnxInferenceEngine(GraphPath(), files["vocab"])
    assert log == ["InferenceSession", "str"]


# ---------------------------------------------------------------- encoding ---

@pytest.mark.parametrize(
    "words, chars, starts, ends",
    [
        (["le", "ʃa"], ["<BOS>", "l", "e", "<SEP>", "ʃ", "a", "<EOS>"], [1, 4], [2, 5]),
        (["a"], ["<BOS>", "a", "<EOS>"], [1], [1]),
        (["ɑ̃"], ["<BOS>", "ɑ", "\u0303", "<EOS>"], [1], [2]),
        (["", "a"], ["<BOS>", "<SEP>", "a", "<EOS>"], [1, 2], [0, 2]),
        ([], ["<BOS>", "<EOS>"], [], []),
    ],
)
def test_encode_sentence(engine, words, chars, starts, ends):
    char_ids, word_starts, word_ends, toks = engine._encode_sentence(words)
    assert toks == chars
    assert char_ids.dtype == word_starts.dtype == word_ends.dtype == np.int64
    assert char_ids.tolist() == [[engine.char2idx.get(c, 1) for c in chars]]
    assert word_starts.shape == word_ends.shape == (1, len(words))
    assert word_starts.tolist() == [starts] and word_ends.tolist() == [ends]


def test_encode_sentence_unknown_tokens_and_types(table_engine):
    vocab = gf.make_vocab()
    for marker in ("<BOS>", "<SEP>", "<EOS>"):
        del vocab["vocabs"]["char2idx"][marker]
    e = table_engine({}, vocab=vocab)
    assert e._encode_sentence(ipa_words=["a", "ʒ"])[0].tolist() == [[1, 5, 1, 1, 1]]

    class L(list):
        pass

    for bad in (("a",), None, L(["a"])):
        with pytest.raises(TypeError, match="'ipa_words'"):
            e._encode_sentence(bad)


# ---------------------------------------------------------------- analyser ---

def test_analyser_decodes_the_graph(engine):
    for words in SENTENCES:
        res = engine.analyser(words)
        assert list(res) == ["ipa_words", "ortho", "pos", "morpho"] and res["ipa_words"] is words
        outs, enc = gf.run_outputs(engine, words)
        preds = outs["p2g_logits"][0].argmax(-1)
        ortho = [reconstruct_ortho([engine.idx2p2g.get(int(preds[p]), "_CONT")
                                    for p in range(enc[1][0, w], enc[2][0, w] + 1)]) for w in range(len(words))]
        assert res["ortho"] == ortho
        assert res["pos"] == [engine.idx2pos.get(int(i), "NOM") for i in outs["pos_logits"][0].argmax(-1)]
        assert list(res["morpho"]) == list(engine.idx2morpho)
        for feat, values in res["morpho"].items():
            ids = outs["morpho_" + feat + "_logits"][0].argmax(-1)
            assert values == [engine.idx2morpho[feat].get(int(i), "_") for i in ids]
        assert all(type(s) is str for s in res["ortho"] + res["pos"])


def test_empty_sentence_never_runs_the_graph(network, files, tmp_path, caplog):
    # Without "p2g_logits" any run would fail: an empty sentence still answers.
    graph = gf.export_selected(network, tmp_path / "nop2g.onnx", ["pos_logits"])
    e = mg.OnnxInferenceEngine(graph, files["vocab"])
    words = []
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        res = e.analyser(words)
    assert res == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}} and res["ipa_words"] is not words
    assert [(r.levelno, r.msg, r.args) for r in caplog.records] == [
        (logging.DEBUG, "analyser() called with %s IPA words", (0,))]
    alt = e.analyser_avec_alternatives(words, k=-3)
    assert alt == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": []}
    for call in (e.analyser, e.analyser_avec_alternatives):
        with pytest.raises(KeyError) as info:
            call(["a"])
        assert info.value.args == ("p2g_logits",)


def test_optional_outputs_found_by_name(network, files, engine, tmp_path):
    # No POS output, two features in another order, and an output whose name
    # looks like a feature the vocabulary lacks.
    graph = gf.export_selected(network, tmp_path / "some.onnx",
                               ["morpho_Tense_logits", "p2g_logits", "morpho_Number_logits"])
    e = mg.OnnxInferenceEngine(graph, files["vocab"])
    full = engine.analyser_avec_alternatives(SENTENCES[2])
    for res in (e.analyser(SENTENCES[2]), e.analyser_avec_alternatives(SENTENCES[2])):
        assert res["pos"] == []
        assert res["morpho"] == {"Number": full["morpho"]["Number"], "Tense": full["morpho"]["Tense"]}
        assert list(res["morpho"]) == ["Number", "Tense"]
        assert res["ortho"] == full["ortho"]
    assert e.analyser_avec_alternatives(SENTENCES[2])["alternatives"] == full["alternatives"]
    graph = gf.export_selected(network, tmp_path / "onlyp2g.onnx", ["p2g_logits"])
    res = mg.OnnxInferenceEngine(graph, files["vocab"]).analyser(SENTENCES[0])
    assert res["pos"] == [] and res["morpho"] == {} and len(res["ortho"]) == 3


def test_fallbacks_ties_and_spans(table_engine):
    vocab = gf.make_vocab()
    del vocab["vocabs"]["p2g_label2idx"]["x"]      # id 14
    del vocab["vocabs"]["pos2idx"]["VER"]          # id 2
    del vocab["vocabs"]["morpho_vocabs"]["Number"]["Plur"]  # id 3
    e = table_engine(
        {
            "l": label_logits(("l", 2.0)),
            "e": label_logits(("e", 1.0), ("x", 3.0)),     # absent id: adds nothing
            "ʃ": label_logits(("ch", 1.5), ("s", 1.5)),    # tie: the lower id (s) wins
            "a": label_logits(("a", 1.0), ("<PAD>", 2.0)),  # "<PAD>" adds nothing
        },
        {
            "pos_logits": ({"l": [0, 1, 5, 0, 0, 0], "ʃ": [0, 0, 0, 4, 4, 0]}, len(gf.POS)),
            "morpho_Number_logits": ({"l": [0, 0, 0, 5], "ʃ": [0, 0, 3, 1]}, 4),
        },
        vocab=vocab,
    )
    res = e.analyser(["le", "ʃa", ""])
    assert res["ortho"] == ["l", "s", ""]
    assert res["pos"][:2] == ["NOM", "ADJ"]  # absent id 2, then a tie of 3 and 4
    assert len(res["pos"]) == 3 and res["morpho"]["Number"][:2] == ["_", "Sing"]
    assert "Gender" not in res["morpho"]


# ------------------------------------------------------------ alternatives ---

@pytest.mark.parametrize("k", [5, 1, 0, -1, 2, 100])
def test_alternatives_match_plain_reading(engine, k):
    for words in SENTENCES:
        res = engine.analyser_avec_alternatives(words, k)
        assert list(res) == ["ipa_words", "ortho", "pos", "morpho", "alternatives", "confiance"]
        assert res["ipa_words"] is words
        plain = engine.analyser(words)
        assert (res["ortho"], res["pos"], res["morpho"]) == (plain["ortho"], plain["pos"], plain["morpho"])
        ortho, alts, conf = gf.oracle_alternatives(engine, words, k)
        assert res["ortho"] == ortho and res["confiance"] == conf and res["alternatives"] == alts
        for pairs, c, o in zip(res["alternatives"], res["confiance"], res["ortho"]):
            assert all(type(p) is tuple and type(p[1]) is float for p in pairs)
            if pairs:
                assert pairs[0] == (o, c)


def test_k_is_converted_like_int(engine):
    words = SENTENCES[2]
    assert engine.analyser_avec_alternatives(words, k=2.9) == engine.analyser_avec_alternatives(words, 2)
    assert engine.analyser_avec_alternatives(words, True) == engine.analyser_avec_alternatives(words, 1)
    for bad in ("5", None):
        with pytest.raises(TypeError, match="'k'"):
            engine.analyser_avec_alternatives(words, bad)
    with pytest.raises(TypeError, match="'k'"):  # k is examined before ipa_words
        engine.analyser_avec_alternatives(("a",), k="x")
    with pytest.raises(TypeError, match="'ipa_words'"):
        engine.analyser_avec_alternatives(("a",))
    with pytest.raises(OverflowError):
        engine.analyser_avec_alternatives(words, 2**70)
    with pytest.raises(OverflowError):
        engine.analyser_avec_alternatives(words, -(2**70))
    assert engine.analyser_avec_alternatives([], 2**70)["alternatives"] == []
    with pytest.raises(TypeError):
        engine.analyser_avec_alternatives(words, 5, 6)
    with pytest.raises(TypeError):
        engine.analyser_avec_alternatives(words, kk=5)


def test_thresholds_in_float32(table_engine):
    ix = gf.LABELS.index

    def solve(target, make_row, label, lo, hi):
        v = gf.logit_for(target, make_row, ix(label), lo, hi)
        assert v is not None
        return float(v)

    below_08 = np.nextafter(np.float32(0.8), np.float32(0))
    above_001 = np.nextafter(np.float32(0.01), np.float32(1))
    # "a": top-1 probability exactly float32(0.8), no candidates; "o": one
    # float below, examined.
    two = lambda v: label_logits(("a", 0.0), ("e", v))  # noqa: E731
    x = solve(0.8, two, "a", -3.0, 0.0)
    x_below = solve(below_08, two, "a", -3.0, 0.0)
    # "b": a candidate at exactly float32(0.01) (below 0.01 once widened)
    # stops the walk; "d": one float above is examined.
    three = lambda top: lambda v: label_logits((top, 0.0), ("s", v), ("z", -4.0))  # noqa: E731
    y = solve(0.01, three("b"), "z", -3.0, 1.0)
    z = solve(above_001, three("d"), "z", -3.0, 1.0)
    e = table_engine({
        "a": two(x),
        "o": label_logits(("o", 0.0), ("e", x_below)),
        "b": three("b")(y),
        "d": three("d")(z),
    })
    res = e.analyser_avec_alternatives(["a", "o", "b", "d"])
    assert res["confiance"][0] == float(np.float32(0.8)) == 0.800000011920929
    assert res["alternatives"][0] == [("a", res["confiance"][0])]
    assert res["confiance"][1] == float(below_08) and [s for s, _ in res["alternatives"][1]] == ["o", "e"]
    assert [s for s, _ in res["alternatives"][2]] == ["b", "s"]
    assert [s for s, _ in res["alternatives"][3]] == ["d", "s", "z"]
    assert res["alternatives"][3][2][1] == float(above_001)


def test_candidate_walk(table_engine):
    # One character, probabilities about 0.6, 0.25, 0.1, 0.005, 0.045: the
    # first is skipped by its place, 0.005 ends the walk.
    logits = np.log(np.array([0.6, 0.25, 0.1, 0.005, 0.045]))
    labels = ["a", "e", "o", "s", "z"]
    e = table_engine({
        "a": label_logits(*zip(labels, logits)),
        # Candidates that give the empty spelling or the top-1 spelling again.
        "l": label_logits(("l", 1.0), ("_CONT", 0.5), ("<PAD>", 0.4)),
        # Two characters whose substitutions give the same spelling "ss".
        "s": label_logits(("s", 1.0), ("<PAD>", 0.2), ("ss", 0.1)),
    })
    res = e.analyser_avec_alternatives(["a", "l", "ss"], k=5)
    assert [s for s, _ in res["alternatives"][0]] == ["a", "e", "o", "z"]
    assert res["alternatives"][1] == [("l", res["confiance"][1])]
    ss = res["alternatives"][2]
    assert [s for s, _ in ss] == ["ss", "s", "sss"] and len({s for s, _ in ss}) == 3
    res2 = e.analyser_avec_alternatives(["a"], k=2)
    assert [s for s, _ in res2["alternatives"][0]] == ["a", "e"]
    res0 = e.analyser_avec_alternatives(["a", ""], k=0)
    assert res0["alternatives"] == [[], []] and res0["confiance"][1] == 1.0
    res_neg = e.analyser_avec_alternatives(["a", ""], k=-1)
    # Windows lose their least probable class, lists their last pair.
    assert [s for s, _ in res_neg["alternatives"][0]] == ["a", "e", "o"] and res_neg["alternatives"][1] == []
    assert e.analyser_avec_alternatives(["", "a"], k=3)["alternatives"][0] == [("", 1.0)]


@pytest.mark.parametrize("dtype", [np.float64, np.float16])
def test_other_output_types(table_engine, dtype):
    logits = np.log(np.array([0.6, 0.25, 0.1, 0.005, 0.045]))
    e = table_engine({"a": label_logits(*zip(["a", "e", "o", "s", "z"], logits)), "l": label_logits(("l", 2.0))},
                     {"pos_logits": ({"a": [0, 1, 3, 0, 0, 0]}, len(gf.POS))}, dtype=dtype)
    words = ["la", "a"]
    outs, _ = gf.run_outputs(e, words)
    assert outs["p2g_logits"].dtype == dtype
    res = e.analyser_avec_alternatives(words)
    assert (res["ortho"], res["alternatives"], res["confiance"]) == gf.oracle_alternatives(e, words, 5)
    assert res["pos"][1] == "VER" and [s for s, _ in res["alternatives"][1]] == ["a", "e", "o", "z"]


def test_nan_logits_decode_as_numpy_reads_them(table_engine):
    nan = float("nan")
    e = table_engine({"a": label_logits(("a", 1.0), ("e", nan), ("o", nan)), "l": label_logits(("l", 2.0))})
    res = e.analyser_avec_alternatives(["la", "a"])
    assert res["ortho"] == ["le", "e"]  # NumPy's arg-max: the first NaN
    assert math.isnan(res["confiance"][1])


# --------------------------------------------------- collaborators, errors ---

def test_collaborators_looked_up_at_call_time(engine, monkeypatch):
    words = SENTENCES[0]
    base = engine.analyser_avec_alternatives(words)

    class Shifted(mg.OnnxInferenceEngine):
        def _encode_sentence(self, ipa_words):
            char_ids, starts, ends, chars = super()._encode_sentence(ipa_words)
            self.calls = getattr(self, "calls", 0) + 1
            ids = [[self.char2idx[c if c.startswith("<") else "a"] for c in chars]]
            return np.array(ids, dtype=np.int64), starts, ends, chars

    sub = Shifted.__new__(Shifted)
    for name in ("session", "config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho"):
        setattr(sub, name, getattr(engine, name))
    same = engine.analyser(["a" * len(w) for w in words])
    assert {**sub.analyser(words), "ipa_words": None} == {**same, "ipa_words": None}
    assert sub.analyser_avec_alternatives(words)["ortho"] == sub.analyser(words)["ortho"]
    assert sub.calls == 3

    seen = []

    def spy(labels):
        seen.append(list(labels))
        return reconstruct_ortho(labels)

    monkeypatch.setattr(mg, "reconstruct_ortho", spy)
    assert engine.analyser_avec_alternatives(words) == base
    assert len(seen) >= len(words)


@pytest.mark.parametrize("method, reading, args", [
    ("analyser", ref.analyser, (SENTENCES[2],)),
    ("analyser_avec_alternatives", ref.analyser_avec_alternatives, (SENTENCES[0], 3)),
])
def test_watched_subclass_is_asked_what_the_reading_asks(engine, method, reading, args):
    sub, log = ref.watched(engine)
    (got, asked), (expected, expected_asked) = ref.requests(sub, log, method, reading, *args)
    assert asked == expected_asked and asked[0] == "_encode_sentence"
    assert got == expected


@pytest.mark.parametrize("method, reading, args", [
    ("analyser", ref.analyser, (SENTENCES[2],)),
    ("analyser_avec_alternatives", ref.analyser_avec_alternatives, (SENTENCES[2], 3)),
])
def test_reconstruct_ortho_rebound_during_a_call(engine, monkeypatch, method, reading, args):
    """A replacement that puts the original back when first called: the
    rest of the call uses the original, word by word and candidate by
    candidate, as the reading does."""
    def run(call):
        calls = []

        def once(labels):
            calls.append(list(labels))
            monkeypatch.setattr(mg, "reconstruct_ortho", reconstruct_ortho)
            return "once"

        monkeypatch.setattr(mg, "reconstruct_ortho", once)
        return call(), calls

    (got, calls), expected = run(lambda: getattr(engine, method)(*args)), run(lambda: reading(engine, *args))
    assert (got, calls) == expected and len(calls) == 1
    assert got["ortho"][0] == "once" and "once" not in got["ortho"][1:]


@pytest.mark.parametrize("module, cls, lex", [
    ("talvero_p2g.moteur_graphe", "OnnxInferenceEngine", False),
    ("talvero_p2g.moteur_graphe_lex", "OnnxInferenceEngineV2", True),
])
def test_module_imported_again_is_steered_by_its_own_namespace(tmp_path, module, cls, lex):
    graph = gf.export_table_graph(tmp_path / "t.onnx", gf.table({}, len(gf.LABELS)), lex=lex)
    vocab = gf.write_json(tmp_path / "v.json", gf.make_vocab())
    code = (
        "import importlib, sys\n"
        f"first = importlib.import_module({module!r})\n"
        f"del sys.modules[{module!r}]\n"
        f"new = importlib.import_module({module!r})\n"
        "assert new is not first\n"
        f"engines = [getattr(m, {cls!r})(sys.argv[1], sys.argv[2]) for m in (first, new)]\n"
        "def spellings():\n"
        "    return [[e.analyser(['la'])['ortho'][0], e.analyser_avec_alternatives(['la'])['ortho'][0]]\n"
        "            for e in engines]\n"
        "seen = [spellings()]\n"
        "new.reconstruct_ortho = lambda labels: 'new'\n"
        "seen.append(spellings())\n"
        "first.reconstruct_ortho = lambda labels: 'first'\n"
        "seen.append(spellings())\n"
        "print(seen)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(graph), str(vocab)], capture_output=True, text=True,
                         check=True, cwd=Path(__file__).resolve().parents[1]).stdout
    # [engine of the first module, engine of the new one] after each change.
    assert out.strip() == str([[["", ""], ["", ""]], [["", ""], ["new", "new"]],
                               [["first", "first"], ["new", "new"]]])


def test_outputs_shorter_than_the_sentence_raise(network, files, tmp_path):
    graph = gf.export_selected(network, tmp_path / "short.onnx", ["p2g_logits", "pos_logits[:1]"])
    e = mg.OnnxInferenceEngine(graph, files["vocab"])
    assert len(e.analyser(["a"])["pos"]) == 1
    with pytest.raises(IndexError):
        e.analyser(["a", "b"])


@pytest.mark.parametrize("name, shape", [
    ("p2g_logits", (1, 7)),           # no class axis: each token's arg-max is a scalar
    ("p2g_logits", (1, 7, 2, 16)),    # an extra axis: two ids per token
    ("p2g_logits", (1, 7, 1, 16)),    # an extra axis of one: one id per token, if NumPy converts it
    ("p2g_logits", (1, 3, 16)),       # fewer positions than the tokens read
    ("pos_logits", (1, 6)),
    ("pos_logits", (1, 1, 6)),        # fewer rows than words
    ("pos_logits", (1, 2, 2, 6)),
])
def test_outputs_numpy_refuses_raise_numpys_own_error(engine, monkeypatch, name, shape):
    """Ids are read as int(np.argmax(output[0], axis=-1)[i]) and probabilities
    as float(probs[i, id]): whatever NumPy refuses there fails with NumPy's
    own error, in both analysers."""
    outputs = {"p2g_logits": np.zeros((1, 7, 16), np.float32)}
    outputs[name] = np.zeros(shape, np.float32)
    ids = np.argmax(outputs[name][0], axis=-1)
    probs = gf.word_softmax(outputs[name])
    positions = [1, 2, 4, 5] if name == "p2g_logits" else [0, 1]
    plain = gf.numpy_error(lambda: [int(ids[i]) for i in positions])
    with_probs = plain or gf.numpy_error(lambda: [float(probs[i, ids[i]]) for i in positions])
    monkeypatch.setattr(engine, "session", gf.ScriptedSession(outputs))
    for call, expected in ((engine.analyser, plain),
                           (engine.analyser_avec_alternatives, with_probs if name == "p2g_logits" else plain)):
        if expected is None:
            call(["ab", "le"])
            continue
        with pytest.raises(type(expected)) as info:
            call(["ab", "le"])
        assert str(info.value) == str(expected)


def test_an_inverse_vocabulary_is_asked_for_get_before_each_id(engine, monkeypatch):
    """`idx2pos.get(int(ids[w]), "NOM")`: a mapping that is not a dict has its
    `get` looked up before the id is read from ids of the caller's."""
    log = []

    class Ids:
        def __getitem__(self, w):
            log.append("id")
            return 1

    class Row:
        def argmax(self, axis=None, out=None, **kw):
            return Ids()

    class Output:
        def __getitem__(self, i):
            return Row()

    class Inverse(dict):
        def __getattribute__(self, name):
            log.append(name)
            return dict.__getattribute__(self, name)

    tag = engine.idx2pos.get(1, "NOM")
    outputs = {"p2g_logits": np.zeros((1, 7, 16), np.float32), "pos_logits": Output()}
    monkeypatch.setattr(engine, "session", gf.ScriptedSession(outputs))
    monkeypatch.setattr(engine, "idx2pos", Inverse(engine.idx2pos))
    log.clear()  # some pytest releases' setattr reads the new value's __class__
    assert engine.analyser(["ab", "le"])["pos"] == [tag, tag]
    assert log == ["get", "id", "get", "id"]


def test_words_added_while_encoding_raise_numpys_own_error(engine, monkeypatch):
    """A sentence that grows while it is encoded has words without a span:
    word_starts[0, w] fails for them as NumPy fails it."""
    words = []

    class Growing(dict):
        def get(self, key, default=None):
            words.append("a")
            return dict.get(self, key, default)

    monkeypatch.setattr(engine, "char2idx", Growing(engine.char2idx))
    expected = gf.numpy_error(lambda: np.zeros((1, 2), np.int64)[0, 2])
    for call in (engine.analyser, engine.analyser_avec_alternatives):
        words[:] = ["ab", "le"]
        with pytest.raises(type(expected)) as info:
            call(words)
        assert str(info.value) == str(expected)


# ------------------------------------------------------------- cross-check ---

@pytest.fixture(scope="module")
def default_files(tmp_path_factory):
    return make_random_model(tmp_path_factory.mktemp("default"), seed=3)


def random_sentences(vocab_chars, n, seed):
    rng = np.random.default_rng(seed)
    chars = [c for c in vocab_chars if not c.startswith("<")]
    out = []
    for _ in range(n):
        words = []
        for _ in range(rng.integers(1, 9)):
            words.append("".join(rng.choice(chars, size=rng.integers(1, 8))))
        out.append(words)
    return out


def test_agrees_with_native_engine(default_files):
    from talvero_p2g.moteur_natif import PureInferenceEngine

    native = PureInferenceEngine(default_files["weights"], default_files["vocab"])
    graph = mg.OnnxInferenceEngine(default_files["onnx"], default_files["vocab"])
    sentences = random_sentences(list(graph.char2idx), 300, seed=1)
    words_total = words_equal = 0
    for words in sentences:
        a, b = native.analyser(words), graph.analyser(words)
        outs, enc = gf.run_outputs(graph, words)
        for w in range(len(words)):
            words_total += 1
            same = a["ortho"][w] == b["ortho"][w] and a["pos"][w] == b["pos"][w] and all(
                a["morpho"][f][w] == b["morpho"][f][w] for f in a["morpho"])
            words_equal += same
            if same:
                continue
            # A difference may only come from a near tie between the two best
            # classes that float32 and double decide differently.
            rows = [outs["p2g_logits"][0, p] for p in range(enc[1][0, w], enc[2][0, w] + 1)]
            rows += [outs["pos_logits"][0, w]] + [outs["morpho_" + f + "_logits"][0, w] for f in a["morpho"]]
            margins = [np.diff(np.sort(r.astype(np.float64))[-2:])[0] for r in rows]
            assert min(margins) < 1e-4, (words, w)
    assert words_equal / words_total > 0.99


def test_own_method_found_unbound_is_called_as_found(files):
    # In the instance dict the class's own function is not bound: the call
    # passes no `self`, as it would from Python.
    engine = mg.OnnxInferenceEngine(files["onnx"], files["vocab"])
    engine._encode_sentence = mg.OnnxInferenceEngine._encode_sentence
    with pytest.raises(TypeError) as expected:
        mg.OnnxInferenceEngine._encode_sentence(["ab"])
    with pytest.raises(TypeError) as got:
        engine.analyser(["ab"])
    assert str(got.value) == str(expected.value)
