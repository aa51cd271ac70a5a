"""The native engine: list arithmetic, the LSTM classes, model files and
construction, analysis and spelling alternatives, checked against the pure
Python reading in oracle_natif.py float for float."""
from pathlib import Path
import gc
import json
import logging
import math
import random
import struct

import pytest

from talvero_p2g import moteur_natif as M

import oracle_natif
from modelfiles import make_model, random_sentence

NAN = float("nan")
INF = float("inf")


class ListSub(list):
    pass


class StrSub(str):
    pass


def bits(x):
    return struct.pack("<d", x)


# --------------------------------------------------------------- list arithmetic

@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (M._dot, ([], [1.0]), 0.0),
        (M._dot, ([1.0, 2.0], [3.0, 4.0, 5.0]), 11.0),
        (M._dot, ([1e16, 1.0, -1e16], [1.0, 1.0, 1.0]), 0.0),
        # With a fused multiply-add the second product would not be rounded: -2**-60.
        (M._dot, ([-1.0, 1 + 2**-30], [1.0, 1 - 2**-30]), 0.0),
        (M._add, ([1.0, 2.0], [0.5, 0.5, 9.0]), [1.5, 2.5]),
        (M._add, ([], []), []),
        (M._mul, ([2.0, 3.0], [4.0, 0.5]), [8.0, 1.5]),
        (M._sigmoid, ([0.0],), [0.5]),
        (M._sigmoid, ([500.0, 600.0, NAN, INF],), [1.0, 1.0, 1.0, 1.0]),
        (M._tanh, ([],), []),
        (M._tanh, ([0.0, 1.0],), [0.0, math.tanh(1.0)]),
        (M._matvec, ([], [1.0]), []),
        (M._matvec, ([[1.0, 2.0], [3.0]], [1.0, 1.0]), [3.0, 3.0]),
        (M._argmax, ([2.0],), 0),
        (M._argmax, ([1.0, 3.0, 3.0],), 1),
        (M._argmax, ([-1.0, -1.0],), 0),
        (M._argmax, ([NAN, 5.0],), 0),
        (M._argmax, ([1.0, NAN, 0.5],), 0),
    ],
)
def test_list_functions(fn, args, expected):
    result = fn(*args)
    assert result == expected
    assert type(result) is type(expected)


def test_dot_and_sigmoid_rounding_examples():
    assert M._dot([1e16, 1.0, -1e16], [1.0, 1.0, 1.0]) == 0.0
    low = M._sigmoid([-600.0])
    assert low == M._sigmoid([-500.0]) == M._sigmoid([-INF])
    assert 0.0 < low[0] == 1.0 / (1.0 + math.exp(500.0))


def test_ints_are_kept_where_the_interpreter_keeps_them():
    assert M._add([1], [2]) == [3] and type(M._add([1], [2])[0]) is int
    assert type(M._mul([2], [3])[0]) is int
    assert M._dot([1], [2]) == 2.0 and type(M._dot([1], [2])) is float
    assert M._add([True], [2.5]) == [3.5]
    assert M._sigmoid([0]) == [0.5] and M._tanh([0]) == [0.0]
    assert M._argmax([1, 2.5, 2]) == 1
    # Exact integer products, as the interpreter forms them.
    big = 2**60 + 1
    assert M._dot([big], [3]) == float(big * 3)


def test_tanh_keeps_nan():
    assert math.isnan(M._tanh([NAN])[0])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: M._dot([1.0, 2.0], [3.0]), IndexError, "list index out of range"),
        (lambda: M._mul([2.0], []), IndexError, "list index out of range"),
        (lambda: M._matvec([[1.0, 2.0]], [1.0]), IndexError, "list index out of range"),
        (lambda: M._argmax([]), IndexError, "list index out of range"),
        (lambda: M._add((1.0,), [1.0]), TypeError,
         "Argument 'a' has incorrect type (expected list, got tuple)"),
        (lambda: M._add([1.0], ListSub([1.0])), TypeError, "Argument 'b' has incorrect type"),
        (lambda: M._matvec([(1.0, 2.0)], [1.0, 1.0]), TypeError,
         "Argument 'a' has incorrect type (expected list, got tuple)"),
        (lambda: M._matvec([[1.0]], None), TypeError, "Argument 'vec' has incorrect type"),
        (lambda: M._sigmoid(None), TypeError, "Argument 'x' has incorrect type (expected list, got NoneType)"),
        (lambda: M._dot([1.0]), TypeError, "_dot() takes exactly 2 positional arguments (1 given)"),
        (lambda: M._tanh([], y=[]), TypeError, "_tanh() got an unexpected keyword argument 'y'"),
        (lambda: M._sigmoid(["a"]), TypeError, "'<' not supported"),
        (lambda: M._dot(["a"], [1.5]), TypeError, "can't multiply sequence"),
    ],
)
def test_list_function_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_keywords_and_signatures():
    assert M._dot(a=[2.0], b=[3.0]) == 6.0
    assert M._matvec(vec=[1.0], mat=[[2.0]]) == [2.0]
    import inspect
    assert list(inspect.signature(M._matvec).parameters) == ["mat", "vec"]


def test_sigmoid_of_objects_follows_the_interpreter():
    class Num(float):
        pass
    # A float subclass goes through the interpreter's comparisons and negation.
    assert M._sigmoid([Num(0.0), Num(700.0), Num(-700.0)]) == M._sigmoid([0.0, 500.0, -500.0])
    # Huge ints are clamped by comparison, never converted; tanh converts.
    assert M._sigmoid([10**400, -10**400]) == M._sigmoid([500.0, -500.0])
    with pytest.raises(OverflowError):
        M._tanh([10**400])


def test_exp_overflow_is_maths_own_error():
    """An entry that escapes the clamp (its comparisons always hold) reaches
    math.exp with -1000.0 negated: the error is the one math.exp raises."""
    class Unclamped(float):
        def __lt__(self, other):
            return True

        def __gt__(self, other):
            return True
    with pytest.raises(Exception) as expected:
        math.exp(1000.0)
    with pytest.raises(expected.type) as info:
        M._sigmoid([Unclamped(-1000.0)])
    assert str(info.value) == str(expected.value)


def test_exp_overflow_asks_the_modules_math(monkeypatch):
    class Unclamped(float):
        def __lt__(self, other):
            return True

        def __gt__(self, other):
            return True

    class Math:
        @staticmethod
        def exp(x):
            raise ArithmeticError(f"exp({x})")
    monkeypatch.setattr(M, "math", Math)
    with pytest.raises(ArithmeticError, match=r"exp\(1000.0\)"):
        M._sigmoid([Unclamped(-1000.0)])


# ------------------------------------------------------------------------ LSTM

def zeros(n):
    return [0.0] * n


def test_cell_attributes_are_the_objects_passed():
    wi, wh, bi, bh = [[1.0]] * 4, [[0.0]] * 4, zeros(4), zeros(4)
    cell = M._LSTMCell(wi, wh, bi, bh, 2.9)
    assert cell.weight_ih is wi and cell.weight_hh is wh and cell.bias_ih is bi and cell.bias_hh is bh
    assert cell.hidden_size == 2 and type(cell.hidden_size) is int
    assert list(vars(cell)) == ["weight_ih", "weight_hh", "bias_ih", "bias_hh", "hidden_size"]
    assert M._LSTMCell(wi, wh, bi, bh, hidden_size=True).hidden_size == 1


@pytest.mark.parametrize(
    "args, name",
    [
        (([[1.0]], [[1.0]], [1.0], [1.0], "2"), "hidden_size"),
        (((1.0,), [[1.0]], [1.0], [1.0], 1), "weight_ih"),
        (([[1.0]], [[1.0]], None, [1.0], 1), "bias_ih"),
        # The hidden size is tested first.
        (((1.0,), [[1.0]], [1.0], [1.0], None), "hidden_size"),
    ],
)
def test_cell_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        M._LSTMCell(*args)


def gate_cell(rows):
    return M._LSTMCell([[v] for v in rows], [[0.0]] * 4, zeros(4), zeros(4), 1)


def test_gate_order_with_one_unit():
    h, c = gate_cell([0.0, 0.0, 2.0, 0.0]).forward([1.0], [0.0], [0.0])
    assert c == [0.5 * math.tanh(2.0)]
    assert h == [0.5 * math.tanh(0.5 * math.tanh(2.0))]
    h, c = gate_cell([2.0, 0.0, 0.0, 0.0]).forward([1.0], [0.0], [0.0])
    assert (h, c) == ([0.0], [0.0])
    h, c = gate_cell([0.0] * 4).forward([1.0], [0.0], [0.6])
    assert c == [0.5 * 0.6]
    out = M._BiLSTM([gate_cell([0.0] * 4)], [gate_cell([0.0] * 4)], 1).forward([[1.0], [2.0]])
    assert out == [[0.0, 0.0], [0.0, 0.0]]


def test_cell_with_too_many_rows_fails_in_the_last_product():
    cell = M._LSTMCell([[0.1]] * 5, [[0.1]] * 5, zeros(5), zeros(5), 1)
    with pytest.raises(IndexError):
        cell.forward([1.0], [0.0], [0.0])
    with pytest.raises(TypeError, match="Argument 'h' has incorrect type"):
        cell.forward([1.0], (0.0,), [0.0])


def random_cell(rng, hidden, inp, scale=1.0, single=False):
    def v():
        x = rng.uniform(-scale, scale)
        return struct.unpack("f", struct.pack("f", x))[0] if single else x
    return M._LSTMCell([[v() for _ in range(inp)] for _ in range(4 * hidden)],
                       [[v() for _ in range(hidden)] for _ in range(4 * hidden)],
                       [v() for _ in range(4 * hidden)], [v() for _ in range(4 * hidden)], hidden)


def random_stack(rng, hidden, inp, layers, **kw):
    fwd = [random_cell(rng, hidden, inp if k == 0 else 2 * hidden, **kw) for k in range(layers)]
    bwd = [random_cell(rng, hidden, inp if k == 0 else 2 * hidden, **kw) for k in range(layers)]
    return fwd, bwd


def oracle_stack(fwd, bwd, hidden):
    def conv(cells):
        return [oracle_natif._LSTMCell(c.weight_ih, c.weight_hh, c.bias_ih, c.bias_hh, c.hidden_size)
                for c in cells]
    return oracle_natif._BiLSTM(conv(fwd), conv(bwd), hidden)


@pytest.mark.parametrize("seed", range(12))
def test_packed_stack_is_bit_identical_to_the_list_arithmetic(seed):
    rng = random.Random(seed)
    hidden, inp, layers, t_len = rng.randint(1, 11), rng.randint(1, 13), rng.randint(1, 3), rng.randint(0, 9)
    scale = 40.0 if seed % 4 == 0 else 1.0  # some gates saturate at the clamp
    fwd, bwd = random_stack(rng, hidden, inp, layers, scale=scale, single=seed % 2 == 1)
    x = [[rng.uniform(-2, 2) for _ in range(inp + seed % 3)] for _ in range(t_len)]
    expected = oracle_stack(fwd, bwd, hidden).forward(x)
    got = M._BiLSTM(fwd, bwd, hidden).forward(x)
    assert got == expected
    assert [list(map(bits, r)) for r in got] == [list(map(bits, r)) for r in expected]


def test_forward_looks_up_each_cells_forward_at_every_step():
    rng = random.Random(3)
    fwd, bwd = random_stack(rng, 2, 3, 1)
    x = [[rng.random() for _ in range(3)] for _ in range(3)]
    expected = M._BiLSTM(fwd, bwd, 2).forward(x)
    calls = []
    for cell in (fwd[0], bwd[0]):
        def counted(xv, h, c, cell=cell):
            calls.append(xv[0])
            return M._LSTMCell.forward(cell, xv, h, c)
        cell.forward = counted
    assert M._BiLSTM(fwd, bwd, 2).forward(x) == expected
    # Forward over steps 0, 1, 2, then backward over 2, 1, 0.
    assert calls == [x[0][0], x[1][0], x[2][0], x[2][0], x[1][0], x[0][0]]


_LIST_FNS = ["_add", "_mul", "_sigmoid", "_tanh", "_matvec", "_dot"]


def _halved(own, name):
    if name == "_dot":
        return lambda a, b: 0.5 * own(a, b)
    return lambda *args: [0.5 * v for v in own(*args)]


@pytest.mark.parametrize("trigger", _LIST_FNS)
@pytest.mark.parametrize("nth", [1, 2, 3])
def test_a_cell_step_reads_each_global_where_its_line_reads_it(trigger, nth):
    """`trigger` replaces a list function by a halving one at its nth call in
    one step: the globals read after that call see the new one, those read
    before it the old one, as in the Python reading."""
    cell = random_cell(random.Random(nth), 2, 3)
    args = ([0.3, -0.2, 0.9], [0.1, -0.4], [0.5, 0.2])
    for replaced in _LIST_FNS:
        results = []
        for module in (M, oracle_natif):
            saved = {name: getattr(module, name) for name in _LIST_FNS}
            calls = []

            def counting(*a, module=module, saved=saved, calls=calls):
                calls.append(1)
                if len(calls) == nth:
                    setattr(module, replaced, _halved(saved[replaced], replaced))
                return saved[trigger](*a)
            setattr(module, trigger, counting)
            try:
                results.append(module._LSTMCell.forward(cell, *args))
            finally:
                for name, fn in saved.items():
                    setattr(module, name, fn)
        assert results[0] == results[1], replaced


def test_a_hidden_size_of_the_callers_is_multiplied_in_line_order():
    """The slices' bounds are made as the lines write them: 2 * hs before
    3 * hs."""
    class Hidden:
        def __init__(self, log):
            self.log = log

        def __index__(self):
            return 2

        def __rmul__(self, k):
            self.log.append(k)
            return 2 * k
    cell = random_cell(random.Random(0), 2, 1)
    results, logs = [], []
    for forward in (M._LSTMCell.forward, oracle_natif._LSTMCell.forward):
        logs.append([])
        cell.hidden_size = Hidden(logs[-1])
        results.append(forward(cell, [1.0], zeros(2), zeros(2)))
    assert results[0] == results[1]
    assert logs[0] == logs[1] == [2, 2, 3, 3]


def test_backward_outputs_are_stored_by_position():
    rng = random.Random(5)
    fwd, bwd = random_stack(rng, 2, 2, 1)
    x = [[rng.random(), rng.random()] for _ in range(3)]
    out = M._BiLSTM(fwd, bwd, 2).forward(x)
    h, c = zeros(2), zeros(2)
    for t in (2, 1, 0):
        h, c = bwd[0].forward(x[t], h, c)
        if t == 2:
            assert out[2][2:] == h
    assert out[0][2:] == h
    h0, _ = fwd[0].forward(x[0], zeros(2), zeros(2))
    assert out[0][:2] == h0


def test_stack_edge_cases():
    x = [[1.0]]
    assert M._BiLSTM([], [], 3).forward(x) is x
    assert M._BiLSTM([gate_cell([0.0] * 4)], [gate_cell([0.0] * 4)], 1).forward([]) == []
    b = M._BiLSTM([], [], 2.7)
    assert (b.num_layers, b.hidden_size) == (0, 2)
    assert list(vars(b)) == ["cells_fwd", "cells_bwd", "num_layers", "hidden_size"]
    with pytest.raises(TypeError, match="Argument 'cells_bwd' has incorrect type"):
        M._BiLSTM([], (), 1)
    with pytest.raises(TypeError, match="Argument 'x_seq' has incorrect type"):
        b.forward((1.0,))


def test_stack_failures():
    rng = random.Random(1)
    fwd, bwd = random_stack(rng, 1, 1, 2)
    with pytest.raises(IndexError):
        M._BiLSTM(fwd, bwd[:1], 1).forward([[1.0]])

    class Three:
        def forward(self, x, h, c):
            return h, c, c
    with pytest.raises(ValueError, match="too many values to unpack"):
        M._BiLSTM([Three()], [Three()], 1).forward([[1.0]])

    # num_layers does not follow later changes of the list.
    b = M._BiLSTM(fwd[:1], bwd[:1], 1)
    b.cells_fwd.append(fwd[1])
    assert len(b.forward([[1.0]])[0]) == 2


def test_duck_typed_cells_are_called_with_lists():
    class Echo:
        def forward(self, x, h, c):
            return [v + 1 for v in h], c
    out = M._BiLSTM([Echo()], [Echo()], 2).forward([[0.0], [0.0]])
    assert out == [[1.0, 1.0, 2.0, 2.0], [2.0, 2.0, 1.0, 1.0]]


# ------------------------------------------------------------------ the engine

MODEL_CONFIGS = [
    dict(seed=1),
    dict(seed=2, char_layers=2, word_layers=2, embed=6, char_hidden=7, word_hidden=3),
    dict(seed=3, morpho=(), n_labels=9),
    dict(seed=4, char_layers=0),
    dict(seed=5, word_layers=0, morpho=("Number", "Gender", "Person", "Tense")),
    dict(seed=6, int_weights=True, single=False),
    dict(seed=7, drop_label_ids=(0, 3, 4, 5), n_pos=3, scale=2.0),
    dict(seed=8, omit_word_num_layers=True, scale=0.2, single=False),
    dict(seed=9, char_layers=2, char_hidden=9, word_hidden=10, n_labels=40, scale=0.6),
]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    return [make_model(str(folder), name=f"m{i}", **cfg) for i, cfg in enumerate(MODEL_CONFIGS)]


@pytest.fixture(scope="module")
def small(models):
    return models[0]


def sentences(seed, n=12):
    rng = random.Random(seed)
    out = [random_sentence(rng, rng.randint(1, 7), empty_rate=0.15, unknown_rate=0.1) for _ in range(n)]
    return out + [[""], ["", ""], ["ʃa", ""], ["", "ʃa"], ["ɔ̃"]]


@pytest.mark.parametrize("index", range(len(MODEL_CONFIGS)))
def test_engine_matches_the_oracle(models, index):
    w, v = models[index]
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    for words in sentences(index):
        assert engine.analyser(words) == oracle.analyser(words)
        for k in (5, 1, 2, 0, -1, 50):
            got = engine.analyser_avec_alternatives(words, k)
            assert got == oracle.analyser_avec_alternatives(words, k)
            for alts, conf in zip(got["alternatives"], got["confiance"]):
                assert all(type(s) is str and type(p) is float for s, p in alts)
                if alts:
                    assert alts[0][1] == conf


def test_literal_route_matches_the_oracle(models):
    """Replacing a list function sends every step through the module's names."""
    w, v = models[1]
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    words = sentences(21, 4)
    expected = [oracle.analyser_avec_alternatives(s, 3) for s in words]
    own = M._dot
    calls = []

    def spy(a, b):
        calls.append(1)
        return own(a, b)
    M._dot = spy
    try:
        assert [engine.analyser_avec_alternatives(s, 3) for s in words] == expected
    finally:
        M._dot = own
    assert calls
    assert [engine.analyser_avec_alternatives(s, 3) for s in words] == expected


def test_collaborators_are_looked_up_at_call_time(models):
    w, v = models[0]
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    words = ["ʃa", "", "bɔ̃ʒuʁ"]
    # An instance's own `_linear` is used.
    engine._linear = lambda x, weight, bias: [0.0] * len(weight)
    oracle._linear = engine._linear
    assert engine.analyser(words) == oracle.analyser(words)
    del engine._linear, oracle._linear
    # A cell whose `forward` is replaced is called through it.
    cell = engine.char_bilstm.cells_bwd[0]
    cell.forward = lambda x, h, c: ([0.25] * len(h), c)
    oracle.char_bilstm.cells_bwd[0].forward = cell.forward
    assert engine.analyser(words) == oracle.analyser(words)
    del cell.forward
    # The module's `reconstruct_ortho` is the one called.
    own = M.reconstruct_ortho
    M.reconstruct_ortho = lambda labels: "|".join(labels)
    try:
        assert engine.analyser(words)["ortho"][0].count("|") == 1
    finally:
        M.reconstruct_ortho = own


def test_engine_rebuilt_by_a_collaborator_during_analysis(models):
    w, v = models[2]
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    words = ["ʃa", "le", "ɔ̃", ""]
    expected = oracle.analyser_avec_alternatives(words)
    own = M.reconstruct_ortho

    def rebuilding(labels):
        engine.__init__(w, v)
        return own(labels)
    M.reconstruct_ortho = rebuilding
    try:
        assert engine.analyser_avec_alternatives(words) == expected
        assert engine.analyser(words) == oracle.analyser(words)
    finally:
        M.reconstruct_ortho = own


def _argmax_to_zero(module, engine):
    module._argmax = lambda x: 0


def _new_p2g_bias(module, engine):
    engine.p2g_bias = [5.0 if i == 3 else 0.0 for i in range(len(engine.p2g_bias))]


@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
@pytest.mark.parametrize("change", [_argmax_to_zero, _new_p2g_bias])
@pytest.mark.parametrize("literal", [False, True])
def test_caller_code_run_between_words_is_seen(models, method, change, literal):
    """A replaced `reconstruct_ortho` that swaps a list function or a P2G
    tensor after the first word: the later words and the word level use the
    new one, whichever route the call started on."""
    w, v = models[0]
    words = ["ʃa", "le", "bɔ̃ʒuʁ", "", "ɔ̃"]
    results = []
    for engine, module in ((M.PureInferenceEngine(w, v), M), (oracle_natif.OracleEngine(w, v), oracle_natif)):
        own = module.reconstruct_ortho, module._argmax, module._dot

        def rebuild(labels, module=module, engine=engine):
            change(module, engine)
            return own[0](labels)
        module.reconstruct_ortho = rebuild
        if literal:
            module._dot = lambda a, b, dot=own[2]: dot(a, b)
        try:
            results.append(getattr(engine, method)(words))
        finally:
            module.reconstruct_ortho, module._argmax, module._dot = own
    assert results[0] == results[1]


@pytest.mark.parametrize("attr", ["idx2p2g", "idx2pos", "char2idx"])
def test_an_inverse_whose_get_replaces_a_function(models, attr):
    w, v = models[0]
    words = ["ʃa", "le", "bɔ̃ʒuʁ"]

    class Inverse(dict):
        def get(self, key, default=None):
            self.hook()
            return dict.get(self, key, default)
    results = []
    for engine, module in ((M.PureInferenceEngine(w, v), M), (oracle_natif.OracleEngine(w, v), oracle_natif)):
        own = module._argmax
        inverse = Inverse(getattr(engine, attr))
        inverse.hook = lambda module=module: setattr(module, "_argmax", lambda x: 0)
        setattr(engine, attr, inverse)
        try:
            results.append(engine.analyser(words))
        finally:
            module._argmax = own
    assert results[0] == results[1]


def test_attributes_replaced_after_construction(models):
    w, v = models[0]
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    words = ["ʃa", "le", "ɔ̃"]
    for attr, value in [("p2g_bias", [float(i) for i in range(len(engine.p2g_bias))]),
                        ("pos_weight", [list(r) for r in reversed(engine.pos_weight)]),
                        ("char_embedding", [list(reversed(r)) for r in engine.char_embedding])]:
        setattr(engine, attr, value)
        setattr(oracle, attr, value)
        assert engine.analyser_avec_alternatives(words) == oracle.analyser_avec_alternatives(words)
    engine.config["char_hidden_dim"] = 2
    oracle.config["char_hidden_dim"] = 2
    assert engine.analyser(words) == oracle.analyser(words)
    # Rows replaced inside a weight list are seen too.
    engine.word_bilstm.cells_fwd[0].weight_hh[0] = [1.0] * len(engine.word_bilstm.cells_fwd[0].weight_hh[0])
    oracle.word_bilstm.cells_fwd[0].weight_hh[0] = engine.word_bilstm.cells_fwd[0].weight_hh[0]
    assert engine.analyser(words) == oracle.analyser(words)


def test_result_shape_and_identity(small):
    engine = M.PureInferenceEngine(*small)
    words = ["ʃa", "le"]
    r = engine.analyser(words)
    assert list(r) == ["ipa_words", "ortho", "pos", "morpho"]
    assert r["ipa_words"] is words
    assert list(r["morpho"]) == list(engine.idx2morpho)
    a = engine.analyser_avec_alternatives(words)
    assert list(a) == ["ipa_words", "ortho", "pos", "morpho", "alternatives", "confiance"]
    assert a["ipa_words"] is words
    assert {key: a[key] for key in r} == r
    empty = []
    e = engine.analyser(empty)
    assert e == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}} and e["ipa_words"] is not empty
    e = engine.analyser_avec_alternatives(empty, k=10**30)
    assert list(e) == ["ipa_words", "ortho", "pos", "morpho", "alternatives", "confiance"]
    assert e["ipa_words"] is not empty


def test_logging(small, caplog):
    caplog.set_level(logging.DEBUG, logger="talvero_p2g.moteur_natif")
    engine = M.PureInferenceEngine(*small)
    engine.analyser([])
    engine.analyser(["a", "b", "c"])
    engine.analyser_avec_alternatives(["a"])
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "talvero_p2g.moteur_natif"]
    assert records == [
        ("INFO", f"Loading P2G pure-Python model from {small[0]}"),
        ("DEBUG", "analyser() called with 0 IPA words"),
        ("DEBUG", "analyser() called with 3 IPA words"),
    ]


def test_encode_sentence(small):
    engine = M.PureInferenceEngine(*small)
    c2i = engine.char2idx
    ids, starts, ends = engine._encode_sentence(["", "ʃa"])
    assert ids == [c2i["<BOS>"], c2i["<SEP>"], c2i["ʃ"], c2i["a"], c2i["<EOS>"]]
    assert (starts, ends) == ([1, 2], [0, 3])
    assert engine._encode_sentence(["ʃa", ""])[1:] == ([1, 4], [2, 3])
    assert engine._encode_sentence(["", ""])[1:] == ([1, 2], [0, 1])
    assert engine._encode_sentence(["ʀ"])[0] == [c2i["<BOS>"], 1, c2i["<EOS>"]]
    with pytest.raises(TypeError):
        engine.analyser([None])
    with pytest.raises(TypeError, match="Argument 'ipa_words' has incorrect type"):
        engine._encode_sentence(("a",))


def test_linear(small):
    engine = M.PureInferenceEngine(*small)
    assert engine._linear([1.0, 2.0], [[1.0, 1.0], [0.5, 0.0]], [0.25, 1.0, 9.0]) == [3.25, 1.5]
    with pytest.raises(TypeError, match="Argument 'bias' has incorrect type"):
        engine._linear([1.0], [[1.0]], (1.0,))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.analyser(("a",)), "Argument 'ipa_words' has incorrect type (expected list, got tuple)"),
        (lambda e: e.analyser(ListSub(["a"])), "Argument 'ipa_words' has incorrect type (expected list, got ListSub)"),
        (lambda e: e.analyser_avec_alternatives(None, k="3"), "Argument 'k' has incorrect type (expected int, got str)"),
        (lambda e: e.analyser_avec_alternatives(None), "Argument 'ipa_words' has incorrect type"),
        (lambda e: e.analyser_avec_alternatives(["a"], None), "Argument 'k' has incorrect type"),
        (lambda e: e.analyser_avec_alternatives(), "analyser_avec_alternatives() takes at least 2 positional arguments (1 given)"),
        (lambda e: e.analyser_avec_alternatives([], 1, 2), "analyser_avec_alternatives() takes at most 3 positional arguments (4 given)"),
        (lambda e: e.analyser_avec_alternatives([], kk=1), "analyser_avec_alternatives() got an unexpected keyword argument 'kk'"),
        (lambda e: e.analyser_avec_alternatives([], ipa_words=[]), "analyser_avec_alternatives() got multiple values for keyword argument 'ipa_words'"),
        (lambda e: e._get(StrSub("p2g_head.bias")), "Argument 'name' has incorrect type"),
        (lambda e: e._build_lstm(1, 1, "x"), "Argument 'hidden_size' has incorrect type"),
        (lambda e: e._build_lstm(1, 1, 1), "Argument 'prefix' has incorrect type"),
    ],
)
def test_method_argument_errors(small, call, message):
    engine = M.PureInferenceEngine(*small)
    with pytest.raises(TypeError) as info:
        call(engine)
    assert message in str(info.value)


def test_k_rule(small):
    engine = M.PureInferenceEngine(*small)
    words = ["ʃabɔ̃", "le", ""]
    base = {k: engine.analyser_avec_alternatives(words, k) for k in (1, 2, 0, -1)}
    assert engine.analyser_avec_alternatives(words, 2.9) == base[2]
    assert engine.analyser_avec_alternatives(words, True) == base[1]
    assert all(alts == [] for alts in base[0]["alternatives"])
    assert base[1]["alternatives"] == [[(o, c)] for o, c in zip(base[1]["ortho"], base[1]["confiance"])]
    assert base[1]["alternatives"][2] == [("", 1.0)]
    full = engine.analyser_avec_alternatives(words, 10**6)["alternatives"]
    # k = -1 drops the last pair of every list: a word with its top-1 pair alone has none.
    assert base[-1]["alternatives"][2] == []
    assert engine.analyser_avec_alternatives(words, 2**62)["alternatives"] == full
    with pytest.raises(OverflowError):
        engine.analyser_avec_alternatives(words, 2**70)
    with pytest.raises(ValueError):
        engine.analyser_avec_alternatives(words, NAN)


# ------------------------------------------------------------ files and build

def write_json(path, obj):
    path.write_text(json.dumps(obj), encoding="utf-8")
    return str(path)


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def test_construction_attributes_and_sharing(small):
    engine = M.PureInferenceEngine(*small)
    assert list(vars(engine)) == [
        "config", "char2idx", "idx2p2g", "idx2pos", "idx2morpho", "weights", "char_embedding", "char_bilstm",
        "p2g_weight", "p2g_bias", "word_bilstm", "pos_weight", "pos_bias", "morpho_weights", "morpho_biases"]
    w = engine.weights
    assert engine.p2g_weight is w["p2g_head.weight"] and engine.char_embedding is w["char_embedding.weight"]
    cell = engine.char_bilstm.cells_fwd[0]
    assert cell.weight_ih is w["char_lstm.weight_ih_l0"] and cell.bias_hh is w["char_lstm.bias_hh_l0"]
    assert engine.char_bilstm.cells_bwd[0].weight_hh is w["char_lstm.weight_hh_l0_reverse"]
    assert engine.morpho_weights["Number"] is w["morpho_heads.Number.weight"]
    assert type(engine.char_bilstm) is M._BiLSTM and type(cell) is M._LSTMCell
    assert engine.char_bilstm.hidden_size == engine.config["char_hidden_dim"]


def test_own_get_refuses_a_name_that_is_no_exact_str_when_run_directly(small):
    """`self._get(name)` run directly while `_get` is the library's own checks
    `name` as a call of it does: a morphology tensor name that a feature's
    own `+` makes a str subclass is refused, not looked up."""

    class Name(str):
        def __add__(self, other):
            return Name(str(self) + other)

    class Feature(str):
        def __radd__(self, other):
            return Name(other + str(self))

    engine = M.PureInferenceEngine(*small)
    engine.idx2morpho = {Feature("Number"): {}}
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        engine._build_model()


def test_get_is_found_before_a_morphology_name_is_made(small):
    """In `self._get("morpho_heads." + feature + ".weight")` the method is
    looked up first: a feature whose `+` replaces it changes the next
    lookup only."""
    engine = M.PureInferenceEngine(*small)
    asked = []

    class Feature(str):
        def __radd__(self, other):
            engine._get = lambda name: asked.append(name) or M.PureInferenceEngine._get(engine, name)
            return other + str(self)

    engine.idx2morpho = {Feature("Number"): {}}
    engine._build_model()
    assert asked == ["morpho_heads.Number.bias"]


def test_vocabulary_inversion(tmp_path, small):
    vocab = load_json(small[1])
    vocab["vocabs"]["p2g_label2idx"] = {"a": 2.0, "b": 1, "c": 2, "d": "3"}
    vocab["vocabs"]["pos2idx"] = {"NOM": True}
    engine = M.PureInferenceEngine(small[0], write_json(tmp_path / "v.json", vocab))
    assert list(engine.idx2p2g.items()) == [(2, "c"), (1, "b"), (3, "d")]
    assert engine.idx2pos == {1: "NOM"}
    vocab["vocabs"]["pos2idx"] = {"NOM": None}
    with pytest.raises(TypeError):
        M.PureInferenceEngine(small[0], write_json(tmp_path / "v2.json", vocab))
    vocab["vocabs"]["pos2idx"] = ["NOM"]
    with pytest.raises(AttributeError):
        M.PureInferenceEngine(small[0], write_json(tmp_path / "v3.json", vocab))


def test_layout_of_tensors(tmp_path, small):
    weights = load_json(small[0])
    weights["extra.cube"] = {"shape": [2, 3, 4], "data": [1, 2]}
    weights["extra.scalar"] = {"shape": [], "data": 7}
    weights["extra.short"] = {"shape": [3, 2], "data": [1.0, 2.0, 3.0]}
    engine = M.PureInferenceEngine(write_json(tmp_path / "w.json", weights), small[1])
    assert engine.weights["extra.cube"] == [1, 2]
    assert engine.weights["extra.scalar"] == 7
    assert engine.weights["extra.short"] == [[1.0, 2.0], [3.0], []]
    assert list(engine.weights)[-3:] == ["extra.cube", "extra.scalar", "extra.short"]
    weights["extra.nodata"] = {"shape": [1]}
    with pytest.raises(KeyError, match="data"):
        M.PureInferenceEngine(write_json(tmp_path / "w2.json", weights), small[1])


def test_a_tensor_being_laid_out_is_hidden_from_the_collector(tmp_path, small):
    """The outer list is made at its full length and filled row by row: a
    collection's callback that copies every list it finds meanwhile must
    not meet its empty places."""
    weights = load_json(small[0])
    weights["x"] = {"shape": [600, 2], "data": [0.5] * 1000}
    path = write_json(tmp_path / "w.json", weights)
    walks = []

    def walk(phase, info):
        if phase == "start":
            walks.append([list(o) for o in gc.get_objects() if type(o) is list and len(o) == 600])

    thresholds = gc.get_threshold()
    gc.callbacks.append(walk)
    gc.set_threshold(50)
    try:
        engine = M.PureInferenceEngine(path, small[1])
    finally:
        gc.callbacks.remove(walk)
        gc.set_threshold(*thresholds)
    assert walks and engine.weights["x"] == [[0.5, 0.5]] * 500 + [[]] * 100


@pytest.mark.parametrize("text", [
    '{"x": {"shape": [1099511627776, 1], "data": [0.0]}}\n',  # 2**40 rows: far beyond any machine's memory
    '{"x": {"shape": [2305843009213693952, 3], "data": []}}\n',  # an outer list larger than the address space
])
def test_rows_that_cannot_fit_raise_memory_error(tmp_path, small, text):
    """A declared row count that no machine could hold is refused before any
    row is built, instead of building rows until the process is killed."""
    path = tmp_path / "huge.json"
    path.write_text(text)

    class Engine(M.PureInferenceEngine):
        pass
    engine = Engine.__new__(Engine)
    with pytest.raises(MemoryError):
        engine.__init__(str(path), small[1])
    assert engine.weights == {}


# Builds an engine whose weights file adds the tensor "x" of the given shape
# and data, under an address-space limit of the child's own mapping plus
# `headroom` bytes (no limit for 0); prints what came of it.
LAYOUT_CHILD = r"""
import json, resource, sys
from talvero_p2g import moteur_natif as M
weights, vocab, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
if headroom:
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, hard))
with open(weights) as f:
    entry = json.load(f)["x"]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    laid = M.PureInferenceEngine(weights, vocab).weights["x"]
except MemoryError:
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"refused": True, "peak_growth_kib": grown}))
    sys.exit()
(rows, cols), data = entry["shape"], entry["data"]
literal = len(laid) == max(rows, 0) and all(row == data[r * cols:(r + 1) * cols] for r, row in enumerate(laid))
print(json.dumps({"refused": False, "rows": len(laid), "literal": literal}))
"""

MiB = 1 << 20


@pytest.mark.parametrize("shape, data, headroom, refused", [
    ([268435456, 1], [0.0], 64 * MiB, True),         # the 48-byte file: 19 GB of empty rows
    ([2**40, 1], [0.0], 0, True),                    # beyond any machine's memory
    ([2**61, 3], [], 0, True),                       # beyond the interpreter's longest list
    ([2**70, 1], [], 0, True),                       # beyond Py_ssize_t
    ([1_200_000, 1], [0.0, 1.0], 64 * MiB, True),    # 86 MB of rows: the limit alone refuses it ...
    ([1_200_000, 1], [0.0, 1.0], 0, False),          # ... which is laid out without the limit
    ([400_000, 2], [1, 2.5, 3], 64 * MiB, False),    # fits under the limit; short data, empty rows
    ([4, 3], [1.0, 2.0, 3.0, 4.0, 5.0], 64 * MiB, False),
    ([3, 0], [1.0], 64 * MiB, False),
    ([0, 5], [1.0], 64 * MiB, False),
    ([-2**70, 2], [1.0], 64 * MiB, False),
])
def test_declared_rows_are_refused_only_when_their_estimate_leaves_no_margin(tmp_path, small, shape, data, headroom,
                                                                              refused):
    """A row count whose rows, by the guard's estimate, would come within its
    margin of what the system, the process's limits or its cgroup could give
    (or pass it) is refused with MemoryError before its rows are built;
    every other count is cut as declared."""
    import subprocess
    import sys
    if headroom and not Path("/proc/self/status").exists():
        pytest.skip("the process's mapping is not told here")
    weights = load_json(small[0])
    weights["x"] = {"shape": shape, "data": data}
    w = write_json(tmp_path / "w.json", weights)
    out = subprocess.run([sys.executable, "-c", LAYOUT_CHILD, w, small[1], str(headroom)],
                         capture_output=True, text=True, check=True, timeout=600)
    result = json.loads(out.stdout)
    if refused:
        # Building rows up to the limit would have grown the peak by the headroom.
        assert result["refused"] and result["peak_growth_kib"] < 16 * 1024
    else:
        assert result == {"refused": False, "rows": max(shape[0], 0), "literal": True}


def run_cpp_check(tmp_path, check, core_sources, flags, *args):
    """Compiles tests/cpp/<check> with the named sources of src/core and runs
    it with `args`; skips where no C++ compiler is installed."""
    import os
    import shutil
    import subprocess
    compiler = shutil.which("g++") or shutil.which("c++")
    if not compiler:
        pytest.skip("no C++ compiler")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    exe = str(tmp_path / "check")
    sources = [os.path.join(root, "tests", "cpp", check)] + [os.path.join(root, "src", "core", s) for s in core_sources]
    subprocess.run([compiler, "-std=c++20", *flags, "-I", os.path.join(root, "src"), *sources, "-o", exe], check=True)
    return subprocess.run([exe, *args], capture_output=True, text=True)


def test_memory_reader_on_fake_system_trees(tmp_path):
    """Available memory and swap, the resource limits less the process's use,
    and cgroup v1 and v2 limits with their ancestors, read from fake /proc
    and cgroup trees."""
    out = run_cpp_check(tmp_path, "check_memory.cpp", ["memory.cpp"], ["-O1"], str(tmp_path / "trees"))
    if out.stdout.startswith("skipped"):
        pytest.skip(out.stdout.strip())
    assert out.returncode == 0, out.stdout
    assert out.stdout.strip().endswith("0 failed")


REFUSED = (r"tensor '(?P<name>\w+)' declares (?P<rows>\d+) rows, which take (?P<estimate>\d+) bytes to lay out "
           r"by estimate; (?P<within>\d+) bytes are within reach \((?P<figure>MemAvailable \+ SwapFree|RLIMIT_AS less "
           r"VmSize|RLIMIT_DATA less VmData|cgroup /.+: .+?)(: (?P<reach>\d+), less (?P<taken>\d+) for the file's "
           r"earlier tensors)?\), and the rows must leave (?P<margin>\d+) of them free")


@pytest.mark.parametrize("tensors, message", [
    ({"x": [2**61, 3]}, "tensor 'x' declares 2305843009213693952 rows, more than a list can hold"),
    ({"x": [2**70, 1]}, "tensor 'x' declares 1180591620717411303424 rows, more than a list can hold"),
    ({"x": [2**40, 1]}, None),
    ({"a": [200_000, 0], "b": [2**40, 0]}, None),  # "a" is laid out and counted against "b"
])
def test_refusal_says_what_it_refused(tmp_path, small, tensors, message):
    """The refusal names the tensor and its declared rows; a count refused
    for memory gives what its rows take by estimate, what was within reach,
    with the figure that set it, less what the file's earlier tensors took,
    and the margin the rows must leave free."""
    import re
    import sys
    weights = load_json(small[0])
    weights.update({name: {"shape": shape, "data": [0.5]} for name, shape in tensors.items()})
    with pytest.raises(MemoryError) as caught:
        M.PureInferenceEngine(write_json(tmp_path / "w.json", weights), small[1])
    if message:
        assert str(caught.value) == message
        return
    said = re.fullmatch(REFUSED, str(caught.value))
    assert said, str(caught.value)
    name, (rows, _) = list(tensors.items())[-1]
    assert (said["name"], int(said["rows"])) == (name, rows)
    row = sys.getsizeof([]) + 8  # an empty list and its place in the outer list
    estimate, margin = int(said["estimate"]), int(said["margin"])
    assert int(said["within"]) < estimate + margin and estimate >= rows * row and margin > 0
    if len(tensors) > 1:
        earlier = tensors["a"][0] * row
        assert int(said["taken"]) >= earlier and int(said["within"]) == int(said["reach"]) - int(said["taken"])
    else:
        assert said["taken"] is None


@pytest.mark.parametrize(
    "change, exc, needle",
    [
        (lambda w, v: w.pop("char_lstm.bias_ih_l0_reverse"), KeyError, "char_lstm.bias_ih_l0_reverse"),
        (lambda w, v: (w.pop("pos_head.bias"), w.pop("char_embedding.weight")), KeyError, "char_embedding.weight"),
        (lambda w, v: w.pop("morpho_heads.Gender.bias"), KeyError, "morpho_heads.Gender.bias"),
        (lambda w, v: v["config"].pop("char_hidden_dim"), KeyError, "char_hidden_dim"),
        (lambda w, v: v["config"].__setitem__("word_num_layers", None), TypeError, "num_layers"),
        (lambda w, v: v["vocabs"].pop("char2idx"), KeyError, "char2idx"),
        (lambda w, v: w["p2g_head.bias"].__setitem__("shape", 5), TypeError, "len"),
        (lambda w, v: w["char_lstm.bias_hh_l0"].__setitem__("data", 3), TypeError, "bias_hh"),
        # A count far beyond memory whose first row cannot be cut: the first
        # row's error, not the guard's.
        (lambda w, v: w.__setitem__("x", {"shape": [10**15, 2.5], "data": [1.0, 2.0]}), TypeError,
         "slice indices must be integers or None or have an __index__ method"),
        (lambda w, v: w.__setitem__("x", {"shape": [10**15, None], "data": [1.0]}), TypeError,
         "unsupported operand type(s) for *: 'int' and 'NoneType'"),
        (lambda w, v: w.__setitem__("x", {"shape": [10**15, 3], "data": 5}), TypeError,
         "'int' object is not subscriptable"),
        (lambda w, v: w.__setitem__("x", {"shape": [10**15, 3], "data": {"a": 1}}), TypeError,
         "unhashable type: 'slice'"),
        (lambda w, v: w.__setitem__("x", {"shape": [2**70, "a"], "data": []}), TypeError,
         "slice indices must be integers or None or have an __index__ method"),
    ],
)
def test_construction_failures(tmp_path, small, change, exc, needle):
    weights, vocab = load_json(small[0]), load_json(small[1])
    change(weights, vocab)
    with pytest.raises(exc) as info:
        M.PureInferenceEngine(write_json(tmp_path / "w.json", weights), write_json(tmp_path / "v.json", vocab))
    assert needle in str(info.value)


def test_missing_and_broken_files(tmp_path, small):
    with pytest.raises(FileNotFoundError) as info:
        M.PureInferenceEngine(str(tmp_path / "no_w.json"), str(tmp_path / "no_v.json"))
    assert "no_v.json" in str(info.value)
    bom = tmp_path / "bom.json"
    bom.write_bytes(b"\xef\xbb\xbf" + Path(small[1]).read_bytes())
    with pytest.raises(ValueError):
        M.PureInferenceEngine(small[0], str(bom))
    assert M.PureInferenceEngine(Path(small[0]), vocab_path=Path(small[1])).idx2pos


def test_layer_counts_and_defaults(tmp_path, models):
    w, v = models[7]  # written without word_num_layers
    engine = M.PureInferenceEngine(w, v)
    assert engine.word_bilstm.num_layers == 1
    vocab = load_json(v)
    for value, layers in [(2.9, 2), (True, 1), (0, 0)]:
        weights = load_json(w)
        for name in list(weights):
            if name.startswith("char_lstm"):
                weights[name.replace("_l0", "_l1")] = weights[name]
        vocab["config"]["char_num_layers"] = value
        engine = M.PureInferenceEngine(write_json(tmp_path / "w.json", weights), write_json(tmp_path / "v.json", vocab))
        assert engine.char_bilstm.num_layers == layers


def test_word_feedback_weights_fail_at_analysis(tmp_path, small):
    weights, vocab = load_json(small[0]), load_json(small[1])
    cfg = vocab["config"]
    rows, cols = weights["p2g_head.weight"]["shape"]
    extra = 2 * cfg["word_hidden_dim"]
    weights["p2g_head.weight"] = {"shape": [rows, cols + extra], "data": [0.1] * (rows * (cols + extra))}
    engine = M.PureInferenceEngine(write_json(tmp_path / "w.json", weights), small[1])
    assert engine.analyser([])["ortho"] == []
    with pytest.raises(IndexError):
        engine.analyser(["le", "ʃa"])
    with pytest.raises(IndexError):
        engine.analyser_avec_alternatives(["le"])


def test_fallback_values(tmp_path, small):
    vocab = load_json(small[1])
    vocab["vocabs"]["p2g_label2idx"] = {}
    vocab["vocabs"]["pos2idx"] = {}
    vocab["vocabs"]["morpho_vocabs"] = {f: {} for f in vocab["vocabs"]["morpho_vocabs"]}
    engine = M.PureInferenceEngine(small[0], write_json(tmp_path / "v.json", vocab))
    r = engine.analyser_avec_alternatives(["ʃa", "le"])
    assert r["ortho"] == ["", ""] and r["pos"] == ["NOM", "NOM"]
    assert all(vals == ["_", "_"] for vals in r["morpho"].values())
    assert r["alternatives"] == [[("", c)] for c in r["confiance"]]


def test_compiled_kernels_agree_with_the_scalar_reference(tmp_path):
    """Every kernel width this processor runs, against plain loops."""
    out = run_cpp_check(tmp_path, "check_lstm_kernels.cpp", ["lstm_kernels.cpp", "exact_math.cpp"],
                        ["-O2", "-ffp-contract=off"])
    assert out.returncode == 0, out.stdout
    assert out.stdout.strip().endswith("0 failed")


@pytest.mark.parametrize(
    "tensor, where, value",
    [("p2g_head.bias", 0, NAN), ("p2g_head.bias", 3, NAN), ("char_lstm.weight_hh_l0", 5, INF),
     ("word_lstm.weight_hh_l0_reverse", 0, NAN)],
)
def test_non_finite_weights(tmp_path, small, tensor, where, value):
    """NaN and infinities: the stable sorts follow the interpreter's own sort,
    and an infinite recurrent weight makes NaN even from the zero state."""
    weights = load_json(small[0])
    weights[tensor]["data"][where] = value
    w = write_json(tmp_path / "w.json", weights)
    engine, oracle = M.PureInferenceEngine(w, small[1]), oracle_natif.OracleEngine(w, small[1])
    for words in (["ʃa", "le"], ["bɔ̃ʒuʁ"], [""]):
        for k in (5, 2, -1):
            assert repr(engine.analyser_avec_alternatives(words, k)) == repr(oracle.analyser_avec_alternatives(words, k))
        assert repr(engine.analyser(words)) == repr(oracle.analyser(words))


# ------------------------------------------- caller code run mid-call ---

def test_words_added_while_encoding_raise_index_error(small):
    """A `char2idx.get` that lengthens `ipa_words` leaves the new words
    without a span: the call fails as `word_starts[w]` would."""
    for method in ("analyser", "analyser_avec_alternatives"):
        engine = M.PureInferenceEngine(*small)
        words = ["ʃa", "le"]

        class Growing(dict):
            def get(self, key, default=None):
                words.append("a")
                return dict.get(self, key, default)
        engine.char2idx = Growing(engine.char2idx)
        with pytest.raises(IndexError):
            getattr(engine, method)(words)


def test_spans_far_apart_fail_at_the_first_missing_position(small):
    engine = M.PureInferenceEngine(*small)
    engine._encode_sentence = lambda words: ([2, 5, 3], [-2 ** 62, 1], [2 ** 62, 1])
    for call in (engine.analyser, engine.analyser_avec_alternatives):
        with pytest.raises(IndexError):
            call(["ʃa", "le"])


def _cell_type_with_a_hook(hook):
    class Hooked(M._LSTMCell):
        @property
        def weight_ih(self):
            hook()
            return self.__dict__["w"]

        @weight_ih.setter
        def weight_ih(self, value):
            self.__dict__["w"] = value
    return Hooked


def test_cell_attributes_that_empty_the_stack_lists(small):
    """Reading a cell's weights may run caller code that empties the lists of
    cells of the stack being packed; the cells already taken stay valid."""
    engine = M.PureInferenceEngine(*small)
    source = engine.char_bilstm
    assert len(source.cells_fwd) == 1
    holder = []

    def empty_lists():
        for stack in holder:
            stack.cells_fwd.clear()
            stack.cells_bwd.clear()
    Hooked = _cell_type_with_a_hook(empty_lists)

    def copy_of(c):
        return Hooked(c.weight_ih, c.weight_hh, c.bias_ih, c.bias_hh, c.hidden_size)
    x = [list(r) for r in engine.char_embedding[:4]]
    expected = source.forward(x)
    stack = M._BiLSTM([copy_of(c) for c in source.cells_fwd], [copy_of(c) for c in source.cells_bwd],
                      source.hidden_size)
    holder.append(stack)
    assert stack.forward(x) == expected
    assert stack.cells_fwd == [] and stack.cells_bwd == []


def test_build_lstm_handing_back_a_stack_in_use(small):
    """A `_BiLSTM` global that returns an existing, already packed stack while
    that stack's packed form is being checked leaves it in place."""
    engine = M.PureInferenceEngine(*small)
    armed = []
    own_bilstm, own_cell = M._BiLSTM, M._LSTMCell

    def rebuild():
        if armed:
            armed.clear()
            M._BiLSTM = lambda *args: stack
            try:
                engine._build_lstm("char_lstm", 1, engine.config["char_hidden_dim"])
            finally:
                M._BiLSTM = own_bilstm
    M._LSTMCell = _cell_type_with_a_hook(rebuild)
    try:
        stack = engine._build_lstm("char_lstm", 1, engine.config["char_hidden_dim"])
    finally:
        M._LSTMCell = own_cell
    x = [list(r) for r in engine.char_embedding[:4]]
    expected = stack.forward(x)
    armed.append(1)
    assert stack.forward(x) == expected
    assert not armed


def test_hidden_size_multiplying_the_zero_state_itself(small):
    """`[0.0] * hidden_size` hands the list to an odd hidden size: changing it
    must not change the zero states of later calls."""
    class Meddling(int):
        def __rmul__(self, other):
            other.append(1.0)
            return list.__mul__(other, int(self))
    engine = M.PureInferenceEngine(*small)
    x = [list(r) for r in engine.char_embedding[:3]]
    stack = engine.char_bilstm
    expected = stack.forward(x)
    own = M._dot
    M._dot = lambda a, b: own(a, b)  # the literal route
    try:
        stack.hidden_size = Meddling(stack.hidden_size)
        stack.forward(x)  # this call's states are odd; later calls' must not be
        stack.hidden_size = int(stack.hidden_size)
        assert stack.forward(x) == expected
    finally:
        M._dot = own


def test_layer_count_beyond_64_bits_runs_until_a_missing_cell(small):
    stack = M.PureInferenceEngine(*small).char_bilstm
    stack.num_layers = 10 ** 30
    with pytest.raises(IndexError):
        stack.forward([[0.5] * len(stack.cells_fwd[0].weight_ih[0])])


def test_nan_rows_sort_with_the_built_in_sort(tmp_path, small, monkeypatch):
    """Rows holding NaN are sorted by the interpreter's own list sort, which a
    replaced `builtins.sorted` cannot change."""
    import builtins
    weights = load_json(small[0])
    weights["p2g_head.bias"]["data"][0] = NAN
    w = write_json(tmp_path / "w.json", weights)
    engine = M.PureInferenceEngine(w, small[1])
    expected = repr(engine.analyser_avec_alternatives(["ʃa", "le"], 3))
    monkeypatch.setattr(builtins, "sorted", lambda *args, **kw: [10 ** 6, 5, 3])
    assert repr(engine.analyser_avec_alternatives(["ʃa", "le"], 3)) == expected


def test_embedding_rows_of_width_zero(tmp_path, small):
    """An embedding of empty rows (and input weights of empty rows) is a valid
    if useless network: the gates are the biases alone."""
    weights, vocab = load_json(small[0]), load_json(small[1])
    rows = weights["char_embedding.weight"]["shape"][0]
    weights["char_embedding.weight"] = {"shape": [rows, 0], "data": []}
    for suffix in ("", "_reverse"):
        entry = weights["char_lstm.weight_ih_l0" + suffix]
        entry["shape"][1], entry["data"] = 0, []
    w, v = write_json(tmp_path / "w.json", weights), write_json(tmp_path / "v.json", vocab)
    engine, oracle = M.PureInferenceEngine(w, v), oracle_natif.OracleEngine(w, v)
    for words in (["ʃa", "le"], ["", "bɔ̃ʒuʁ"]):
        assert engine.analyser_avec_alternatives(words, 3) == oracle.analyser_avec_alternatives(words, 3)


def test_matvec_looks_up_dot_for_every_row():
    """A number whose product replaces `_dot` mid-call: the later rows go
    through the new function, as the name lookup in the loop would."""
    own = M._dot

    class Swapping(float):
        def __mul__(self, other):
            M._dot = lambda a, b: -1.0
            return float(self) * other
    try:
        assert M._matvec([[Swapping(2.0)], [3.0]], [1.0]) == [2.0, -1.0]
    finally:
        M._dot = own


# ------------------------------------------- namespaces and look-ups ---

REIMPORT = r"""
import importlib, json, sys
w, v = sys.argv[1:3]
words = ["ʃa", "le", "bɔ̃ʒuʁ"]
first = importlib.import_module("talvero_p2g.moteur_natif")
old = first.PureInferenceEngine(w, v)
before = old.analyser_avec_alternatives(words)
del sys.modules["talvero_p2g.moteur_natif"]
m = importlib.import_module("talvero_p2g.moteur_natif")
assert m is not first
new = m.PureInferenceEngine(w, v)
own_dot = m._dot
{change}
print(json.dumps([old.analyser_avec_alternatives(words) == before,
                  first.PureInferenceEngine(w, v).analyser_avec_alternatives(words) == before,
                  new.analyser_avec_alternatives(words) == before,
                  m.PureInferenceEngine(w, v).analyser_avec_alternatives(words) == before]))
"""


@pytest.mark.parametrize("change", [
    "m.reconstruct_ortho = lambda labels: '|'.join(labels)",
    "m._dot = lambda a, b: 0.5 * own_dot(a, b)",
    "m._LSTMCell.forward = lambda self, x, h, c: ([0.0] * len(h), c)",
])
def test_a_module_imported_again_is_steered_by_its_own_namespace(small, change):
    """Engines of a module imported again follow that module's names; the
    first module's engines keep following theirs."""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", REIMPORT.replace("{change}", change), *small],
                         capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [True, True, False, False]


def _watched(base, log, hook=None):
    """A subclass of `base` that records every attribute request."""
    class Watched(base):
        def __getattribute__(self, name):
            log.append(name)
            if hook:
                hook(self, name)
            return object.__getattribute__(self, name)
    return Watched


@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
@pytest.mark.parametrize("index", [0, 4])
def test_the_engine_asks_what_the_python_reading_asks(models, method, index):
    """The same attribute requests, in the same order and number, as the
    Python reading run on the same engine."""
    log = []
    engine = _watched(M.PureInferenceEngine, log)(*models[index])
    for words in (["ʃa", "", "bɔ̃ʒuʁ"], ["le"]):
        log.clear()
        got = getattr(M.PureInferenceEngine, method)(engine, words)
        asked, log[:] = list(log), []
        assert got == getattr(oracle_natif.OracleEngine, method)(engine, words)
        assert asked == log
        tokens = sum(map(len, words)) + len(words) + 1
        assert asked.count("char2idx") == asked.count("char_embedding") == tokens


def test_stacks_and_cells_are_asked_what_the_python_reading_asks(small):
    """A stack asks for its layer count, each layer's hidden size and cells,
    and each step for the cell's `forward` and what the cell's own `forward`
    reads, as the Python reading does, packed or not."""
    engine = M.PureInferenceEngine(*small)
    log = []
    Cell, Stack = _watched(M._LSTMCell, log), _watched(M._BiLSTM, log)
    source = engine.char_bilstm

    def copies(cells):
        return [Cell(c.weight_ih, c.weight_hh, c.bias_ih, c.bias_hh, c.hidden_size) for c in cells]
    stack = Stack(copies(source.cells_fwd), copies(source.cells_bwd), source.hidden_size)
    [cell] = copies(source.cells_fwd[:1])
    x = [list(r) for r in engine.char_embedding[:4]]
    h0 = [0.0] * source.hidden_size
    runs = [(M._BiLSTM.forward, stack, (x,)), (M._BiLSTM.forward, stack, (x,)),  # packs, then its kept pack
            (oracle_natif._BiLSTM.forward, stack, (x,)),
            (M._LSTMCell.forward, cell, (x[0], h0, h0)), (oracle_natif._LSTMCell.forward, cell, (x[0], h0, h0))]
    results, asked = [], []
    for run, obj, args in runs:
        log.clear()
        results.append(run(obj, *args))
        asked.append(list(log))
    assert results[0] == results[1] == results[2] == source.forward(x)
    assert results[3] == results[4]
    assert asked[0] == asked[1] == asked[2]
    assert asked[0].count("forward") == 2 * len(x)
    assert asked[3] == asked[4] == ["hidden_size", "weight_ih", "bias_ih", "weight_hh", "bias_hh"]


def _on_third(name, act):
    """A hook that runs `act(obj)` at the third request of `name`."""
    seen = []

    def hook(obj, requested):
        if requested == name:
            seen.append(1)
            if len(seen) == 3:
                act(obj)
    return hook


def _new_p2g_bias(module):
    return lambda e: object.__setattr__(e, "p2g_bias", [float(i % 3) for i in range(len(e.p2g_bias))])


def _argmax_to_last(module):
    return lambda e: setattr(module, "_argmax", lambda x: len(x) - 1)


@pytest.mark.parametrize("method", ["analyser", "analyser_avec_alternatives"])
@pytest.mark.parametrize("change", [_new_p2g_bias, _argmax_to_last])
def test_a_request_that_runs_caller_code_mid_word(models, method, change):
    """A `__getattribute__` that replaces a tensor or a list function at the
    third request of `p2g_weight`: the positions from there on use the new
    one, as in the Python reading run on the same kind of engine."""
    words = ["ʃabɔ̃", "le", "ʒuʁ"]
    results = []
    for module, run in ((M, M.PureInferenceEngine), (oracle_natif, oracle_natif.OracleEngine)):
        own = module._argmax
        engine = _watched(M.PureInferenceEngine, [], _on_third("p2g_weight", change(module)))(*models[0])
        try:
            results.append(getattr(run, method)(engine, words))
        finally:
            module._argmax = own
    assert results[0] == results[1]


def _new_weight_hh(cell):
    object.__setattr__(cell, "weight_hh", [[0.5 * v for v in row] for row in cell.weight_hh])


def _halved_dot(cell):
    M._dot = lambda a, b, own=M._dot: 0.5 * own(a, b)


@pytest.mark.parametrize("change", [_new_weight_hh, _halved_dot])
def test_a_cell_request_that_runs_caller_code_mid_direction(small, change):
    """The third request of a cell's `weight_ih` (its third step) changes its
    recurrent weights or `_dot`: that step and the later ones run with the
    new one, the earlier ones as before."""
    engine = M.PureInferenceEngine(*small)
    source = engine.char_bilstm
    x = [list(r) for r in engine.char_embedding[:5]]
    results = []
    for run in (M._BiLSTM.forward, oracle_natif._BiLSTM.forward):
        Cell = _watched(M._LSTMCell, [], _on_third("weight_ih", change))
        fwd, bwd = ([Cell(c.weight_ih, c.weight_hh, c.bias_ih, c.bias_hh, c.hidden_size) for c in cells]
                    for cells in (source.cells_fwd, source.cells_bwd))
        own = M._dot
        try:
            results.append(run(M._BiLSTM(fwd, bwd, source.hidden_size), x))
        finally:
            M._dot = own
    assert results[0] == results[1]
    before, h = source.forward(x), source.hidden_size
    assert [r[:h] for r in results[0][:2]] == [r[:h] for r in before[:2]]
    assert results[0][2][:h] != before[2][:h]


def test_own_method_found_unbound_is_called_as_found(small):
    # In the instance dict the class's own function is not bound: the call
    # passes no `self`, as it would from Python.
    from talvero_p2g.moteur_natif import PureInferenceEngine

    engine = PureInferenceEngine(*small)
    engine._encode_sentence = PureInferenceEngine._encode_sentence
    with pytest.raises(TypeError) as expected:
        PureInferenceEngine._encode_sentence(["ab"])
    with pytest.raises(TypeError) as got:
        engine.analyser(["ab"])
    assert str(got.value) == str(expected.value)
