"""The model-file writers of examples/, and the engines checked against the
PyTorch network on the files they write."""
import json
import random

import numpy as np
import pytest
import torch

from examples.model_files import export_onnx, main as writer_main, write_model_files
from examples.random_model import IPA_CHARS, SMALL_SIZES, build_random_model, make_random_model
from talvero_p2g.modele import UnifiedP2G

torch.set_num_threads(2)

VARIANTS = [pytest.param(sizes, fb, id=f"{name}-{'feedback' if fb else 'plain'}")
            for name, sizes in (("small", SMALL_SIZES), ("default", None)) for fb in (False, True)]


def encode(words, char2idx):
    """The engines' character sequence: ids (absent tokens as 1) and spans."""
    tokens, starts, ends = ["<BOS>"], [], []
    for i, word in enumerate(words):
        if i:
            tokens.append("<SEP>")
        starts.append(len(tokens))
        tokens.extend(word)
        ends.append(len(tokens) - 1)
    tokens.append("<EOS>")
    return [char2idx.get(t, 1) for t in tokens], starts, ends


def random_sentences(n, seed, max_words=6):
    """Sentences of IPA words, with empty words and characters unknown to the vocabulary."""
    rng = random.Random(seed)
    alphabet = IPA_CHARS + ["X", "q", "€", "\u0301"]
    sentences = []
    for _ in range(n):
        words = []
        for _ in range(rng.randint(1, max_words)):
            length = rng.choice([0, 1, 2, 3, 4, 5, 7]) if rng.random() > 0.08 else 0
            words.append("".join(rng.choice(alphabet) for _ in range(length)))
        sentences.append(words)
    return sentences


def batch_of(sentences, char2idx):
    encoded = [encode(words, char2idx) for words in sentences]
    T = max(len(ids) for ids, _, _ in encoded)
    W = max(len(s) for _, s, _ in encoded)
    char_ids = torch.zeros(len(encoded), T, dtype=torch.long)
    starts = torch.zeros(len(encoded), W, dtype=torch.long)
    ends = torch.zeros(len(encoded), W, dtype=torch.long)
    for b, (ids, s, e) in enumerate(encoded):
        char_ids[b, :len(ids)] = torch.tensor(ids)
        starts[b, :len(s)] = torch.tensor(s)
        ends[b, :len(e)] = torch.tensor(e)
    lengths = torch.tensor([len(ids) for ids, _, _ in encoded])
    word_lengths = torch.tensor([len(s) for _, s, _ in encoded])
    return char_ids, lengths, starts, ends, word_lengths, encoded


# ------------------------------------------------------------------ writers ---


def test_files_hold_config_vocabularies_and_exact_weights(tmp_path):
    model, vocabs = build_random_model(seed=3, sizes=SMALL_SIZES)
    paths = write_model_files(model, vocabs, tmp_path / "out", onnx=False)
    assert paths["onnx"] is None
    vocab = json.loads(paths["vocab"].read_text(encoding="utf-8"))
    assert list(vocab) == ["config", "vocabs"]
    assert vocab["config"] == model.get_config()
    assert vocab["vocabs"] == vocabs
    assert list(vocab["vocabs"]["morpho_vocabs"]) == list(model.morpho_heads)
    weights = json.loads(paths["weights"].read_text(encoding="utf-8"))
    state = model.state_dict()
    assert list(weights) == list(state)
    for name, tensor in state.items():
        assert weights[name]["shape"] == list(tensor.shape)
        data = torch.tensor(weights[name]["data"], dtype=torch.float64).reshape(tensor.shape)
        assert torch.equal(data, tensor.double()), name  # row-major and exact


def test_random_models_are_reproducible_and_seeded(tmp_path):
    a = make_random_model(tmp_path / "a", seed=5, sizes=SMALL_SIZES, onnx=False)
    b = make_random_model(tmp_path / "b", seed=5, sizes=SMALL_SIZES, onnx=False)
    c = make_random_model(tmp_path / "c", seed=6, sizes=SMALL_SIZES, onnx=False)
    assert a["weights"].read_bytes() == b["weights"].read_bytes()
    assert a["vocab"].read_bytes() == b["vocab"].read_bytes()
    assert a["weights"].read_bytes() != c["weights"].read_bytes()
    vocabs = json.loads(c["vocab"].read_text(encoding="utf-8"))["vocabs"]
    assert vocabs["char2idx"]["<PAD>"] == 0 and vocabs["char2idx"]["<UNK>"] == 1
    assert sorted(vocabs["p2g_label2idx"].values()) == list(range(len(vocabs["p2g_label2idx"])))


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda v: v.pop("pos2idx"), KeyError),
        (lambda v: v["morpho_vocabs"].pop("Tense"), ValueError),
        (lambda v: v["char2idx"].__setitem__("ʁ", 10_000), ValueError),
    ],
)
def test_vocabularies_that_do_not_fit_the_network_are_refused(tmp_path, change, error):
    model, vocabs = build_random_model(sizes=SMALL_SIZES)
    change(vocabs)
    with pytest.raises(error):
        write_model_files(model, vocabs, tmp_path, onnx=False)


def test_non_finite_weights_are_refused(tmp_path):
    model, vocabs = build_random_model(sizes=SMALL_SIZES)
    with torch.no_grad():
        model.pos_head.bias[0] = float("nan")
    with pytest.raises(ValueError, match="pos_head.bias"):
        write_model_files(model, vocabs, tmp_path, onnx=False)


def test_command_line_writer(tmp_path):
    model, vocabs = build_random_model(sizes=SMALL_SIZES)
    torch.save({"config": model.get_config(), "state_dict": model.state_dict()}, tmp_path / "m.pt")
    (tmp_path / "v.json").write_text(json.dumps({"vocabs": vocabs}), encoding="utf-8")
    assert writer_main([str(tmp_path / "m.pt"), str(tmp_path / "v.json"), str(tmp_path / "out"), "--no-onnx"]) == 0
    weights = json.loads((tmp_path / "out" / "unifie_p2g_weights.json").read_text(encoding="utf-8"))
    assert weights["p2g_head.bias"]["data"] == model.p2g_head.bias.tolist()


# ------------------------------------------------------------- ONNX graph ---


@pytest.mark.parametrize("sizes, feedback", VARIANTS)
def test_exported_graph_matches_torch(tmp_path, sizes, feedback):
    ort = pytest.importorskip("onnxruntime")
    model, vocabs = build_random_model(seed=11, word_feedback=feedback, sizes=sizes)
    model.train()
    path = export_onnx(model, tmp_path / "g.onnx")
    assert model.training and model.char_dropout.training  # modes restored
    model.eval()
    session = ort.InferenceSession(str(path))
    assert [i.name for i in session.get_inputs()] == ["char_ids", "word_starts", "word_ends"]
    assert all(i.type == "tensor(int64)" for i in session.get_inputs())
    names = [o.name for o in session.get_outputs()]
    assert names == ["p2g_logits", "pos_logits"] + [f"morpho_{f}_logits" for f in vocabs["morpho_vocabs"]]
    worst = 0.0
    for words in random_sentences(12, seed=1) + [["a"], ["", ""], ["lə", "ʃa"]]:
        ids, starts, ends = encode(words, vocabs["char2idx"])
        feed = {"char_ids": np.array([ids], dtype=np.int64), "word_starts": np.array([starts], dtype=np.int64),
                "word_ends": np.array([ends], dtype=np.int64)}
        got = session.run(None, feed)
        with torch.no_grad():
            ref = model(torch.tensor([ids]), None, torch.tensor([starts]), torch.tensor([ends]),
                        torch.tensor([len(words)]))
        for name, value in zip(names, got):
            assert value.shape == tuple(ref[name].shape)
            worst = max(worst, float(np.abs(value - ref[name].numpy()).max()))
    assert worst < 1e-5


# ------------------------------------------------------------ native engine ---


@pytest.mark.parametrize("sizes, n_sentences", [(SMALL_SIZES, 300), (None, 25)], ids=["small", "default"])
def test_native_engine_agrees_with_torch_in_double(tmp_path, sizes, n_sentences):
    moteur_natif = pytest.importorskip(
        "talvero_p2g.moteur_natif", reason="talvero_p2g.moteur_natif is not built yet")
    from talvero_p2g.utils.etiquettes import reconstruct_ortho

    model, vocabs = build_random_model(seed=7, sizes=sizes)
    paths = write_model_files(model, vocabs, tmp_path, onnx=False)
    engine = moteur_natif.PureInferenceEngine(str(paths["weights"]), str(paths["vocab"]))
    model = model.double()
    idx2p2g = {i: lab for lab, i in vocabs["p2g_label2idx"].items()}
    idx2pos = {i: tag for tag, i in vocabs["pos2idx"].items()}
    idx2morpho = {f: {i: v for v, i in m.items()} for f, m in vocabs["morpho_vocabs"].items()}

    sentences = random_sentences(n_sentences, seed=2)
    char_ids, lengths, starts, ends, word_lengths, encoded = batch_of(sentences, vocabs["char2idx"])
    with torch.no_grad():
        out = model(char_ids, lengths, starts, ends, word_lengths)
    p2g = out["p2g_logits"].argmax(-1)
    pos = out["pos_logits"].argmax(-1)
    morpho = {f: out[f"morpho_{f}_logits"].argmax(-1) for f in idx2morpho}
    for b, words in enumerate(sentences):
        _, s, e = encoded[b]
        expected = {
            "ipa_words": words,
            "ortho": [reconstruct_ortho([idx2p2g.get(int(p2g[b, t]), "_CONT") for t in range(s[w], e[w] + 1)])
                      for w in range(len(words))],
            "pos": [idx2pos.get(int(pos[b, w]), "NOM") for w in range(len(words))],
            "morpho": {f: [idx2morpho[f].get(int(morpho[f][b, w]), "_") for w in range(len(words))]
                       for f in idx2morpho},
        }
        assert engine.analyser(words) == expected, words
    assert engine.analyser([]) == {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
