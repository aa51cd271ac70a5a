import collections
import io
import math
import pickle

import numpy as np
import pytest
import torch

from talvero_p2g import modele
from talvero_p2g.modele import MultiTaskLoss, UnifiedP2G

torch.set_num_threads(2)

MORPHO = {"Number": 3, "Gender": 3}
SMALL = dict(char_embed_dim=6, char_hidden_dim=5, char_num_layers=2, word_hidden_dim=4, word_num_layers=1)
HC, HW = SMALL["char_hidden_dim"], SMALL["word_hidden_dim"]

# Two sentences: "<BOS> w w <SEP> w w <EOS>" and "<BOS> w w <EOS>" + padding.
BATCH = dict(
    char_ids=torch.tensor([[2, 5, 6, 3, 7, 8, 4], [2, 9, 5, 4, 0, 0, 0]]),
    char_lengths=torch.tensor([7, 4]),
    word_starts=torch.tensor([[1, 4], [1, 0]]),
    word_ends=torch.tensor([[2, 5], [2, 0]]),
    word_lengths=torch.tensor([2, 1]),
)


def small_net(word_feedback=False, morpho=None, seed=0, **kw):
    torch.manual_seed(seed)
    sizes = {**SMALL, **kw}
    return UnifiedP2G(12, 9, 7, dict(MORPHO) if morpho is None else morpho, word_feedback=word_feedback,
                      **sizes).eval()


@pytest.fixture
def export_mode(monkeypatch):
    """Makes the network believe an ONNX export is tracing it; packing would fail."""
    monkeypatch.setattr(torch.onnx, "is_in_onnx_export", lambda: True)

    def no_packing(*args, **kwargs):
        raise AssertionError("packed during an export")

    monkeypatch.setattr(modele, "pack_padded_sequence", no_packing)


def capture(module, store, key, what="output"):
    """Records a submodule's input or output (its last call)."""
    if what == "input":
        return module.register_forward_pre_hook(lambda m, args: store.__setitem__(key, args[0]))
    return module.register_forward_hook(lambda m, args, out: store.__setitem__(key, out))


def unpacked(x):
    if isinstance(x, torch.nn.utils.rnn.PackedSequence):
        return torch.nn.utils.rnn.pad_packed_sequence(x, batch_first=True)[0]
    return x[0] if isinstance(x, tuple) else x


# --------------------------------------------------------------- structure ---


def expected_params(n_chars=50, n_et=120, n_pos=20, morpho=MORPHO, e=64, hc=160, lc=2, hw=192, lw=1,
                    feedback=False):
    out = [("char_embedding.weight", (n_chars, e))]
    for prefix, hidden, layers, first_in in (("char_lstm", hc, lc, e), ("word_lstm", hw, lw, 2 * hc)):
        for k in range(layers):
            for suffix in ("", "_reverse"):
                inp = first_in if k == 0 else 2 * hidden
                out += [(f"{prefix}.weight_ih_l{k}{suffix}", (4 * hidden, inp)),
                        (f"{prefix}.weight_hh_l{k}{suffix}", (4 * hidden, hidden)),
                        (f"{prefix}.bias_ih_l{k}{suffix}", (4 * hidden,)),
                        (f"{prefix}.bias_hh_l{k}{suffix}", (4 * hidden,))]
    out += [("p2g_head.weight", (n_et, 2 * hc + (2 * hw if feedback else 0))), ("p2g_head.bias", (n_et,)),
            ("pos_head.weight", (n_pos, 2 * hw)), ("pos_head.bias", (n_pos,))]
    for feat, count in morpho.items():
        out += [(f"morpho_heads.{feat}.weight", (count, 2 * hw)), (f"morpho_heads.{feat}.bias", (count,))]
    return out


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {}),
        ({"word_feedback": True}, {"feedback": True}),
        ({"char_num_layers": 1, "word_num_layers": 2, "dropout": 0.5}, {"lc": 1, "lw": 2}),
        ({"char_embed_dim": 8, "char_hidden_dim": 3, "word_hidden_dim": 5, "char_num_layers": 3},
         {"e": 8, "hc": 3, "hw": 5, "lc": 3}),
    ],
)
def test_parameter_names_and_shapes(kwargs, expected):
    net = UnifiedP2G(50, 120, 20, dict(MORPHO), **kwargs)
    params = [(name, tuple(p.shape)) for name, p in net.named_parameters()]
    assert params == expected_params(**expected)
    assert list(net.state_dict()) == [name for name, _ in params]
    assert [name for name, _ in net.named_children()] == [
        "char_embedding", "char_lstm", "char_dropout", "word_lstm", "word_dropout", "p2g_head", "pos_head",
        "morpho_heads"]


def test_default_network_has_33_parameters_and_zero_padding_row():
    net = UnifiedP2G(50, 120, 20, {"Number": 3, "Gender": 3})
    assert len(list(net.parameters())) == 33
    assert net.char_embedding.padding_idx == 0
    assert torch.count_nonzero(net.char_embedding.weight[0]) == 0
    assert (net.n_chars, net.char_hidden_dim, net.word_hidden_dim, net.word_feedback) == (50, 160, 192, False)
    assert net.char_lstm.dropout == 0.3 and net.word_lstm.dropout == 0.0
    assert net.char_dropout.p == net.word_dropout.p == 0.3


def test_single_layer_lstms_get_no_inter_layer_dropout():
    net = UnifiedP2G(5, 4, 3, {}, char_num_layers=1, word_num_layers=2, dropout=0.5)
    assert net.char_lstm.dropout == 0.0
    assert net.word_lstm.dropout == 0.5
    assert len(net.morpho_heads) == 0
    assert net.get_config()["morpho_label_sizes"] == {}


@pytest.mark.parametrize(
    "kwargs, key, stored",
    [
        ({"n_chars": 50.9}, "n_chars", 50),
        ({"n_chars": True}, "n_chars", 1),
        ({"n_chars": np.int64(7)}, "n_chars", 7),
        ({"char_hidden_dim": torch.tensor(4)}, "char_hidden_dim", 4),
        ({"dropout": 0}, "dropout", 0.0),
        ({"dropout": np.float32(0.25)}, "dropout", 0.25),
        ({"word_feedback": 1}, "word_feedback", True),
        ({"word_feedback": None}, "word_feedback", False),
        ({"word_feedback": "yes"}, "word_feedback", True),
    ],
)
def test_argument_conversions(kwargs, key, stored):
    args = {"n_chars": 10, "n_etiquettes": 4, "n_pos_labels": 3, "morpho_label_sizes": {}, **kwargs}
    net = UnifiedP2G(**args)
    value = net.get_config()[key]
    assert value == stored and type(value) is type(stored)
    if key == "n_chars":
        assert net.char_embedding.num_embeddings == stored and net.n_chars == stored
    if key == "word_feedback":
        assert net.word_feedback is stored


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"n_chars": "50"}, TypeError,
         r"^Argument 'n_chars' has incorrect type \(expected int, got str\)$"),
        ({"word_num_layers": None}, TypeError, r"Argument 'word_num_layers' .*expected int, got NoneType"),
        # the sizes are converted before the dict is tested, whatever their position
        ({"char_embed_dim": [], "morpho_label_sizes": None}, TypeError, "'char_embed_dim'"),
        ({"dropout": "0.3", "morpho_label_sizes": None}, TypeError, "real number"),
        ({"morpho_label_sizes": None}, TypeError,
         r"^Argument 'morpho_label_sizes' has incorrect type \(expected dict, got NoneType\)$"),
        ({"morpho_label_sizes": collections.OrderedDict(a=2)}, TypeError,
         r"Argument 'morpho_label_sizes' has incorrect type \(expected dict, got (collections\.)?OrderedDict"),
        ({"char_num_layers": 0}, ValueError, "num_layers"),
        ({"dropout": 1.5}, ValueError, "dropout"),
        ({"n_chars": -1}, RuntimeError, "negative dimension"),
        ({"morpho_label_sizes": {"a.b": 2}}, KeyError, "a.b"),
        ({"morpho_label_sizes": {"Number": "3"}}, TypeError, None),
        ({"bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
    ],
)
def test_construction_errors(kwargs, error, match):
    args = {"n_chars": 10, "n_etiquettes": 4, "n_pos_labels": 3, "morpho_label_sizes": {}, **kwargs}
    with pytest.raises(error, match=match):
        UnifiedP2G(**args)


def test_missing_and_surplus_positional_arguments():
    with pytest.raises(TypeError):
        UnifiedP2G(10, 4, 3)
    with pytest.raises(TypeError):
        UnifiedP2G(10, 4, 3, {}, 1, 2, 1, 2, 1, 0.1, False, "extra")


# ----------------------------------------------------------- configuration ---


def test_get_config_is_a_new_dict_sharing_the_morphology_dict():
    sizes = {"Number": 3}
    net = UnifiedP2G(10, 4, 3, sizes, dropout=0.1)
    a, b = net.get_config(), net.get_config()
    assert a is not b and a == b
    assert list(a) == ["n_chars", "n_etiquettes", "n_pos_labels", "morpho_label_sizes", "char_embed_dim",
                       "char_hidden_dim", "char_num_layers", "word_hidden_dim", "word_num_layers", "dropout",
                       "word_feedback"]
    assert a["morpho_label_sizes"] is sizes and b["morpho_label_sizes"] is sizes
    a["extra"] = 1
    assert "extra" not in b and "extra" not in net.get_config()
    assert "_config" not in net.state_dict()


def test_from_config_round_trip_builds_fresh_parameters():
    net = small_net(word_feedback=True)
    torch.manual_seed(123)
    copy = UnifiedP2G.from_config(net.get_config())
    assert type(copy) is UnifiedP2G
    assert copy.get_config() == net.get_config()
    assert [(n, p.shape) for n, p in copy.named_parameters()] == [(n, p.shape) for n, p in net.named_parameters()]
    assert not torch.equal(copy.p2g_head.weight, net.p2g_head.weight)


def test_from_config_defaults_and_subclass():
    class Sub(UnifiedP2G):
        pass

    net = Sub.from_config({"n_chars": 5, "n_etiquettes": 4, "n_pos_labels": 3, "morpho_label_sizes": {}})
    assert type(net) is Sub
    assert net.get_config()["char_hidden_dim"] == 160 and net.get_config()["dropout"] == 0.3


@pytest.mark.parametrize(
    "config, match",
    [
        ({**small_net().get_config(), "lex_feature_dim": 24}, "unexpected keyword argument 'lex_feature_dim'"),
        (collections.OrderedDict(small_net().get_config()), "Argument 'config'"),
        (None, "Argument 'config'"),
        ({"n_chars": 5}, "positional argument"),
    ],
)
def test_from_config_errors(config, match):
    with pytest.raises(TypeError, match=match):
        UnifiedP2G.from_config(config)


def test_from_config_does_not_change_the_given_dict():
    config = small_net().get_config()
    before = dict(config)
    UnifiedP2G.from_config(config)
    assert config == before


def test_pickle_and_torch_save_round_trip():
    net = small_net(word_feedback=True)
    for restored in (pickle.loads(pickle.dumps(net)), _torch_round_trip(net)):
        assert type(restored) is UnifiedP2G
        assert restored.get_config() == net.get_config()
        assert list(restored.state_dict()) == list(net.state_dict())
        a, b = net(**BATCH), restored(**BATCH)
        assert list(a) == list(b) and all(torch.equal(a[k], b[k]) for k in a)


def _torch_round_trip(net):
    buf = io.BytesIO()
    torch.save(net, buf)
    buf.seek(0)
    return torch.load(buf, weights_only=False)


# ----------------------------------------------------------------- forward ---


def test_full_packed_call_shapes_keys_and_padding_rows():
    net = small_net()
    out = net(**BATCH)
    assert list(out) == ["p2g_logits", "pos_logits", "morpho_Number_logits", "morpho_Gender_logits"]
    assert out["p2g_logits"].shape == (2, 7, 9)
    assert out["pos_logits"].shape == (2, 2, 7)
    assert out["morpho_Gender_logits"].shape == (2, 2, 3)
    # beyond a sentence's length the unpacked rows are zeros: logits = bias
    assert torch.allclose(out["p2g_logits"][1, 4:], net.p2g_head.bias.expand(3, -1))
    assert torch.allclose(out["pos_logits"][1, 1], net.pos_head.bias)
    assert torch.allclose(out["morpho_Number_logits"][1, 1], net.morpho_heads["Number"].bias)
    assert not torch.allclose(out["p2g_logits"][1, 3], net.p2g_head.bias)


def test_word_vectors_join_forward_end_and_backward_start(export_mode):
    # unpacked (export) path: the word LSTM sees every slot, padded ones too
    net = small_net()
    seen = {}
    capture(net.char_lstm, seen, "char")
    capture(net.word_lstm, seen, "words", what="input")
    net(**BATCH)
    char_out, words = unpacked(seen["char"]), seen["words"]
    assert torch.equal(words[0, 1], torch.cat([char_out[0, 5, :HC], char_out[0, 4, HC:]]))
    assert torch.equal(words[0, 0], torch.cat([char_out[0, 2, :HC], char_out[0, 1, HC:]]))
    assert torch.equal(words[1, 1], char_out[1, 0])  # padded slot: both halves at position 0


def test_word_edges_are_clamped_into_the_sequence(export_mode):
    net = small_net()
    seen = {}
    capture(net.char_lstm, seen, "char")
    capture(net.word_lstm, seen, "words", what="input")
    net(BATCH["char_ids"], None, torch.tensor([[-3, 1], [9, 0]]), torch.tensor([[40, 2], [-1, 0]]),
        torch.tensor([2, 2]))
    char_out, words = unpacked(seen["char"]), seen["words"]
    assert torch.equal(words[0, 0], torch.cat([char_out[0, 6, :HC], char_out[0, 0, HC:]]))
    assert torch.equal(words[1, 0], torch.cat([char_out[1, 0, :HC], char_out[1, 6, HC:]]))


def test_word_feedback_gives_each_position_its_word_output():
    net = small_net(word_feedback=True)
    seen = {}
    capture(net.p2g_head, seen, "p2g_in", what="input")
    capture(net.word_dropout, seen, "word_out")
    out = net(**BATCH)
    assert out["p2g_logits"].shape == (2, 7, 9)
    fb, word_out = seen["p2g_in"][..., 2 * HC:], seen["word_out"]
    assert fb.shape == (2, 7, 2 * HW)
    for b, t, slot in [(0, 1, 0), (0, 2, 0), (0, 4, 1), (0, 5, 1), (1, 1, 0), (1, 2, 0)]:
        assert torch.equal(fb[b, t], word_out[b, slot])
    for b, t in [(0, 0), (0, 3), (0, 6), (1, 0), (1, 3), (1, 4), (1, 5), (1, 6)]:
        assert torch.count_nonzero(fb[b, t]) == 0
    assert torch.count_nonzero(word_out[1, 1]) == 0  # position 0 of sentence 1 took this zero row


def test_overlapping_spans_take_the_lower_slot():
    net = small_net(word_feedback=True)
    seen = {}
    capture(net.p2g_head, seen, "p2g_in", what="input")
    capture(net.word_dropout, seen, "word_out")
    net(torch.tensor([[2, 5, 6, 7, 8, 4]]), torch.tensor([6]), torch.tensor([[1, 2]]), torch.tensor([[3, 4]]),
        torch.tensor([2]))
    fb, word_out = seen["p2g_in"][0, :, 2 * HC:], seen["word_out"][0]
    for t, slot in [(1, 0), (2, 0), (3, 0), (4, 1)]:
        assert torch.equal(fb[t], word_out[slot])


def test_unpacked_character_level_runs_backward_through_padding():
    net = small_net()
    packed = net(**BATCH)["p2g_logits"]
    plain = net(BATCH["char_ids"], None, BATCH["word_starts"], BATCH["word_ends"], BATCH["word_lengths"])
    assert plain["p2g_logits"].shape == (2, 7, 9)
    assert torch.allclose(plain["p2g_logits"][0], packed[0], atol=1e-6)
    assert not torch.allclose(plain["p2g_logits"][1, :4], packed[1, :4])


def test_packed_widths_follow_the_longest_length():
    net = small_net()
    wide = torch.cat([BATCH["char_ids"], torch.zeros(2, 2, dtype=torch.long)], dim=1)
    out = net(wide, BATCH["char_lengths"], torch.tensor([[1, 4, 0], [1, 0, 0]]),
              torch.tensor([[2, 5, 0], [2, 0, 0]]), BATCH["word_lengths"])
    assert out["p2g_logits"].shape == (2, 7, 9)
    assert out["pos_logits"].shape == (2, 2, 7)
    # a length of 0 runs as 1
    out = net(BATCH["char_ids"], torch.tensor([7, 0]), BATCH["word_starts"], BATCH["word_ends"],
              torch.tensor([2, 0]))
    assert out["p2g_logits"].shape == (2, 7, 9) and out["pos_logits"].shape == (2, 2, 7)
    assert torch.allclose(out["p2g_logits"][1, 1:], net.p2g_head.bias.expand(6, -1))
    assert not torch.allclose(out["pos_logits"][1, 0], net.pos_head.bias)


@pytest.mark.parametrize("missing", ["word_starts", "word_ends", "word_lengths"])
@pytest.mark.parametrize("feedback", [False, True])
def test_character_only_call(missing, feedback):
    net = small_net(word_feedback=feedback)
    seen = {}
    capture(net.p2g_head, seen, "p2g_in", what="input")
    out = net(**{**BATCH, missing: None})
    assert list(out) == ["p2g_logits"]
    assert out["p2g_logits"].shape == (2, 7, 9)
    assert seen["p2g_in"].shape[-1] == 2 * HC + (2 * HW if feedback else 0)
    if feedback:
        assert torch.count_nonzero(seen["p2g_in"][..., 2 * HC:]) == 0
        assert out["p2g_logits"].dtype == torch.float32


def test_export_mode_packs_nothing(export_mode):
    net = small_net(word_feedback=True)
    wide = torch.cat([BATCH["char_ids"], torch.zeros(2, 2, dtype=torch.long)], dim=1)
    starts = torch.tensor([[1, 4, 0], [1, 0, 0]])
    ends = torch.tensor([[2, 5, 0], [2, 0, 0]])
    out = net(wide, BATCH["char_lengths"], starts, ends, BATCH["word_lengths"])
    assert out["p2g_logits"].shape == (2, 9, 9)
    assert out["pos_logits"].shape == (2, 3, 7)
    only = net(wide, BATCH["char_lengths"], starts, ends, None)
    assert list(only) == ["p2g_logits"] and only["p2g_logits"].shape == (2, 9, 9)


def test_globals_are_looked_up_at_call_time(monkeypatch):
    calls = []
    real_pack, real_unpack = modele.pack_padded_sequence, modele.pad_packed_sequence
    monkeypatch.setattr(modele, "pack_padded_sequence", lambda *a, **k: calls.append("pack") or real_pack(*a, **k))
    monkeypatch.setattr(modele, "pad_packed_sequence", lambda *a, **k: calls.append("pad") or real_unpack(*a, **k))
    net = small_net()
    net(**BATCH)
    assert calls == ["pack", "pad", "pack", "pad"]
    calls.clear()
    net(BATCH["char_ids"])  # no lengths: nothing packed
    assert calls == []


def test_submodules_are_called_as_modules_in_order():
    net = small_net(word_feedback=True)
    order = []
    for name, module in net.named_modules():
        if name:
            module.register_forward_hook(lambda m, a, o, name=name: order.append(name))
    net(**BATCH)
    assert order == ["char_embedding", "char_dropout", "char_lstm", "char_dropout", "word_lstm", "word_dropout",
                     "p2g_head", "pos_head", "morpho_heads.Number", "morpho_heads.Gender"]


def test_empty_morphology_gives_two_keys():
    out = small_net(morpho={})(**BATCH)
    assert list(out) == ["p2g_logits", "pos_logits"]


def test_training_mode_draws_dropout_masks_evaluation_does_not():
    net = small_net(dropout=0.5)
    a, b = net(**BATCH), net(**BATCH)
    assert all(torch.equal(a[k], b[k]) for k in a)
    net.train()
    a, b = net(**BATCH), net(**BATCH)
    assert not torch.equal(a["p2g_logits"], b["p2g_logits"])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"char_ids": torch.tensor([[2, 50]])}, IndexError),  # id outside the embedding
        ({"char_lengths": torch.tensor([9, 4])}, RuntimeError),  # length above the padded width
        ({"word_ends": torch.tensor([[2, 5, 1], [2, 0, 1]])}, RuntimeError),  # starts and ends disagree
    ],
)
def test_tensor_errors_propagate(kwargs, error):
    net = small_net(word_feedback=True)
    with pytest.raises(error):
        net(**{**BATCH, **kwargs})


def test_forward_argument_errors():
    net = small_net()
    with pytest.raises(TypeError):
        net()
    with pytest.raises(TypeError, match="unexpected keyword argument 'lengths'"):
        net(BATCH["char_ids"], lengths=None)
    with pytest.raises(TypeError):
        net(*BATCH.values(), None)


# -------------------------------------------------------------------- loss ---


def loss_inputs(seed=0):
    g = torch.Generator().manual_seed(seed)
    outputs = {"p2g_logits": torch.randn(2, 5, 6, generator=g, requires_grad=True),
               "pos_logits": torch.randn(2, 3, 4, generator=g, requires_grad=True),
               "morpho_Gender_logits": torch.randn(2, 3, 3, generator=g, requires_grad=True),
               "morpho_Number_logits": torch.randn(2, 3, 3, generator=g, requires_grad=True)}
    targets = {"p2g_ids": torch.tensor([[1, 2, 3, 0, 0], [5, 4, 1, 2, 0]]),
               "pos_ids": torch.tensor([[1, 3, 0], [2, 2, 1]]),
               "morpho_ids": {"Number": torch.tensor([[1, 2, 0], [2, 1, 1]]),
                              "Gender": torch.tensor([[2, 0, 0], [1, 1, 2]])}}
    return outputs, targets


def ce(scores, ids, smoothing=0.0):
    return torch.nn.functional.cross_entropy(scores.reshape(-1, scores.shape[-1]), ids.reshape(-1),
                                             ignore_index=0, label_smoothing=smoothing)


def test_loss_attributes():
    loss = MultiTaskLoss(w_pos=2, label_smoothing=0.1)
    assert (loss.w_p2g, loss.w_pos, loss.w_morpho, loss.label_smoothing) == (1.0, 2.0, 0.5, 0.1)
    assert type(loss.w_pos) is float
    assert loss.p2g_loss.ignore_index == 0 and loss.pos_loss.label_smoothing == 0.1
    assert loss.morpho_losses == {} and type(loss.morpho_losses) is dict
    assert [name for name, _ in loss.named_children()] == ["p2g_loss", "pos_loss"]
    assert list(loss.parameters()) == []


@pytest.mark.parametrize("weights", [{}, {"w_p2g": 0.5, "w_pos": 2, "w_morpho": 3.0}])
def test_loss_total_and_record(weights):
    loss = MultiTaskLoss(**weights)
    outputs, targets = loss_inputs()
    total, record = loss(outputs, targets)
    assert list(record) == ["p2g", "pos", "morpho_Number", "morpho_Gender", "total"]
    assert all(type(v) is float for v in record.values())
    terms = {"p2g": ce(outputs["p2g_logits"], targets["p2g_ids"]),
             "pos": ce(outputs["pos_logits"], targets["pos_ids"]),
             "Number": ce(outputs["morpho_Number_logits"], targets["morpho_ids"]["Number"]),
             "Gender": ce(outputs["morpho_Gender_logits"], targets["morpho_ids"]["Gender"])}
    expected = (loss.w_p2g * terms["p2g"] + loss.w_pos * terms["pos"]
                + loss.w_morpho * (terms["Number"] + terms["Gender"]))
    assert torch.allclose(total, expected)
    assert record["total"] == total.item()
    assert record["morpho_Gender"] == pytest.approx(terms["Gender"].item())
    total.backward()
    assert outputs["p2g_logits"].grad is not None


def test_loss_character_only_and_skipped_terms():
    loss = MultiTaskLoss(w_p2g=2.0)
    outputs, targets = loss_inputs()
    total, record = loss({"p2g_logits": outputs["p2g_logits"]}, {"p2g_ids": targets["p2g_ids"]})
    assert list(record) == ["p2g", "total"]
    assert torch.allclose(total, 2.0 * ce(outputs["p2g_logits"], targets["p2g_ids"]))
    # pos ids without pos scores are not read; a feature without scores is skipped
    _, record = loss({"p2g_logits": outputs["p2g_logits"], "morpho_Gender_logits": outputs["morpho_Gender_logits"]},
                     {"p2g_ids": targets["p2g_ids"], "pos_ids": "never read", "morpho_ids": targets["morpho_ids"]})
    assert list(record) == ["p2g", "morpho_Gender", "total"]


def test_loss_morphology_order_follows_the_targets():
    outputs, targets = loss_inputs()
    targets["morpho_ids"] = {"Gender": targets["morpho_ids"]["Gender"], "Number": targets["morpho_ids"]["Number"]}
    _, record = MultiTaskLoss()(outputs, targets)
    assert list(record) == ["p2g", "pos", "morpho_Gender", "morpho_Number", "total"]


def test_zero_morphology_weight_still_records_the_terms():
    outputs, targets = loss_inputs()
    total, record = MultiTaskLoss(w_morpho=0)(outputs, targets)
    assert record["morpho_Number"] > 0
    assert record["total"] == pytest.approx(record["p2g"] + record["pos"])


def test_term_without_labelled_position_counts_as_zero():
    # The mean over no position would be NaN and poison every gradient.
    outputs, targets = loss_inputs()
    targets["pos_ids"] = torch.zeros(2, 3, dtype=torch.long)
    targets["morpho_ids"]["Number"] = torch.zeros(2, 3, dtype=torch.long)
    total, record = MultiTaskLoss()(outputs, targets)
    assert record["pos"] == 0.0 and record["morpho_Number"] == 0.0
    assert math.copysign(1.0, record["pos"]) == 1.0
    assert math.isfinite(record["total"])
    assert record["total"] == pytest.approx(record["p2g"] + 0.5 * record["morpho_Gender"])
    total.backward()
    assert torch.count_nonzero(outputs["pos_logits"].grad) == 0
    assert all(torch.isfinite(t.grad).all() for t in outputs.values())


def test_label_smoothing_of_morphology_losses_is_fixed_when_first_met():
    loss = MultiTaskLoss(label_smoothing=0.1)
    outputs, targets = loss_inputs()
    loss(outputs, {**targets, "morpho_ids": {"Number": targets["morpho_ids"]["Number"]}})
    loss.label_smoothing = 0.3
    _, record = loss(outputs, targets)
    assert loss.morpho_losses["Number"].label_smoothing == 0.1
    assert loss.morpho_losses["Gender"].label_smoothing == 0.3
    assert loss.p2g_loss.label_smoothing == 0.1
    assert record["morpho_Gender"] == pytest.approx(
        ce(outputs["morpho_Gender_logits"], targets["morpho_ids"]["Gender"], 0.3).item())
    assert "morpho_losses" not in dict(loss.named_modules())


def test_a_feature_loss_class_is_found_before_the_smoothing_is_read(monkeypatch):
    """`nn.CrossEntropyLoss(ignore_index=0, label_smoothing=self.label_smoothing)`:
    a smoothing whose reading rebinds the module's `nn` does not change the
    class of the loss it is read for."""
    made = []

    class Loss(MultiTaskLoss):
        @property
        def label_smoothing(self):
            made.append(len(made))
            fake = type("nn", (), {"CrossEntropyLoss": lambda **kw: made.append("fake")})
            monkeypatch.setattr(modele, "nn", fake)
            return self.__dict__["label_smoothing"]

        @label_smoothing.setter
        def label_smoothing(self, value):
            self.__dict__["label_smoothing"] = value

    loss = Loss()
    outputs, targets = loss_inputs()
    loss(outputs, {**targets, "morpho_ids": {"Number": targets["morpho_ids"]["Number"]}})
    assert made == [0] and isinstance(loss.morpho_losses["Number"], torch.nn.CrossEntropyLoss)


def test_a_feature_loss_finds_each_method_before_its_arguments(monkeypatch):
    """`nn.CrossEntropyLoss(...).to(scores.device)`, then the term
    `loss(scores.reshape(-1, scores.size(-1)), ...)`: `to` is looked up on the
    new loss before the device is read, `reshape` before `size`."""
    log = []

    class Loss(torch.nn.CrossEntropyLoss):
        def __getattribute__(self, name):
            if name == "to":
                log.append("loss.to")
            return super().__getattribute__(name)

    watched = []

    class Scores(torch.Tensor):
        def __getattribute__(self, name):
            if name in ("device", "reshape", "size") and any(self is w for w in watched):
                log.append("scores." + name)
            return super().__getattribute__(name)

    loss = MultiTaskLoss()
    monkeypatch.setattr(modele, "nn", type("nn", (), {"CrossEntropyLoss": Loss}))
    outputs, targets = loss_inputs()
    scores = outputs["morpho_Number_logits"].as_subclass(Scores)
    watched.append(scores)
    _, record = loss({"p2g_logits": outputs["p2g_logits"], "morpho_Number_logits": scores},
                     {"p2g_ids": targets["p2g_ids"], "morpho_ids": {"Number": targets["morpho_ids"]["Number"]}})
    assert log == ["loss.to", "scores.device", "scores.reshape", "scores.size"]
    assert type(loss.morpho_losses["Number"]) is Loss
    assert record["morpho_Number"] == pytest.approx(
        ce(outputs["morpho_Number_logits"], targets["morpho_ids"]["Number"]).item())


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: MultiTaskLoss(w_p2g="1"), TypeError, "real number"),
        (lambda: MultiTaskLoss(label_smoothing=None), TypeError, "real number"),
        (lambda: MultiTaskLoss()(collections.OrderedDict(), None), TypeError, "Argument 'outputs'"),
        (lambda: MultiTaskLoss()({}, []), TypeError, "Argument 'targets'"),
        (lambda: MultiTaskLoss()({}, {"p2g_ids": 1}), KeyError, "p2g_logits"),
        (lambda: MultiTaskLoss()({"p2g_logits": torch.zeros(1, 2)}, {}), KeyError, "p2g_ids"),
        (lambda: MultiTaskLoss()(loss_inputs()[0], {"p2g_ids": loss_inputs()[1]["p2g_ids"]}), KeyError, "pos_ids"),
        (lambda: MultiTaskLoss()({"p2g_logits": torch.zeros(2, 3)}, {"p2g_ids": torch.tensor([1, 2, 1])}),
         ValueError, None),
        (lambda: MultiTaskLoss(label_smoothing=2.0)(*loss_inputs()), RuntimeError, "label_smoothing"),
    ],
)
def test_loss_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_a_training_step_lowers_the_loss():
    net = small_net(dropout=0.0).train()
    loss = MultiTaskLoss()
    targets = {"p2g_ids": torch.tensor([[0, 1, 2, 0, 3, 4, 0], [0, 5, 6, 0, 0, 0, 0]]),
               "pos_ids": torch.tensor([[1, 2], [3, 0]]),
               "morpho_ids": {"Number": torch.tensor([[1, 2], [2, 0]]), "Gender": torch.tensor([[2, 1], [1, 0]])}}
    optimiser = torch.optim.Adam(net.parameters(), lr=0.05)
    losses = []
    for _ in range(5):
        optimiser.zero_grad()
        total, record = loss(net(**BATCH), {**BATCH, **targets})
        total.backward()
        optimiser.step()
        losses.append(record["total"])
    assert losses[-1] < losses[0]
    assert torch.count_nonzero(net.char_embedding.weight[0]) == 0  # the padding row gets no gradient


# ------------------------------------------- attribute reads through `self` ---

NETWORK_ATTRIBUTES = {"n_chars", "char_hidden_dim", "word_hidden_dim", "word_feedback", "char_embedding",
                      "char_lstm", "char_dropout", "word_lstm", "word_dropout", "p2g_head", "pos_head",
                      "morpho_heads", "_config"}
LOSS_ATTRIBUTES = {"w_p2g", "w_pos", "w_morpho", "label_smoothing", "p2g_loss", "pos_loss", "morpho_losses"}


def watched(base, names):
    """A subclass of `base` that records every request for one of `names`."""
    log = []

    class Watched(base):
        def __getattribute__(self, name):
            if name in names:
                log.append(name)
            return super().__getattribute__(name)

    return Watched, log


CHAR_LEVEL = ["char_dropout", "char_embedding", "char_lstm", "char_dropout"]


@pytest.mark.parametrize(
    "feedback, batch, expected",
    [
        (False, BATCH, CHAR_LEVEL + ["char_hidden_dim", "word_lstm", "word_dropout", "word_feedback", "p2g_head",
                                     "pos_head", "morpho_heads"]),
        (True, BATCH, CHAR_LEVEL + ["char_hidden_dim", "word_lstm", "word_dropout", "word_feedback", "p2g_head",
                                    "pos_head", "morpho_heads"]),
        (False, {**BATCH, "word_lengths": None}, CHAR_LEVEL + ["word_feedback", "p2g_head"]),
        (True, {**BATCH, "word_lengths": None}, CHAR_LEVEL + ["word_feedback", "word_hidden_dim", "p2g_head"]),
    ],
)
def test_network_reads_its_attributes_where_its_python_code_would(feedback, batch, expected):
    # Each use reads the attribute again, in the order of the code, as
    # `self.char_dropout(...)` written twice would.
    Watched, log = watched(UnifiedP2G, NETWORK_ATTRIBUTES)
    torch.manual_seed(0)
    net = Watched(12, 9, 7, dict(MORPHO), word_feedback=feedback, **SMALL).eval()
    assert log == ["morpho_heads", "morpho_heads"]  # one `self.morpho_heads[name] = ...` per feature
    log.clear()
    out = net(**batch)
    assert log == expected
    reference = small_net(word_feedback=feedback)(**batch)
    assert all(torch.equal(out[k], reference[k]) for k in reference)


def test_loss_reads_its_attributes_where_its_python_code_would():
    Watched, log = watched(MultiTaskLoss, LOSS_ATTRIBUTES)
    loss = Watched()
    assert log == []
    outputs, targets = loss_inputs()
    loss(outputs, targets)
    created = ["morpho_losses", "label_smoothing", "morpho_losses", "morpho_losses"]
    assert log == ["p2g_loss", "w_p2g", "pos_loss", "w_pos", *created, *created, "w_morpho"]
    log.clear()
    loss(outputs, targets)
    assert log == ["p2g_loss", "w_p2g", "pos_loss", "w_pos"] + ["morpho_losses"] * 4 + ["w_morpho"]


def test_replaced_morphology_losses_are_asked_as_a_mapping():
    # Membership is asked with `in`, not by catching a failed lookup, so a
    # mapping that answers lookups for any key still gets its entry made.
    loss = MultiTaskLoss()
    loss.morpho_losses = collections.defaultdict(
        lambda: torch.nn.CrossEntropyLoss(ignore_index=0, label_smoothing=0.5))
    outputs, targets = loss_inputs()
    _, record = loss(outputs, targets)
    assert [(name, ce.label_smoothing) for name, ce in loss.morpho_losses.items()] == [("Number", 0.0),
                                                                                     ("Gender", 0.0)]
    assert record == MultiTaskLoss()(outputs, targets)[1]


# ------------------------------------------------ pickling and re-importing ---


def test_loss_pickle_and_torch_save_round_trip():
    loss = MultiTaskLoss(w_pos=2, label_smoothing=0.1)
    outputs, targets = loss_inputs()
    total, record = loss(outputs, targets)
    for restored in (pickle.loads(pickle.dumps(loss)), _torch_round_trip(loss)):
        assert type(restored) is MultiTaskLoss
        assert (restored.w_p2g, restored.w_pos, restored.w_morpho, restored.label_smoothing) == (1.0, 2.0, 0.5, 0.1)
        assert list(restored.morpho_losses) == ["Number", "Gender"]
        again, again_record = restored(outputs, targets)
        assert again_record == record and torch.equal(again, total)


REIMPORT = '''
import gc, importlib, sys
import torch
from talvero_p2g.modele import collate_lexique as first_collate  # noqa: F401

seen = []

class Spy:
    """Stands for a module global and records which module's code asks it."""
    def __init__(self, tag, target):
        self.tag, self.target = tag, target
    def __getattr__(self, name):
        seen.append((self.tag, name))
        return getattr(self.target, name)
    def __call__(self, *args, **kwargs):
        seen.append((self.tag, "call"))
        return self.target(*args, **kwargs)

def steer(module, tag):
    module.torch = Spy(tag, torch)
    module.nn = Spy(tag, torch.nn)
    module.pad_packed_sequence = Spy(tag, module.pad_packed_sequence)

def exercise(module):
    torch.manual_seed(0)
    net = module.UnifiedP2G(12, 9, 7, {"Number": 3}, char_embed_dim=4, char_hidden_dim=3, word_hidden_dim=3)
    module.MultiTaskLoss()
    module.collate_lexique([(torch.tensor([1, 2]), torch.tensor([1]))])
    return net

def tags():
    found = sorted({tag for tag, _ in seen})
    seen.clear()
    return found

batch = dict(char_ids=torch.tensor([[2, 5, 6, 3]]), char_lengths=torch.tensor([4]),
             word_starts=torch.tensor([[1]]), word_ends=torch.tensor([[2]]), word_lengths=torch.tensor([1]))
first = importlib.import_module("talvero_p2g.modele")
del sys.modules["talvero_p2g.modele"]
new = importlib.import_module("talvero_p2g.modele")
assert new is not first and new.UnifiedP2G is not first.UnifiedP2G
steer(first, "first")
steer(new, "new")

first_net = exercise(first).eval()
print(tags())
new_net = exercise(new).eval()
print(tags())
out = new_net(**batch)
print(tags(), list(out))
# The first module's objects outlive the module itself and still read its namespace.
del first
gc.collect()
first_net(**batch)
print(tags())
print(first_collate([(torch.tensor([1]), torch.tensor([1]))])[2].tolist(), tags())
'''


def test_module_imported_again_is_steered_by_its_own_namespace():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "['first']",
        "['new']",
        "['new'] ['p2g_logits', 'pos_logits', 'morpho_Number_logits']",
        "['first']",
        "[1] ['first']",
    ]
