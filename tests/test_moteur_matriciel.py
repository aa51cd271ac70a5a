"""The array engine: the NumPy LSTM, construction from the model files, the
analysis with word feedback and the spelling alternatives."""
import copy
import json
import logging
import math
import random

import numpy as np
import pytest

from talvero_p2g import moteur_matriciel as mm
from talvero_p2g.moteur_matriciel import BiLSTM, LSTMCell, NumpyInferenceEngine, _sigmoid, _tanh
from talvero_p2g.utils.etiquettes import reconstruct_ortho
from reference_alternatives import word_alternatives

LOGGER = "talvero_p2g.moteur_matriciel"


class ListSub(list):
    pass


# ------------------------------------------------------------- fixtures ---

CHARS = {"<PAD>": 0, "<UNK>": 1, "<BOS>": 2, "<SEP>": 3, "<EOS>": 4, "a": 5, "b": 6, "l": 7, "e": 8, "ʃ": 9,
         "\u0303": 10}
# Class 8 of the P2G head has no label.
LABELS = {"<PAD>": 0, "_CONT": 1, "a": 2, "b": 3, "l": 4, "e": 5, "ch": 6, "": 7}
N_P2G = 9
POS = {"<PAD>": 0, "NOM": 1, "VER": 2, "DET": 3}
MORPHO = {"Number": {"<PAD>": 0, "_": 1, "Sing": 2, "Plur": 3}, "Gender": {"<PAD>": 0, "_": 1, "Masc": 2}}


def tiny_model(seed=0, E=4, Hc=3, Hw=2, char_layers=2, word_layers=1, feedback=True):
    """(vocab document, weights document) of a small network with random weights."""
    rng = np.random.default_rng(seed)
    weights = {}

    def put(name, *shape):
        weights[name] = {"shape": list(shape), "data": rng.standard_normal(shape).ravel().tolist()}

    put("char_embedding.weight", len(CHARS), E)
    for prefix, H, layers, first_in in (("char_lstm", Hc, char_layers, E), ("word_lstm", Hw, word_layers, 2 * Hc)):
        for k in range(layers):
            for suffix in ("", "_reverse"):
                put(f"{prefix}.weight_ih_l{k}{suffix}", 4 * H, first_in if k == 0 else 2 * H)
                put(f"{prefix}.weight_hh_l{k}{suffix}", 4 * H, H)
                put(f"{prefix}.bias_ih_l{k}{suffix}", 4 * H)
                put(f"{prefix}.bias_hh_l{k}{suffix}", 4 * H)
    put("p2g_head.weight", N_P2G, 2 * Hc + (2 * Hw if feedback else 0))
    put("p2g_head.bias", N_P2G)
    put("pos_head.weight", len(POS), 2 * Hw)
    put("pos_head.bias", len(POS))
    for feat, values in MORPHO.items():
        put(f"morpho_heads.{feat}.weight", len(values), 2 * Hw)
        put(f"morpho_heads.{feat}.bias", len(values))
    config = {"n_chars": len(CHARS), "char_embed_dim": E, "char_hidden_dim": Hc, "char_num_layers": char_layers,
              "word_hidden_dim": Hw, "word_num_layers": word_layers, "word_feedback": feedback}
    vocab = {"config": config,
             "vocabs": {"char2idx": dict(CHARS), "p2g_label2idx": dict(LABELS), "pos2idx": dict(POS),
                        "morpho_vocabs": copy.deepcopy(MORPHO)}}
    return vocab, weights


def write_files(folder, vocab, weights):
    """Writes the two files; returns (weights_path, vocab_path) as str."""
    vp, wp = folder / "vocab.json", folder / "weights.json"
    vp.write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    wp.write_text(json.dumps(weights), encoding="utf-8")
    return str(wp), str(vp)


def build(tmp_path, vocab=None, weights=None):
    if vocab is None:
        vocab, weights = tiny_model()
    return NumpyInferenceEngine(*write_files(tmp_path, vocab, weights))


@pytest.fixture
def tiny(tmp_path):
    return build(tmp_path)


def capture_linear(engine):
    """Records every head's (x, result) by replacing `_linear` on the instance."""
    calls = []

    def recorder(x, weight, bias):
        out = NumpyInferenceEngine._linear(engine, x, weight, bias)
        calls.append((weight, x, out))
        return out

    engine._linear = recorder
    return calls


def craft_p2g(engine, rows):
    """Makes the P2G head return `rows` (one row of logits per token)."""
    def crafted(x, weight, bias):
        out = NumpyInferenceEngine._linear(engine, x, weight, bias)
        if weight is engine.p2g_weight:
            assert out.shape == np.shape(rows)
            return np.array(rows, dtype=np.float64)
        return out

    engine._linear = crafted


def softmax(logits):
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


# ---------------------------------------------------------------- LSTM ---

def literal_bilstm(cells, x):
    """The recurrence written out with NumPy, one step at a time."""
    def sig(v):
        return 1.0 / (1.0 + np.exp(-np.clip(v, -500, 500)))

    cur = x
    for fwd, bwd in cells:
        n, H = cur.shape[0], fwd[1].shape[1]
        outs = []
        for (wi, wh, bi, bh), steps in ((fwd, range(n)), (bwd, range(n - 1, -1, -1))):
            out, h, c = np.zeros((n, H)), np.zeros(H), np.zeros(H)
            for t in steps:
                g = ((wi @ cur[t] + bi) + wh @ h) + bh
                c = sig(g[H:2 * H]) * c + sig(g[:H]) * np.tanh(g[2 * H:3 * H])
                h = sig(g[3 * H:]) * np.tanh(c)
                out[t] = h
            outs.append(out)
        cur = np.concatenate(outs, axis=-1)
    return cur


def random_cells(rng, I, H, layers):
    def cell(width):
        return tuple(rng.standard_normal(s).astype(np.float32) for s in ((4 * H, width), (4 * H, H), (4 * H,), (4 * H,)))
    return [(cell(I if k == 0 else 2 * H), cell(I if k == 0 else 2 * H)) for k in range(layers)]


def bilstm_of(cells):
    return BiLSTM([LSTMCell(*f) for f, _ in cells], [LSTMCell(*b) for _, b in cells])


def test_sigmoid_and_tanh():
    s = _sigmoid(np.array([600.0, 500.0, -500.0, -600.0, 0.0]))
    assert s.dtype == np.float64
    assert s[0] == s[1] == 1.0 and s[4] == 0.5
    assert s[2] == s[3] and 0.0 < s[3] < 1e-217 and s[3] == pytest.approx(7.12e-218, rel=1e-2)
    with np.errstate(over="ignore"):   # float32 exp(100) overflows to inf: 1 / inf is 0.0
        s32 = _sigmoid(np.array([-100.0, 0.0, 100.0], dtype=np.float32))
    assert s32.dtype == np.float32 and list(s32) == [0.0, 0.5, 1.0]
    assert _tanh(np.array([1.0], dtype=np.float32)).dtype == np.float32
    assert list(_tanh(np.array([-1000.0, 1000.0]))) == [-1.0, 1.0]


@pytest.mark.parametrize("n", [0, 1, 7])
@pytest.mark.parametrize("layers", [1, 2])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bilstm_equals_the_literal_recurrence(n, layers, dtype):
    rng = np.random.default_rng(n + 10 * layers)
    cells = random_cells(rng, 5, 3, layers)
    x = rng.standard_normal((n, 5)).astype(dtype)
    out = bilstm_of(cells).forward(x)
    assert out.dtype == np.float64 and out.shape == (n, 6)
    assert np.array_equal(out, literal_bilstm(cells, x))


def test_bilstm_float32_and_float64_rows_agree():
    rng = np.random.default_rng(3)
    lstm = bilstm_of(random_cells(rng, 4, 3, 2))
    x = rng.standard_normal((5, 4)).astype(np.float32)
    np.testing.assert_allclose(lstm.forward(x), lstm.forward(x.astype(np.float64)), rtol=1e-5, atol=1e-6)


def test_one_layer_directions_see_their_side_only():
    rng = np.random.default_rng(4)
    lstm = bilstm_of(random_cells(rng, 4, 3, 1))
    x = rng.standard_normal((6, 4))
    y = x.copy()
    y[3] += 1.0
    changed = np.abs(lstm.forward(x) - lstm.forward(y)) > 0
    assert not changed[:3, :3].any() and changed[3:, :3].all()   # forward half: rows from 3 on
    assert not changed[4:, 3:].any() and changed[:4, 3:].all()   # backward half: rows up to 3


def test_cells_and_bilstm_keep_the_objects_given():
    w_ih, w_hh, b_ih, b_hh = (np.zeros((8, 3)), np.zeros((8, 2)), np.zeros(8), np.zeros(8))
    cell = LSTMCell(w_ih, w_hh, bias_hh=b_hh, bias_ih=b_ih)
    assert list(vars(cell)) == ["weight_ih", "weight_hh", "bias_ih", "bias_hh", "hidden_size"]
    assert cell.weight_ih is w_ih and cell.weight_hh is w_hh and cell.bias_ih is b_ih and cell.bias_hh is b_hh
    assert cell.hidden_size == 2 and type(cell.hidden_size) is int
    h, c = cell.forward(np.zeros(3), np.zeros(2), np.zeros(2))
    assert np.array_equal(h, np.zeros(2)) and np.array_equal(c, np.zeros(2))
    fwd, bwd = [cell], [cell, "never used"]
    lstm = BiLSTM(fwd, bwd)
    assert list(vars(lstm)) == ["cells_fwd", "cells_bwd", "num_layers", "hidden_size"]
    assert lstm.cells_fwd is fwd and lstm.cells_bwd is bwd and lstm.num_layers == 1 and lstm.hidden_size == 2
    assert lstm.forward(np.ones((2, 3))).shape == (2, 4)
    with pytest.raises(ValueError):  # a second layer reads rows of width 2H = 4, not 3
        BiLSTM([cell, cell], [cell, cell]).forward(np.zeros((2, 3)))
    assert LSTMCell.__doc__ == "A single LSTM cell implemented in NumPy."
    assert BiLSTM.__doc__ == "Bidirectional LSTM using NumPy."


def test_lstm_construction_errors():
    with pytest.raises(IndexError):
        LSTMCell(np.zeros((4, 1)), np.zeros(4), np.zeros(4), np.zeros(4))
    cell = LSTMCell(np.zeros((4, 1)), np.zeros((4, 1)), np.zeros(4), np.zeros(4))
    for args, name in [((tuple([cell]), [cell]), "cells_fwd"), ((ListSub([cell]), [cell]), "cells_fwd"),
                       (([cell], None), "cells_bwd"), ((None, None), "cells_fwd")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            BiLSTM(*args)
    with pytest.raises(IndexError):
        BiLSTM([], [cell])
    short = BiLSTM([cell], [])  # builds; fails when the layer needs its backward cell
    with pytest.raises(IndexError):
        short.forward(np.zeros((2, 1)))


def test_cell_forward_is_looked_up_at_each_step():
    rng = np.random.default_rng(5)
    cells = random_cells(rng, 3, 2, 2)
    steps = []

    class Counting(LSTMCell):
        def forward(self, x, h, c):
            steps.append(x.shape)
            return list(super().forward(x, h, c))  # any pair unpacks

    lstm = BiLSTM([Counting(*f) for f, _ in cells], [LSTMCell(*b) for _, b in cells])
    x = rng.standard_normal((4, 3)).astype(np.float32)
    assert np.array_equal(lstm.forward(x), literal_bilstm(cells, x))
    assert steps == [(3,)] * 4 + [(4,)] * 4
    lstm.cells_bwd[0].forward = lambda x, h, c: (h, c, c)
    with pytest.raises(ValueError, match="too many values to unpack"):
        lstm.forward(x)


@pytest.mark.parametrize("name", ["_sigmoid", "_tanh"])
def test_activations_are_the_module_globals_at_each_step(monkeypatch, name):
    """A replaced activation is called at each step; one that writes into a
    cell's recurrent weights mid-pass is followed by steps that use the new
    values, as in the Python reading."""
    import oracle_matriciel as oracle

    def run(module, write):
        cells = random_cells(np.random.default_rng(6), 3, 2, 1)
        lstm = module.BiLSTM([module.LSTMCell(*f) for f, _ in cells], [module.LSTMCell(*b) for _, b in cells])
        own, calls = getattr(module, name), []

        def activation(x):
            calls.append(x.shape)
            if write and len(calls) == 4:
                lstm.cells_fwd[0].weight_hh[:] += 0.5
            return own(x)
        monkeypatch.setattr(module, name, activation)
        out = lstm.forward(np.linspace(-1.0, 1.0, 15).reshape(5, 3))
        monkeypatch.undo()
        return out, len(calls)

    (ours, n), (reading, m) = run(mm, True), run(oracle, True)
    assert n == m == 5 * 2 * (3 if name == "_sigmoid" else 2)
    assert np.array_equal(ours, reading) and not np.array_equal(ours, run(mm, False)[0])


class StepLog:
    """What one cell step makes of the caller's objects, entry by entry. With
    `activations`, the module's `_sigmoid` and `_tanh` are recorders, bound
    anew after every entry and logged as "name@n" when called, n being the
    number of entries when the call's global was looked up."""

    def __init__(self, module, monkeypatch, activations):
        self.entries, self.module, self.monkeypatch = [], module, monkeypatch
        self.activations, self.sigmoid_names = activations, iter("ifo")
        if activations:
            self.bind()

    def add(self, text):
        self.entries.append(text)
        if self.activations:
            self.bind()

    def bind(self):
        found_at = len(self.entries)

        def sigmoid(x):
            self.add(f"sigmoid@{found_at}")
            return StepValue(next(self.sigmoid_names), self)

        def tanh(x):
            self.add(f"tanh@{found_at}")
            return StepValue(f"tanh({x.name})" if isinstance(x, StepValue) else "g", self)
        self.monkeypatch.setattr(self.module, "_sigmoid", sigmoid)
        self.monkeypatch.setattr(self.module, "_tanh", tanh)


class StepValue:
    """An activation's result: logs the products and sums made of it."""
    __array_ufunc__ = None

    def __init__(self, name, log):
        self.name, self.log = name, log

    def _op(self, sign, other):
        text = f"{self.name}{sign}{other.name if isinstance(other, StepValue) else 'c'}"
        self.log.add(text)
        return StepValue(text, self.log)

    def __mul__(self, other):
        return self._op("*", other)

    def __add__(self, other):
        return self._op("+", other)


class StepHidden(int):
    """A hidden size that logs the products made of it."""

    def __rmul__(self, k):
        self.log.add(f"{k}*H")
        return k * int(self)


class StepGates:
    """The gate vector, made by adding this recurrent bias: logs its slices."""
    __array_ufunc__ = None

    def __init__(self, values, log):
        self.values, self.log = values, log

    def __radd__(self, a):
        return StepGates(a + self.values, self.log)

    def __getitem__(self, key):
        def bound(b):
            return "" if b is None else str(b)
        self.log.add(f"gates[{bound(key.start)}:{bound(key.stop)}]")
        return self.values[key]


_ALL_OF_THE_STEP = ["gates[0:2]", "sigmoid@0", "2*H", "gates[2:4]", "sigmoid@2", "2*H", "3*H", "gates[4:6]",
                    "tanh@5", "3*H", "gates[6:]", "sigmoid@9", "f*c", "i*g", "f*c+i*g", "tanh@15",
                    "o*tanh(f*c+i*g)"]


@pytest.mark.parametrize("callers, expected", [
    ({"hidden"}, ["2*H", "2*H", "3*H", "3*H"]),
    ({"gates"}, ["gates[0:2]", "gates[2:4]", "gates[4:6]", "gates[6:]"]),
    ({"activations"}, ["sigmoid@0", "sigmoid@1", "tanh@2", "sigmoid@3", "f*c", "i*g", "f*c+i*g", "tanh@7",
                       "o*tanh(f*c+i*g)"]),
    ({"hidden", "gates", "activations"}, _ALL_OF_THE_STEP),
], ids=["hidden size", "gates", "activations", "all"])
@pytest.mark.parametrize("module", ["compiled", "reading"])
def test_a_cell_step_runs_in_the_order_of_its_reading(monkeypatch, callers, expected, module):
    """The caller's hidden size, recurrent bias and activations see the step's
    operations in the reading's order: each global looked up before its
    argument is made, each bound made where its slice is cut, f*c before
    i*g."""
    import oracle_matriciel as oracle
    module = mm if module == "compiled" else oracle
    rng = np.random.default_rng(9)
    tensors = [rng.standard_normal(s) for s in ((8, 3), (8, 2), (8,), (8,))]
    args = (rng.standard_normal(3), rng.standard_normal(2), rng.standard_normal(2))
    plain = LSTMCell(*tensors).forward(*args)
    log = StepLog(module, monkeypatch, "activations" in callers)
    cell = module.LSTMCell(*tensors)
    if "hidden" in callers:
        cell.hidden_size = StepHidden(2)
        cell.hidden_size.log = log
    if "gates" in callers:
        cell.bias_hh = StepGates(tensors[3], log)
    h, c = module.LSTMCell.forward(cell, *args)
    assert log.entries == expected
    if "activations" in callers:
        assert (h.name, c.name) == ("o*tanh(f*c+i*g)", "f*c+i*g")
    else:
        assert np.array_equal(h, plain[0]) and np.array_equal(c, plain[1])


# --------------------------------------------------------- construction ---

def test_engine_attributes_and_shared_arrays(tiny):
    assert list(vars(tiny)) == ["config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho", "weights",
                                "char_embedding", "char_bilstm", "p2g_weight", "p2g_bias", "word_bilstm",
                                "pos_weight", "pos_bias", "morpho_weights", "morpho_biases"]
    assert tiny.char2idx == CHARS and tiny.config["char_hidden_dim"] == 3
    assert tiny.idx2p2g == {v: k for k, v in LABELS.items()} and list(tiny.idx2morpho) == list(MORPHO)
    w = tiny.weights
    assert all(a.dtype == np.float32 for a in w.values())
    assert w["char_lstm.weight_ih_l1"].shape == (12, 6)
    assert tiny.char_embedding is w["char_embedding.weight"] and tiny._get("p2g_head.bias") is tiny.p2g_bias
    assert tiny.pos_weight is w["pos_head.weight"] and tiny.morpho_biases["Gender"] is w["morpho_heads.Gender.bias"]
    assert list(tiny.morpho_weights) == ["Number", "Gender"]
    assert tiny.char_bilstm.num_layers == 2 and tiny.word_bilstm.num_layers == 1
    back = tiny.char_bilstm.cells_bwd[1]
    assert back.weight_hh is w["char_lstm.weight_hh_l1_reverse"] and back.bias_ih is w["char_lstm.bias_ih_l1_reverse"]
    assert tiny.word_bilstm.cells_fwd[0].weight_ih is w["word_lstm.weight_ih_l0"]
    assert NumpyInferenceEngine.__doc__ == "Inférence NumPy pour le modèle unifié P2G."
    assert [n for n in vars(mm) if not n.startswith("__")] == [
        "json", "logging", "Path", "Any", "np", "reconstruct_ortho", "logger", "_sigmoid", "_tanh", "LSTMCell",
        "BiLSTM", "NumpyInferenceEngine"]
    assert mm.logger.name == LOGGER and mm.reconstruct_ortho is reconstruct_ortho


@pytest.mark.parametrize("ids, expected", [
    ({"a": 2, "b": 2, "c": 1}, {2: "b", 1: "c"}),  # a repeated id keeps the later label, first position
    ({"a": 3.0, "b": "4", "c": True}, {3: "a", 4: "b", 1: "c"}),
])
def test_inverted_vocabularies(tmp_path, ids, expected):
    vocab, weights = tiny_model()
    vocab["vocabs"]["p2g_label2idx"] = ids
    vocab["vocabs"]["morpho_vocabs"]["Number"] = ids
    engine = build(tmp_path, vocab, weights)
    for inverse in (engine.idx2p2g, engine.idx2morpho["Number"]):
        assert inverse == expected and list(inverse) == list(expected)
        assert all(type(k) is int for k in inverse)


def test_extra_tensors_and_layer_counts(tmp_path):
    vocab, weights = tiny_model(word_layers=2)
    del vocab["config"]["word_num_layers"]         # one word layer, its layer-1 tensors kept aside
    vocab["config"]["char_num_layers"] = 2.9       # truncated to 2
    vocab["config"]["word_feedback"] = False       # never read: sizes come from the tensors
    del vocab["config"]["word_hidden_dim"]
    weights["unused.head"] = {"shape": [2, 2], "data": [[1, 2], [3, 4]]}  # nested data, row-major
    engine = build(tmp_path, vocab, weights)
    assert engine.word_bilstm.num_layers == 1 and engine.char_bilstm.num_layers == 2
    assert "word_lstm.weight_ih_l1" in engine.weights
    assert engine.weights["unused.head"].tolist() == [[1, 2], [3, 4]]
    assert len(engine.analyser(["ab", "la"])["ortho"]) == 2


def test_empty_morphology(tmp_path):
    vocab, weights = tiny_model()
    vocab["vocabs"]["morpho_vocabs"] = {}
    weights = {k: v for k, v in weights.items() if not k.startswith("morpho_heads")}
    engine = build(tmp_path, vocab, weights)
    assert engine.idx2morpho == {} and engine.morpho_weights == {} and engine.morpho_biases == {}
    assert engine.analyser(["ab"])["morpho"] == {}


def _set(path, value):
    def change(vocab, weights):
        doc = {"vocab": vocab, "weights": weights}
        *keys, last = path
        target = doc
        for key in keys:
            target = target[key]
        if value is KeyError:
            del target[last]
        else:
            target[last] = value
    return change


@pytest.mark.parametrize("change, error, text", [
    (_set(["vocab", "config"], KeyError), KeyError, "config"),
    (_set(["vocab", "vocabs", "pos2idx"], KeyError), KeyError, "pos2idx"),
    (_set(["vocab", "vocabs", "morpho_vocabs"], None), AttributeError, "items"),
    (_set(["vocab", "vocabs", "pos2idx"], {"X": "x"}), ValueError, "invalid literal"),
    (_set(["vocab", "vocabs", "pos2idx"], {"X": None}), TypeError, "NoneType"),
    (_set(["vocab", "vocabs"], []), TypeError, "list indices"),
    (_set(["weights", "pos_head.bias"], KeyError), KeyError, "pos_head.bias"),
    (_set(["weights", "word_lstm.bias_hh_l0_reverse"], KeyError), KeyError, "word_lstm.bias_hh_l0_reverse"),
    (_set(["weights", "morpho_heads.Gender.weight"], KeyError), KeyError, "morpho_heads.Gender.weight"),
    (_set(["weights", "pos_head.bias", "data"], KeyError), KeyError, "data"),
    (_set(["weights", "pos_head.bias", "shape"], KeyError), KeyError, "shape"),
    (_set(["weights", "pos_head.bias"], [1.0]), TypeError, "list indices"),
    (_set(["weights", "unused"], {"shape": [3], "data": [1.0, 2.0]}), ValueError, "reshape"),
    (_set(["weights", "unused"], {"shape": [2], "data": [[1.0], [1.0, 2.0]]}), ValueError, None),
    (_set(["weights", "unused"], {"shape": [1], "data": ["x"]}), ValueError, None),
    (_set(["weights", "char_lstm.weight_hh_l1", "shape"], [36]), IndexError, "tuple index"),
    (_set(["vocab", "config", "char_num_layers"], KeyError), KeyError, "char_num_layers"),
    (_set(["vocab", "config", "char_num_layers"], "2"), TypeError, "Argument 'num_layers'"),
    (_set(["vocab", "config", "word_num_layers"], None), TypeError, "Argument 'num_layers'"),
    (_set(["vocab", "config", "char_num_layers"], 0), IndexError, "list index"),
    (_set(["vocab", "config", "word_num_layers"], -3), IndexError, "list index"),
    (_set(["vocab", "config", "char_num_layers"], 3), KeyError, "char_lstm.weight_ih_l2"),
])
def test_construction_errors(tmp_path, change, error, text):
    vocab, weights = tiny_model()
    change(vocab, weights)
    with pytest.raises(error, match=text):
        build(tmp_path, vocab, weights)


def test_file_errors_and_the_info_record(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    vocab, weights = tiny_model()
    wp, vp = write_files(tmp_path, vocab, weights)
    missing = str(tmp_path / "absent.json")
    with pytest.raises(FileNotFoundError):
        NumpyInferenceEngine(missing, vp)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.INFO, f"Loading P2G NumPy model from {missing}")]
    # The vocabulary is read first: its fault wins over a missing weights file.
    bad = tmp_path / "bad.json"
    bad.write_text("{", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        NumpyInferenceEngine(missing, str(bad))
    bom_vocab, bom_weights = tmp_path / "bom_vocab.json", tmp_path / "bom_weights.json"
    bom_vocab.write_text("\ufeff" + json.dumps(vocab), encoding="utf-8")
    bom_weights.write_text("\ufeff" + json.dumps(weights), encoding="utf-8")
    for args in ((wp, str(bom_vocab)), (str(bom_weights), vp)):
        with pytest.raises(json.JSONDecodeError):
            NumpyInferenceEngine(*args)
    with pytest.raises(TypeError):
        NumpyInferenceEngine(None, vp)


def test_get(tiny):
    assert tiny._get(name="char_embedding.weight") is tiny.weights["char_embedding.weight"]
    with pytest.raises(KeyError, match="nope"):
        tiny._get("nope")
    for bad in (None, b"pos_head.bias"):
        with pytest.raises(TypeError, match="Argument 'name'"):
            tiny._get(bad)


def test_build_lstm_takes_any_number(tiny):
    assert tiny._build_lstm("char_lstm", True).num_layers == 1
    assert tiny._build_lstm("char_lstm", 2.5).num_layers == 2
    with pytest.raises(TypeError, match="Argument 'prefix'"):
        tiny._build_lstm(None, 1)
    with pytest.raises(ValueError):
        tiny._build_lstm("char_lstm", float("nan"))


def test_morphology_tensor_names_are_built_with_plus(tiny):
    """"morpho_heads." + feature + ".weight": a feature that is not a str
    fails as that expression fails, not as a missing tensor."""
    tiny.idx2morpho = {1: {0: "Sing"}}
    with pytest.raises(TypeError, match="can only concatenate str"):
        tiny._build_model()


def test_own_get_refuses_a_name_that_is_no_exact_str_when_run_directly(tiny):
    """`self._get(name)` run directly while `_get` is the library's own checks
    `name` as a call of it does: a morphology tensor name that a feature's
    own `+` makes a str subclass is refused, not looked up."""

    class Name(str):
        def __add__(self, other):
            return Name(str(self) + other)

    class Feature(str):
        def __radd__(self, other):
            return Name(other + str(self))

    tiny.idx2morpho = {Feature("Number"): {}}
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        tiny._build_model()


def test_get_is_found_before_a_morphology_name_is_made(tiny):
    """In `self._get("morpho_heads." + feature + ".weight")` the method is
    looked up first: a feature whose `+` replaces it changes the next
    lookup only."""
    asked = []

    class Feature(str):
        def __radd__(self, other):
            tiny._get = lambda name: asked.append(name) or NumpyInferenceEngine._get(tiny, name)
            return other + str(self)

    tiny.idx2morpho = {Feature("Number"): {}}
    tiny._build_model()
    assert asked == ["morpho_heads.Number.bias"]


# ------------------------------------------------------------- analysis ---

def test_empty_sentence(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    engine = build(tmp_path, *tiny_model(feedback=False))   # a head without word feedback is never reached
    words = []
    result = engine.analyser(words)
    assert result == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
    assert result["ipa_words"] is not words
    assert caplog.records[-1].getMessage() == "analyser() called with 0 IPA words"
    caplog.clear()
    alt = engine.analyser_avec_alternatives(words, k=2 ** 80)
    assert alt == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": []}
    assert alt["ipa_words"] is not words and list(alt) == ["ipa_words", "ortho", "pos", "morpho", "alternatives",
                                                          "confiance"]
    assert caplog.records == []


def test_model_without_word_feedback_fails_at_the_p2g_head(tmp_path):
    engine = build(tmp_path, *tiny_model(feedback=False))
    calls = capture_linear(engine)
    for call in (engine.analyser, engine.analyser_avec_alternatives):
        calls.clear()
        with pytest.raises(ValueError, match="matmul"):
            call(["ab"])
        # the word level ran first: the POS and morphology heads were computed
        assert [w is engine.pos_weight for w, _, _ in calls] == [True, False, False]


def test_encoding_word_vectors_and_feedback_rows(tiny):
    assert tiny._encode_sentence(["le", "ʃa"]) == ([2, 7, 8, 3, 9, 5, 4], [1, 4], [2, 5])
    seen = {}

    class Recording:
        def __init__(self, name, lstm):
            self.name, self.lstm = name, lstm

        def forward(self, x):
            seen[self.name] = (x, self.lstm.forward(x))
            return seen[self.name][1]

    tiny.char_bilstm = Recording("char", tiny.char_bilstm)
    tiny.word_bilstm = Recording("word", tiny.word_bilstm)
    calls = capture_linear(tiny)
    tiny.analyser(["la", "", "b\u0303"])
    emb, char_out = seen["char"]
    assert emb.dtype == np.float32 and np.array_equal(emb, tiny.char_embedding[[2, 7, 5, 3, 3, 6, 10, 4]])
    word_repr, word_out = seen["word"]
    assert word_repr.dtype == np.float64
    # forward half at the last token, backward half at the first; the empty
    # word (start 4, end 3) joins the two "<SEP>" markers around it
    for w, (s, e) in enumerate([(1, 2), (4, 3), (5, 6)]):
        assert np.array_equal(word_repr[w], np.concatenate([char_out[e, :3], char_out[s, 3:]]))
    p2g_input = calls[-1][1]
    assert calls[-1][0] is tiny.p2g_weight and p2g_input.shape == (8, 10) and p2g_input.dtype == np.float64
    assert np.array_equal(p2g_input[:, :6], char_out)
    expected = np.zeros((8, 4))
    expected[[1, 2]] = word_out[0]
    expected[[5, 6]] = word_out[2]
    assert np.array_equal(p2g_input[:, 6:], expected)


def test_unknown_tokens_are_id_1(tmp_path):
    vocab, weights = tiny_model()
    del vocab["vocabs"]["char2idx"]["<SEP>"]
    engine = build(tmp_path, vocab, weights)
    assert engine._encode_sentence(["aX", "", ("b", "e")]) == ([2, 5, 1, 1, 1, 6, 8, 4], [1, 4, 5], [2, 3, 6])
    with pytest.raises(TypeError, match="Argument 'ipa_words'"):
        engine._encode_sentence(("a",))


@pytest.mark.parametrize("char_id", [99, 2.5, "x"])
def test_ids_without_an_embedding_row(tmp_path, char_id):
    vocab, weights = tiny_model()
    vocab["vocabs"]["char2idx"]["a"] = char_id
    engine = build(tmp_path, vocab, weights)
    with pytest.raises(IndexError):
        engine.analyser(["ab"])
    assert len(engine.analyser(["b"])["ortho"]) == 1   # the engine is left as it was


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_weights_that_are_not_finite(tmp_path):
    vocab, weights = tiny_model()
    weights["p2g_head.bias"]["data"][0] = float("nan")   # the JSON reader takes NaN
    weights["pos_head.weight"]["data"][0] = 1e300        # inf once in float32
    engine = build(tmp_path, vocab, weights)
    assert not np.isfinite(engine.p2g_bias[0]) and not np.isfinite(engine.pos_weight[0, 0])
    result = engine.analyser_avec_alternatives(["ab", "", "la"], k=3)
    assert result["ortho"] == engine.analyser(["ab", "", "la"])["ortho"] == ["", "", ""]   # NaN wins: "<PAD>"
    assert len(result["alternatives"]) == 3 and all(type(c) is float for c in result["confiance"])


def test_fallbacks_for_classes_without_names(tmp_path):
    vocab, weights = tiny_model()
    vocab["vocabs"]["p2g_label2idx"] = {}
    vocab["vocabs"]["pos2idx"] = {}
    vocab["vocabs"]["morpho_vocabs"]["Gender"] = {}
    result = build(tmp_path, vocab, weights).analyser(["ab", "la"])
    assert result["ortho"] == ["", ""] and result["pos"] == ["NOM", "NOM"]
    assert result["morpho"]["Gender"] == ["_", "_"]


def test_ties_choose_the_lowest_class(tmp_path):
    vocab, weights = tiny_model()
    for name in ("p2g_head", "pos_head", "morpho_heads.Number"):
        for part in ("weight", "bias"):
            entry = weights[f"{name}.{part}"]
            entry["data"] = [0.0] * len(entry["data"])
    vocab["vocabs"]["p2g_label2idx"] = {"x": 0, "y": 1}
    vocab["vocabs"]["pos2idx"] = {"ZERO": 0, "ONE": 1}
    vocab["vocabs"]["morpho_vocabs"]["Number"] = {"Z": 0}
    result = build(tmp_path, vocab, weights).analyser(["ab"])
    assert result == {"ipa_words": ["ab"], "ortho": ["xx"], "pos": ["ZERO"],
                      "morpho": {"Number": ["Z"], "Gender": result["morpho"]["Gender"]}}


def test_argument_errors_log_nothing(tiny, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for bad in (("a",), ListSub(["a"]), None):
        with pytest.raises(TypeError, match="Argument 'ipa_words' has incorrect type"):
            tiny.analyser(bad)
    with pytest.raises(TypeError, match="analyser\\(\\) takes"):
        tiny.analyser()
    assert caplog.records == []
    with pytest.raises(TypeError):   # a word that cannot be iterated fails after the DEBUG record
        tiny.analyser(["a", 5])
    assert caplog.records[-1].getMessage() == "analyser() called with 2 IPA words"


def test_result_holds_the_callers_list_and_plain_strings(tiny):
    words = ["ab", "ʃ\u0303e"]
    result = tiny.analyser(ipa_words=words)
    assert result["ipa_words"] is words and list(result) == ["ipa_words", "ortho", "pos", "morpho"]
    values = result["ortho"] + result["pos"] + [v for vs in result["morpho"].values() for v in vs]
    assert all(type(v) is str for v in values)


def test_char_hidden_dim_is_read_at_each_analysis(tmp_path):
    vocab, weights = tiny_model()
    del vocab["config"]["char_hidden_dim"]
    engine = build(tmp_path, vocab, weights)
    assert engine.analyser([])["ortho"] == []
    with pytest.raises(KeyError, match="char_hidden_dim"):
        engine.analyser(["a"])
    engine.config["char_hidden_dim"] = 2   # not the BiLSTM's: NumPy refuses the word vectors
    with pytest.raises(ValueError):
        engine.analyser(["a"])
    engine.config["char_hidden_dim"] = 3
    assert len(engine.analyser(["a"])["ortho"]) == 1


def test_reconstruct_ortho_is_looked_up_when_called(tiny, monkeypatch):
    monkeypatch.setattr(mm, "reconstruct_ortho", lambda labels: "|".join(labels))
    result = tiny.analyser_avec_alternatives(["ab"], k=1)
    assert "|" in result["ortho"][0] and result["alternatives"][0][0][0] == result["ortho"][0]


# ---------------------------------------------------------- cross-check ---

CROSS_SIZES = [
    {"char_embed_dim": 12, "char_hidden_dim": 10, "char_num_layers": 2, "word_hidden_dim": 8, "word_num_layers": 1},
    {"char_embed_dim": 8, "char_hidden_dim": 6, "char_num_layers": 1, "word_hidden_dim": 5, "word_num_layers": 2},
]
# French IPA, a combining tilde, a length mark, and "?" which the model lacks.
SENTENCE_CHARS = list("ieɛaɑɔouyøœəpbtdkɡfvszʃʒmnɲŋlʁjwɥ") + ["\u0303", "ː", "?"]


def random_sentences(seed, count):
    rng = random.Random(seed)
    return [["".join(rng.choice(SENTENCE_CHARS) for _ in range(rng.choice([0] + [rng.randint(1, 9)] * 9)))
             for _ in range(rng.randint(1, 12))] for _ in range(count)]


@pytest.fixture(scope="module", params=range(len(CROSS_SIZES)), ids=["small", "one-char-layer-two-word-layers"])
def twin(request, tmp_path_factory):
    """The same word-feedback network as a torch module and as an array engine."""
    random_model = pytest.importorskip("examples.random_model")
    sizes = CROSS_SIZES[request.param]
    folder = tmp_path_factory.mktemp("twin")
    paths = random_model.make_random_model(folder, seed=7, word_feedback=True, sizes=sizes, onnx=False, spread=6.0)
    model, vocabs = random_model.build_random_model(seed=7, word_feedback=True, sizes=sizes, spread=6.0)
    return model, vocabs, NumpyInferenceEngine(paths["weights"], paths["vocab"])


@pytest.fixture
def torch_one_thread():
    """torch with one thread: its small LSTM calls only lose time to a pool."""
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield torch
    torch.set_num_threads(threads)


def test_cross_check_with_torch(twin, torch_one_thread):
    torch = torch_one_thread
    model, vocabs, engine = twin
    calls = capture_linear(engine)
    idx2p2g = {i: t for t, i in vocabs["p2g_label2idx"].items()}
    idx2pos = {i: t for t, i in vocabs["pos2idx"].items()}
    features = list(vocabs["morpho_vocabs"])
    undecided = 0
    for words in random_sentences(11, 250):
        calls.clear()
        result = engine.analyser(words)
        ids, starts, ends = engine._encode_sentence(words)
        with torch.no_grad():
            out = model(torch.tensor([ids]), None, torch.tensor([starts]), torch.tensor([ends]),
                        torch.tensor([len(words)]))
        expected = [out["pos_logits"]] + [out[f"morpho_{f}_logits"] for f in features] + [out["p2g_logits"]]
        expected = [t[0].numpy().astype(np.float64) for t in expected]
        ours = [o for _, _, o in calls]
        for got, want in zip(ours, expected, strict=True):
            assert got.dtype == np.float64 and got.shape == want.shape
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)

        def clear(row):   # a decision that float32 rounding cannot flip
            top2 = np.sort(row)[-2:]
            return top2[1] - top2[0] > 1e-4

        p2g = expected[-1]
        for w, (s, e) in enumerate(zip(starts, ends)):
            rows = range(s, e + 1)
            if all(clear(p2g[t]) for t in rows):
                want = reconstruct_ortho([idx2p2g[int(p2g[t].argmax())] for t in rows])
                assert result["ortho"][w] == want
            else:
                undecided += 1
            if clear(expected[0][w]):
                assert result["pos"][w] == idx2pos[int(expected[0][w].argmax())]
            for f, logits in zip(features, expected[1:-1]):
                if clear(logits[w]):
                    inverse = {i: v for v, i in vocabs["morpho_vocabs"][f].items()}
                    assert result["morpho"][f][w] == inverse[int(logits[w].argmax())]
    assert undecided < 10


# --------------------------------------------------------- alternatives ---

def reference_alternatives(logits, spans, idx2p2g, k):
    """The alternatives algorithm written out over the P2G logits: per word,
    (alternatives, confidence)."""
    probs = softmax(logits)
    preds = logits.argmax(axis=-1)
    words = []
    for s, e in spans:
        _, pairs, conf = word_alternatives(probs, preds, list(range(s, e + 1)), idx2p2g, k)
        words.append((pairs, conf))
    return words


@pytest.mark.parametrize("k", [5, 2, 1, 0, -1, -3, 200])
def test_alternatives_follow_the_algorithm(twin, k):
    _, _, engine = twin
    calls = capture_linear(engine)
    for words in random_sentences(k + 100, 25):
        calls.clear()
        result = engine.analyser_avec_alternatives(words, k)
        plain = engine.analyser(words)
        assert {key: result[key] for key in ("ipa_words", "ortho", "pos", "morpho")} == plain
        assert result["ipa_words"] is words
        _, starts, ends = engine._encode_sentence(words)
        expected = reference_alternatives(calls[-1][2], list(zip(starts, ends)), engine.idx2p2g, k)
        assert result["alternatives"] == [alts for alts, _ in expected]
        assert result["confiance"] == [conf for _, conf in expected]
        for alts, conf, spelling in zip(result["alternatives"], result["confiance"], result["ortho"]):
            assert type(conf) is float and 0.0 <= conf <= 1.0
            assert all(type(a) is tuple and type(a[0]) is str and type(a[1]) is float for a in alts)
            if alts:
                assert alts[0] == (spelling, conf)


# Token rows of crafted P2G logits for the tiny model (9 classes): class 2 is
# "a", 3 "b", 4 "l", 5 "e", 6 "ch", 7 "", 1 "_CONT", 0 "<PAD>", 8 nameless.
def row(**probs):
    p = np.full(N_P2G, 1e-9)
    for name, value in probs.items():
        p[int(name[1:])] = value
    return list(np.log(p / p.sum()))


FLAT = [0.0] * N_P2G


def crafted(tiny, words, rows, k=5):
    craft_p2g(tiny, rows)
    return tiny.analyser_avec_alternatives(words, k)


def test_the_worked_example(tiny):
    # "ab": token "a" is unsure (0.6 / 0.3 / 0.05 / 0.005), token "b" sure at 0.9
    rows = [FLAT, row(c2=0.6, c4=0.3, c5=0.05, c6=0.005, c7=0.045), row(c3=0.9, c2=0.1), FLAT]
    result = crafted(tiny, ["ab"], rows)
    (alts,) = result["alternatives"]
    assert [s for s, _ in alts] == ["ab", "lb", "eb", "b"]   # "" of class 7 gives "b"; "ch" ends the scan
    assert [round(x, 4) for _, x in alts] == [0.7348, 0.5196, 0.2121, 0.2012]
    assert alts[0][1] == result["confiance"][0] == pytest.approx(math.sqrt(0.6 * 0.9), rel=1e-7)


def exactly_one_percent():
    """Logits whose softmax gives class 5 exactly 0.01 (searched, since exp
    and the division round)."""
    start = np.array([-1e4, -1e4, 0.0, -1.2, -1e4, 0.0, -5.0, -1e4, -1e4])
    start[5] = np.log(0.01 * (1 + np.exp(-1.2) + np.exp(-5.0)) / 0.99)
    for shift in range(400):
        logits = start.copy()
        for _ in range(shift):
            logits[3] = np.nextafter(logits[3], 1.0)
        for _ in range(60):
            p = softmax(logits)[5]
            if p == 0.01:
                return list(logits)
            logits[5] = np.nextafter(logits[5], np.inf if p < 0.01 else -np.inf)
    pytest.skip("no logits give exactly 0.01 here")


def test_thresholds_are_inclusive(tiny):
    exact_08 = [-1e4, -1e4, 0.0, float(np.log(0.25))] + [-1e4] * 5       # "a" at exactly 0.8
    below_08 = [-1e4, -1e4, -1e4, 0.0, float(np.log(0.2501))] + [-1e4] * 4  # "b" just below, then "l"
    assert softmax(np.array(exact_08))[2] == 0.8 and softmax(np.array(below_08))[3] < 0.8
    # "a" first, "b", "e" at exactly 0.01, then "ch" below 0.01
    rows = [FLAT, exact_08, below_08, exactly_one_percent(), FLAT]
    result = crafted(tiny, ["abl"], rows, k=9)
    spellings = [s for s, _ in result["alternatives"][0]]
    assert spellings[0] == "aba"
    assert sorted(spellings[1:]) == ["abb", "abe", "ala"]


@pytest.mark.parametrize("words, rows, expected", [
    # the same spelling from two tokens keeps the higher score
    (["aa"], [FLAT, row(c2=0.6, c7=0.4), row(c2=0.7, c7=0.3), FLAT], [("aa", 0.42), ("a", 0.28)]),
    # ... and from two classes of one token ("" and "_CONT" both add nothing)
    (["ab"], [FLAT, row(c2=0.5, c7=0.3, c1=0.2), row(c3=0.95, c2=0.05), FLAT], [("ab", 0.475), ("b", 0.285)]),
    # "_CONT" replaced by "<PAD>" and "" replaced by "_CONT" give the top-1 spelling again
    (["abl"], [FLAT, row(c2=0.95, c3=0.05), row(c1=0.6, c0=0.4), row(c7=0.6, c1=0.4), FLAT], [("a", 0.342)]),
    # a nameless class decodes as "_CONT"; an empty spelling is dropped
    (["a"], [FLAT, row(c2=0.5, c8=0.3, c7=0.2), FLAT], [("a", 0.5)]),
    (["ab"], [FLAT, row(c2=0.5, c8=0.3, c3=0.2), row(c4=0.95, c5=0.05), FLAT],
     [("al", 0.475), ("l", 0.285), ("bl", 0.19)]),
])
def test_candidate_filters(tiny, words, rows, expected):
    alts = crafted(tiny, words, rows)["alternatives"][0]
    n = len(rows) - 2
    assert [(s, round(x ** n, 3)) for s, x in alts] == expected


def test_equal_scores_keep_the_first_generated(tiny):
    rows = [FLAT, row(c2=0.5, c3=0.25, c4=0.25), FLAT]   # the window orders the tie either way
    assert [s for s, _ in crafted(tiny, ["a"], rows)["alternatives"][0]] in (["a", "b", "l"], ["a", "l", "b"])
    first = [-1e4, -1e4, 0.0] + [-1e4] * 4 + [-1e-6, -1e4]   # "a", then "" just below
    second = [-1e4, -1e4, -1e4, 0.0] + [-1e4] * 3 + [-1e-6, -1e4]   # "b", then ""
    alts = crafted(tiny, ["ab"], [FLAT, first, second, FLAT])["alternatives"][0]
    assert [s for s, _ in alts] == ["ab", "b", "a"] and alts[1][1] == alts[2][1]


def test_empty_word_and_sure_words(tiny):
    rows = [FLAT, row(c2=0.99), FLAT, FLAT]
    result = crafted(tiny, ["a", ""], rows, k=3)
    assert result["ortho"] == ["a", ""]
    assert result["alternatives"][1] == [("", 1.0)] and result["confiance"][1] == 1.0
    assert result["alternatives"][0] == [("a", result["confiance"][0])]


@pytest.mark.parametrize("layout", [np.asfortranarray, lambda a: np.asfortranarray(a, dtype=np.float32),
                                    lambda a: a.astype(">f8")])
def test_p2g_scores_in_any_memory_layout(tiny, layout):
    words = ["lab", "ʃe"]
    plain = tiny.analyser_avec_alternatives(words, 9)

    def relaid(x, weight, bias):
        out = NumpyInferenceEngine._linear(tiny, x, weight, bias)
        return layout(out) if weight is tiny.p2g_weight else out

    tiny._linear = relaid
    result = tiny.analyser_avec_alternatives(words, 9)
    assert result["ortho"] == plain["ortho"]
    for got, want in zip(result["alternatives"], plain["alternatives"]):
        assert [s for s, _ in got] == [s for s, _ in want]
        assert [x for _, x in got] == pytest.approx([x for _, x in want], rel=1e-5)


@pytest.mark.parametrize("k, same_as", [(2.9, 2), (True, 1), (False, 0), (np.int64(3), 3), (-0.5, 0)])
def test_k_is_converted_like_int(tiny, k, same_as):
    words = ["lab", "ʃe"]
    assert tiny.analyser_avec_alternatives(words, k) == tiny.analyser_avec_alternatives(words, k=same_as)


def test_k_cuts_and_windows(tiny):
    rows = [FLAT, row(c2=0.4, c3=0.3, c4=0.2, c5=0.1), FLAT]
    full = crafted(tiny, ["a"], rows, k=100)
    assert [s for s, _ in full["alternatives"][0]] == ["a", "b", "l", "e"]
    for k, expected in [(1, ["a"]), (0, []), (-1, ["a", "b", "l"]), (-4, []), (3, ["a", "b", "l"]),
                        (N_P2G, ["a", "b", "l", "e"]), (-5, [])]:
        result = crafted(tiny, ["a"], rows, k=k)
        assert [s for s, _ in result["alternatives"][0]] == expected, k
        assert result["confiance"] == full["confiance"]


@pytest.mark.parametrize("k, error", [("3", TypeError), (None, TypeError), (float("nan"), ValueError),
                                      (float("inf"), OverflowError)])
def test_k_is_examined_first(tiny, k, error):
    with pytest.raises(error) as info:
        tiny.analyser_avec_alternatives(("not", "a list"), k)
    if error is TypeError:
        assert "Argument 'k'" in str(info.value)


@pytest.mark.parametrize("k", [2 ** 63, -(2 ** 63) - 1, 10 ** 30])
def test_k_beyond_64_bits_fails_at_the_cut(tiny, k):
    assert tiny.analyser_avec_alternatives([], k)["alternatives"] == []
    with pytest.raises(OverflowError):
        tiny.analyser_avec_alternatives(["a", "b"], k)
    assert len(tiny.analyser_avec_alternatives(["a"], 2 ** 63 - 1)["alternatives"]) == 1


def test_alternatives_argument_errors(tiny, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for bad in (("a",), ListSub(["a"]), None):
        with pytest.raises(TypeError, match="Argument 'ipa_words' has incorrect type"):
            tiny.analyser_avec_alternatives(bad)
    with pytest.raises(TypeError, match="unexpected keyword argument 'top_k'"):
        tiny.analyser_avec_alternatives(["a"], top_k=2)
    tiny.analyser_avec_alternatives(["a"])
    assert caplog.records == []


# ------------------------------------------- caller code run mid-call ---

@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
def test_words_added_while_encoding_raise_index_error(tiny, method):
    """A `char2idx.get` that lengthens `ipa_words` leaves the new words
    without a span: the call fails as `word_starts[w]` would."""
    words = ["ab", "le"]

    class Growing(dict):
        def get(self, key, default=None):
            words.append("a")
            return dict.get(self, key, default)
    tiny.char2idx = Growing(tiny.char2idx)
    with pytest.raises(IndexError):
        getattr(tiny, method)(words)


@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
def test_words_removed_by_the_encoder(tiny, method):
    """The word count is the sentence's length once encoded: an
    `_encode_sentence` that empties `ipa_words` leaves no word to analyse,
    and one that returns fewer spans than words fails with IndexError
    instead of reading past the spans."""
    words = ["ab", "le"]

    def emptying(ipa_words):
        result = NumpyInferenceEngine._encode_sentence(tiny, ipa_words)
        ipa_words.clear()
        return result
    tiny._encode_sentence = emptying
    result = getattr(tiny, method)(words)
    assert result["ipa_words"] is words
    assert all(v == [] for key, v in result.items() if key not in ("ipa_words", "morpho"))
    assert all(v == [] for v in result["morpho"].values())

    tiny._encode_sentence = lambda ipa_words: NumpyInferenceEngine._encode_sentence(tiny, ipa_words[:1])
    with pytest.raises(IndexError):
        getattr(tiny, method)(["ab", "le"])


def test_an_inverse_vocabulary_is_asked_for_get_before_each_id(tiny):
    """`idx2pos.get(int(pos_preds[w]), "NOM")`: a mapping that is not a dict
    has its `get` looked up before the id is read from ids of the caller's."""
    log = []

    class Ids:
        def __getitem__(self, w):
            log.append("id")
            return 1

    class Scores:
        def argmax(self, axis):
            return Ids()

    class Inverse(dict):
        def __getattribute__(self, name):
            log.append(name)
            return dict.__getattribute__(self, name)

    own = tiny._linear
    tiny._linear = lambda x, weight, bias: Scores() if weight is tiny.pos_weight else own(x, weight, bias)
    tiny.idx2pos = Inverse(tiny.idx2pos)
    assert tiny.analyser(["la", "b"])["pos"] == ["NOM", "NOM"]
    assert log == ["get", "id", "get", "id"]


@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
def test_collaborators_replaced_mid_call_steer_the_later_stages(tiny, monkeypatch, method):
    """A character BiLSTM whose `forward` replaces the engine's `_linear` and
    the module's `reconstruct_ortho`: every head and every spelling after it,
    candidates included, goes through the replacements."""
    heads = []

    class Switching:
        def __init__(self, lstm):
            self.lstm = lstm

        def forward(self, x):
            tiny._linear = lambda x, w, b: heads.append(w.shape) or NumpyInferenceEngine._linear(tiny, x, w, b)
            monkeypatch.setattr(mm, "reconstruct_ortho", lambda labels: "|".join(labels))
            return self.lstm.forward(x)

    tiny.char_bilstm = Switching(tiny.char_bilstm)
    result = getattr(tiny, method)(["ab", "la"])
    assert [rows for rows, _ in heads] == [len(POS), *(len(v) for v in MORPHO.values()), N_P2G]
    spellings = result["ortho"] + [s for alts in result.get("alternatives", []) for s, _ in alts]
    assert all(s.count("|") == 1 for s in spellings)


def numpy_error(read):
    """The exception NumPy itself raises for `read()`, or None."""
    try:
        read()
    except Exception as error:
        return error
    return None


def test_logits_with_an_empty_inner_axis(tiny):
    """Arg-max rows with no values at all (logits of shape (T, 0, C)) fail
    with the error NumPy gives int() of such a row, instead of reading past
    the array."""
    tiny._linear = lambda x, weight, bias: np.zeros((len(x), 0, 3))
    expected = numpy_error(lambda: int(np.zeros((2, 0, 3)).argmax(axis=-1)[0]))
    for call in (tiny.analyser, tiny.analyser_avec_alternatives):
        with pytest.raises(type(expected)) as info:
            call(["ab", "le"])
        assert str(info.value) == str(expected)



@pytest.mark.parametrize("p2g_only, relaid", [
    (True, lambda o: np.stack([o, o], 1)),    # two ids per token
    (False, lambda o: np.stack([o, o], 1)),   # two ids per word as well
    (True, lambda o: o[:, None]),             # a middle axis of one: one id per row, if NumPy converts it
])
def test_scores_with_an_extra_axis(tiny, p2g_only, relaid):
    """Rows of ids are converted by NumPy's own int(): rows that hold several
    ids give its type error, not the ids of other rows, and a row of one id
    gives what int() of it gives under the NumPy installed; where int()
    converts it, the alternatives' probabilities are then read at that id,
    as `float(probs[t, id])`, which NumPy again decides."""
    plain = tiny.analyser(["ab", "le"])
    ids_error = numpy_error(lambda: int(relaid(np.zeros((7, N_P2G))).argmax(axis=-1)[1]))
    p2g_scores = []

    def linear(x, weight, bias):
        out = NumpyInferenceEngine._linear(tiny, x, weight, bias)
        if weight is tiny.p2g_weight:
            p2g_scores.append(relaid(out))
            return p2g_scores[-1]
        return out if p2g_only else relaid(out)

    def top1_probabilities(scores):
        ids = scores.argmax(axis=-1)
        exp_l = np.exp(scores - scores.max(axis=-1, keepdims=True))
        probs = exp_l / exp_l.sum(axis=-1, keepdims=True)
        return [float(probs[t, int(ids[t])]) for t in (1, 2, 4, 5)]   # the tokens of "ab" and "le"

    tiny._linear = linear
    for method in ("analyser", "analyser_avec_alternatives"):
        expected = ids_error
        if expected is None and method == "analyser_avec_alternatives":
            expected = numpy_error(lambda: top1_probabilities(p2g_scores[-1]))
        if expected:
            with pytest.raises(type(expected)) as info:
                getattr(tiny, method)(["ab", "le"])
            assert str(info.value) == str(expected)
        else:
            assert getattr(tiny, method)(["ab", "le"])["ortho"] == plain["ortho"]


@pytest.mark.parametrize("relaid", [lambda o: o[:1], lambda o: o[0]], ids=["fewer rows", "one-dimensional"])
@pytest.mark.parametrize("head, rows, positions", [("pos", 2, [0, 1]), ("p2g", 7, [1, 2, 4, 5])])
def test_class_ids_out_of_reach_raise_numpys_own_error(tiny, relaid, head, rows, positions):
    """Scores with fewer rows than the words or tokens read, or with no row
    axis at all (the arg-max is then a scalar), fail with the error NumPy
    raises for `int(ids[i])` on the same arg-max."""
    ids = relaid(np.zeros((rows, N_P2G))).argmax(axis=-1)
    expected = numpy_error(lambda: [int(ids[i]) for i in positions])
    weight = {"pos": tiny.pos_weight, "p2g": tiny.p2g_weight}[head]

    def linear(x, w, bias):
        out = NumpyInferenceEngine._linear(tiny, x, w, bias)
        return relaid(out) if w is weight else out

    tiny._linear = linear
    for call in (tiny.analyser, tiny.analyser_avec_alternatives):
        with pytest.raises(type(expected)) as info:
            call(["ab", "le"])
        assert str(info.value) == str(expected)


# ------------------------------------ lookups as the Python reading makes ---

def watching(base, log, labels, overrides=()):
    """A subclass of `base` that records every attribute requested of its
    instances as (label, name), labels by object; `overrides` are methods
    redefined in it (calling the base's), so that the route through the
    subclass's own method is taken."""
    class Watched(base):
        def __getattribute__(self, name):
            log.append((labels.get(id(self)), name))
            return super().__getattribute__(name)

    for name in overrides:
        def method(self, *args, _name=name):
            return getattr(super(Watched, self), _name)(*args)
        setattr(Watched, name, method)
    return Watched


def watched_lstm(lstm, lstm_base, cell_base, log, labels, label, overrides):
    cell_type = watching(cell_base, log, labels, ("forward",) if overrides else ())
    cells = {}
    for side in ("fwd", "bwd"):
        cells[side] = [cell_type(c.weight_ih, c.weight_hh, c.bias_ih, c.bias_hh) for c in getattr(lstm, f"cells_{side}")]
        labels.update({id(c): f"{label}.{side}{k}" for k, c in enumerate(cells[side])})
    watched = watching(lstm_base, log, labels, ("forward",) if overrides else ())(cells["fwd"], cells["bwd"])
    labels[id(watched)] = label
    return watched


@pytest.mark.parametrize("overrides", [(), ("_encode_sentence", "_linear")], ids=["own", "overridden"])
@pytest.mark.parametrize("method, args", [("analyser", ()), ("analyser_avec_alternatives", (3,))])
def test_objects_are_asked_what_the_python_reading_asks(tiny, overrides, method, args):
    """An engine, its BiLSTMs and their cells, each of a subclass that records
    the attributes requested of it, see the requests that the Python reading
    makes, in the same order, and give its result."""
    import oracle_matriciel as oracle
    log, labels = [], {}
    engines = {}
    for name, module in (("compiled", mm), ("reading", oracle)):
        engine_type = watching(module.NumpyInferenceEngine, log, labels, overrides)
        engine = engine_type.__new__(engine_type)
        vars(engine).update(vars(tiny))
        for attr in ("char_bilstm", "word_bilstm"):
            lstm = watched_lstm(getattr(tiny, attr), module.BiLSTM, module.LSTMCell, log, labels, attr, overrides)
            setattr(engine, attr, lstm)
        labels[id(engine)] = "engine"
        engines[name] = engine
    seen = {}
    for name, engine in engines.items():
        log.clear()
        result = getattr(engine, method)(["la", "", "b\u0303e"], *args)
        seen[name] = (list(log), result)
    assert seen["compiled"][0] == seen["reading"][0]
    assert ("engine", "_linear") in seen["compiled"][0] and ("char_bilstm.bwd1", "bias_hh") in seen["compiled"][0]
    assert seen["compiled"][1] == seen["reading"][1]


REIMPORTED = """
import importlib, json, sys
import numpy as np
name = "talvero_p2g.moteur_matriciel"
first = importlib.import_module(name)
del sys.modules[name]
second = importlib.import_module(name)
paths = sys.argv[1:3]
old, new = first.NumpyInferenceEngine(*paths), second.NumpyInferenceEngine(*paths)
words = ["la", "b"]
x = np.linspace(-1.0, 1.0, 12).reshape(3, 4)

def probe(engine):
    result = engine.analyser_avec_alternatives(words, 3)
    return [result["ortho"], result["confiance"], engine.char_bilstm.forward(x).tolist()]

before = probe(old)
second.reconstruct_ortho = lambda labels: "|".join(labels)
second._sigmoid = lambda x: np.full(np.shape(x), 0.5)
second.LSTMCell = type("Cell", (second.LSTMCell,), {})
changed = probe(new)
built = [type(e.char_bilstm.cells_fwd[0]).__name__ for e in (first.NumpyInferenceEngine(*paths),
                                                              second.NumpyInferenceEngine(*paths))]
print(json.dumps([probe(old) == before, "|" in changed[0][0], changed[1:] != before[1:], built]))
"""


def test_a_module_imported_again_is_steered_by_its_own_namespace(tmp_path):
    """The module's globals read at call time (`reconstruct_ortho`, `_sigmoid`,
    `LSTMCell`) are those of the module an engine or a cell comes from."""
    import pathlib
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", REIMPORTED, *write_files(tmp_path, *tiny_model())],
                         cwd=pathlib.Path(__file__).resolve().parents[1], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [True, True, True, ["LSTMCell", "Cell"]]
