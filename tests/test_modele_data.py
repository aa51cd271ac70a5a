"""Training data of talvero_p2g.modele: the sentence and word datasets and the
collate functions, alone and under torch's DataLoader."""
import json
import pickle
import subprocess
import sys
import unicodedata
from collections import OrderedDict
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")

from talvero_p2g import modele  # noqa: E402
from talvero_p2g.modele import (  # noqa: E402
    LexiqueP2GDataset, UnifiedP2GDataset, collate_lexique, collate_unified)

ROOT = Path(__file__).resolve().parents[1]

TABLE = {"b": ["b"], "ɔ̃": ["on"], "ʃ": ["ch"], "a": ["a"]}


def bon_chat_vocabs():
    return {
        "char2idx": {"<BOS>": 2, "<EOS>": 3, "<SEP>": 4, "b": 5, "ɔ": 6, "\u0303": 7, "a": 8},
        "p2g_label2idx": {"<PAD>": 0, "_CONT": 1, "b": 2, "on": 3, "ch": 4},
        "pos2idx": {"NOM": 1, "ADJ": 3},
        "morpho_vocabs": {"Number": {"Sing": 2}, "Gender": {"Masc": 2}, "Person": {"_": 1}},
    }


def bon_chat_tokens():
    return [
        {"form": "Bon", "phone": "bɔ̃", "pos_tag": "ADJ", "morpho": {"Number": "Sing", "Gender": "Masc"}},
        {"form": "chat", "phone": "ʃa", "pos_tag": "NOM", "morpho": {"Gender": "Masc", "Number": "Sing"}},
    ]


def token(form, phone, pos="NOM", morpho=None):
    return {"form": form, "phone": phone, "pos_tag": pos, "morpho": morpho or {}}


def as_lists(example):
    return {k: ({f: t.tolist() for f, t in v.items()} if k == "morpho_ids" else v.tolist())
            for k, v in example.items()}


@pytest.fixture
def fake_aligner(monkeypatch):
    """Replaces the aligner that the dataset imports at construction; records calls."""
    import talvero_p2g.utils.aligneur as aligneur

    calls = []
    answers = {}

    def fake(ortho, phone, table):
        calls.append((ortho, phone))
        return answers.get(ortho, ([], [], [], False))

    monkeypatch.setattr(aligneur, "aligner", fake)
    return calls, answers


# ----------------------------------------------------------- sentence dataset ---

def test_bon_chat_item_and_ids():
    ds = UnifiedP2GDataset([{"tokens": bon_chat_tokens()}], bon_chat_vocabs(), TABLE)
    assert ds.items == [{
        "chars": ["<BOS>", "b", "ɔ", "\u0303", "<SEP>", "ʃ", "a", "<EOS>"],
        "etiquettes": ["<PAD>", "b", "on", "_CONT", "<PAD>", "ch", "at", "<PAD>"],
        "word_starts": [1, 5],
        "word_ends": [3, 6],
        "pos_labels": ["ADJ", "NOM"],
        "morpho_labels": {"Number": ["Sing", "Sing"], "Gender": ["Masc", "Masc"], "Person": ["_", "_"]},
    }]
    ex = ds[0]
    assert list(ex) == ["char_ids", "p2g_ids", "word_starts", "word_ends", "pos_ids", "morpho_ids"]
    assert as_lists(ex) == {
        "char_ids": [2, 5, 6, 7, 4, 1, 8, 3],
        "p2g_ids": [0, 2, 3, 1, 0, 4, 0, 0],
        "word_starts": [1, 5],
        "word_ends": [3, 6],
        "pos_ids": [3, 1],
        "morpho_ids": {"Number": [2, 2], "Gender": [2, 2], "Person": [1, 1]},
    }
    tensors = [v for k, v in ex.items() if k != "morpho_ids"] + list(ex["morpho_ids"].values())
    assert all(t.dtype == torch.long and t.dim() == 1 for t in tensors)


def test_attributes_are_the_callers_objects():
    vocabs = bon_chat_vocabs()
    ds = UnifiedP2GDataset([{"tokens": bon_chat_tokens()}], vocabs, TABLE)
    assert ds.vocabs is vocabs
    for key in ("char2idx", "p2g_label2idx", "pos2idx", "morpho_vocabs"):
        assert getattr(ds, key) is vocabs[key]
    assert not hasattr(ds, "phone_to_graphs")
    assert UnifiedP2GDataset.__doc__ == "Dataset pour phrases avec toutes les annotations (P2G, POS, morpho)."


@pytest.mark.parametrize("third, chars, labels, start", [
    (token("aujourd'hui", "oʒuʁdɥi", "ADV"), list("oʒuʁdɥi"), ["<PAD>"] * 7, (8, 14)),
    (token("là", "", "ADV"), ["<UNK>"], ["<PAD>"], (8, 8)),
    (token("là", None, "ADV"), ["<UNK>"], ["<PAD>"], (8, 8)),
])
def test_third_word_variations(third, chars, labels, start):
    ds = UnifiedP2GDataset([{"tokens": bon_chat_tokens() + [third]}], bon_chat_vocabs(), TABLE)
    item = ds.items[0]
    assert item["chars"][7:] == ["<SEP>"] + chars + ["<EOS>"]
    assert item["etiquettes"][7:] == ["<PAD>"] + labels + ["<PAD>"]
    assert (item["word_starts"][2], item["word_ends"][2]) == start
    assert item["pos_labels"][2] == "ADV"
    assert len(item["chars"]) == len(item["etiquettes"]) == start[1] + 2


@pytest.mark.parametrize("form, aligned", [
    ("pomme de terre", False), ("aujourd'hui", False), ("aujourd’hui", False),
    ("peut-être", False), ("a_b", True), ("POMME", True),
])
def test_which_words_go_to_the_aligner(fake_aligner, form, aligned):
    calls, _ = fake_aligner
    ds = UnifiedP2GDataset([{"tokens": [token(form, "pɔm")]}], bon_chat_vocabs(), {})
    assert calls == ([(form.lower(), "pɔm")] if aligned else [])
    assert ds.items[0]["etiquettes"] == ["<PAD>"] * 5


def test_empty_phone_skips_aligner_but_reads_tags(fake_aligner):
    calls, _ = fake_aligner
    ds = UnifiedP2GDataset([{"tokens": [token("x", "", "PRE", {"Number": "Plur"})]}],
                           {**bon_chat_vocabs(), "morpho_vocabs": {"Number": {"Plur": 5}}}, {})
    assert calls == []
    assert ds.items[0]["chars"] == ["<BOS>", "<UNK>", "<EOS>"]
    assert ds.items[0]["pos_labels"] == ["PRE"] and ds.items[0]["morpho_labels"] == {"Number": ["Plur"]}
    assert ds[0]["char_ids"].tolist() == [2, 1, 3]  # "<UNK>" absent from char2idx: id 1


def test_capitals_never_reach_the_labels():
    items = [UnifiedP2GDataset([{"tokens": [token(f, "bɔ̃")]}], bon_chat_vocabs(), TABLE).items
             for f in ("Bon", "bon", "BON")]
    assert items[0] == items[1] == items[2]
    assert items[0][0]["etiquettes"][1:4] == ["b", "on", "_CONT"]


@pytest.mark.parametrize("answer, labels", [
    (([], [], [], False), ["<PAD>"] * 3),
    # Phonemes covering more code points than the pronunciation: "x" gets no
    # code point, the spelling check fails.
    ((["abc", "d"], ["abc", "x"], [], True), ["<PAD>"] * 3),
    # Fewer: the rest is "_CONT" and the labels pass.
    ((["a"], ["abc"], [], True), ["abc", "_CONT", "_CONT"]),
    # Markers never reach a label and the check ignores them.
    ((["a", "b", "c"], ["a", "b²", "ct°"], [], True), ["a", "b", "ct"]),
    # An empty grapheme is an empty label, not "<PAD>".
    ((["a", "b", "c"], ["abc", "", ""], [], True), ["abc", "", ""]),
])
def test_alignment_outcomes(fake_aligner, answer, labels):
    _, answers = fake_aligner
    answers["abc"] = answer
    ds = UnifiedP2GDataset([{"tokens": [token("abc", "abc")]}], bon_chat_vocabs(), {})
    assert ds.items[0]["etiquettes"] == ["<PAD>"] + labels + ["<PAD>"]


def test_aligner_result_must_unpack_to_four(fake_aligner):
    _, answers = fake_aligner
    answers["abc"] = (["a"], ["abc"], True)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        UnifiedP2GDataset([{"tokens": [token("abc", "abc")]}], bon_chat_vocabs(), {})


def test_empty_records_give_no_item():
    sents = [{"tokens": []}, {"tokens": [token("bon", "bɔ̃")]}, {"tokens": None, "other": 1},
             {"tokens": [token("chat", "ʃa")]}]
    ds = UnifiedP2GDataset(sents, bon_chat_vocabs(), TABLE)
    assert len(ds) == 2
    assert ds.items[1]["chars"] == ["<BOS>", "ʃ", "a", "<EOS>"]
    assert ds.items[1]["word_starts"] == [1] and ds.items[1]["word_ends"] == [2]


def test_morphology_features():
    vocabs = bon_chat_vocabs()
    vocabs["morpho_vocabs"] = {"Tense": {"Pres": 4}, "Number": {"Sing": 2}}
    tok = token("bon", "bɔ̃", morpho={"Number": "Sing", "Case": "Nom"})
    ds = UnifiedP2GDataset([{"tokens": [tok]}], vocabs, TABLE)
    assert ds.items[0]["morpho_labels"] == {"Tense": ["_"], "Number": ["Sing"]}
    assert {f: t.tolist() for f, t in ds[0]["morpho_ids"].items()} == {"Tense": [0], "Number": [2]}

    vocabs["morpho_vocabs"] = {}
    bare = {"form": "bon", "phone": "bɔ̃", "pos_tag": "ADJ"}  # no "morpho" at all
    ds = UnifiedP2GDataset([{"tokens": [bare]}], vocabs, TABLE)
    assert ds.items[0]["morpho_labels"] == {} and ds[0]["morpho_ids"] == {}


def test_encoding_reads_the_current_maps():
    vocabs = bon_chat_vocabs()
    ds = UnifiedP2GDataset([{"tokens": bon_chat_tokens()}], vocabs, TABLE)
    vocabs["char2idx"]["ʃ"] = 9
    vocabs["p2g_label2idx"]["at"] = 5
    assert ds[0]["char_ids"].tolist()[5] == 9
    assert ds[0]["p2g_ids"].tolist()[6] == 5
    ds.pos2idx = {"NOM": 7}
    assert ds[0]["pos_ids"].tolist() == [0, 7]
    # Items hold values only for the features known at construction.
    vocabs["morpho_vocabs"]["Mood"] = {"Ind": 1}
    with pytest.raises(KeyError, match="Mood"):
        ds[0]
    del vocabs["morpho_vocabs"]["Mood"], vocabs["morpho_vocabs"]["Person"]
    assert list(ds[0]["morpho_ids"]) == ["Number", "Gender"]


def test_examples_are_new_at_each_access():
    ds = UnifiedP2GDataset([{"tokens": bon_chat_tokens()}], bon_chat_vocabs(), TABLE)
    a, b = ds[0], ds[0]
    assert as_lists(a) == as_lists(b)
    assert a["char_ids"] is not b["char_ids"] and a["morpho_ids"] is not b["morpho_ids"]


@pytest.fixture
def two_datasets():
    sents = [{"tokens": [token("bon", "bɔ̃")]}, {"tokens": [token("chat", "ʃa")]},
             {"tokens": [token("ba", "ba")]}]
    vocabs = bon_chat_vocabs()
    words = [{"ipa": "b", "labels": ["b"]}, {"ipa": "ʃa", "labels": ["ch", "at"]},
             {"ipa": "ba", "labels": ["b", "a"]}]
    return (UnifiedP2GDataset(sents, vocabs, TABLE),
            LexiqueP2GDataset(words, vocabs["char2idx"], vocabs["p2g_label2idx"]))


@pytest.mark.parametrize("idx, expected", [(-1, 2), (1.9, 1), (True, 1), (torch.tensor(2), 2)])
def test_index_rule(two_datasets, idx, expected):
    sent, word = two_datasets
    assert sent[idx]["char_ids"].tolist() == sent[expected]["char_ids"].tolist()
    assert word[idx][0].tolist() == word[expected][0].tolist()


@pytest.mark.parametrize("which", [0, 1])
def test_index_errors(two_datasets, which):
    ds = two_datasets[which]
    with pytest.raises(IndexError):
        ds[3]
    with pytest.raises(TypeError, match=r"Argument 'idx' has incorrect type \(expected int, got str\)"):
        ds["1"]


@pytest.mark.parametrize("args, name, expected, got", [
    (((), {}, {}), "sentences", "list", "tuple"),
    (([], OrderedDict(), {}), "vocabs", "dict", "collections.OrderedDict"),
    (([], {}, None), "phone_to_graphs", "dict", "NoneType"),
])
def test_sentence_dataset_argument_types(args, name, expected, got):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {got}\)"):
        UnifiedP2GDataset(*args)


@pytest.mark.parametrize("vocabs_change, tokens, error", [
    (lambda v: v.pop("pos2idx"), bon_chat_tokens(), "pos2idx"),
    (lambda v: None, [{"form": "bon", "phone": "bɔ̃", "morpho": {}}], "pos_tag"),
    (lambda v: None, [{"form": "bon", "phone": "bɔ̃", "pos_tag": "ADJ"}], "morpho"),
])
def test_missing_keys(vocabs_change, tokens, error):
    vocabs = bon_chat_vocabs()
    vocabs_change(vocabs)
    with pytest.raises(KeyError, match=error):
        UnifiedP2GDataset([{"tokens": tokens}], vocabs, TABLE)


def test_importing_modele_loads_no_aligner():
    code = ("import sys, talvero_p2g.modele; "
            "print(sorted(m for m in sys.modules if m.startswith('talvero_p2g.utils')))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# --------------------------------------------------------------- word dataset ---

def test_word_dataset_example_record():
    char2idx = {"b": 2, "ɔ": 3, "\u0303": 4, "ʒ": 5, "u": 6, "ʁ": 7}
    labels = {"<PAD>": 0, "_CONT": 1, "b": 2, "on": 3, "j": 4, "ou": 5}
    data = [{"ipa": "bɔ̃ʒuʁ", "labels": ["b", "on", "_CONT", "j", "ou", "r"], "extra": 1}]
    ds = LexiqueP2GDataset(data, char2idx, labels)
    assert (ds.data, ds.char2idx, ds.p2g_label2idx) == (data, char2idx, labels)
    assert ds.data is data
    chars, ids = ds[0]
    assert chars.tolist() == [2, 3, 4, 5, 6, 7]
    assert ids.tolist() == [2, 3, 1, 4, 5, 0]  # "r" unknown: the ignored class 0
    assert chars.dtype == ids.dtype == torch.long
    # The caller's objects are read at each access.
    data.append({"ipa": "xb", "labels": ["b"] * 4})
    char2idx["x"] = 9
    assert len(ds) == 2
    assert ds[1][0].tolist() == [9, 2] and ds[1][1].tolist() == [2, 2, 2, 2]


def test_word_dataset_empty_record_and_errors():
    ds = LexiqueP2GDataset([{"ipa": "", "labels": []}, {"labels": []}], {}, {})
    chars, labels = ds[0]
    assert chars.shape == labels.shape == (0,) and chars.dtype == labels.dtype == torch.long
    with pytest.raises(KeyError, match="ipa"):
        ds[1]
    for args, name in [(((), {}, {}), "data"), (([], None, {}), "char2idx"), (([], {}, []), "p2g_label2idx")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            LexiqueP2GDataset(*args)


# ------------------------------------------------------------------ collation ---

def lt(values):
    return torch.tensor(values, dtype=torch.long)


def test_collate_lexique():
    batch = [(lt([1, 2, 3]), lt([4, 5, 6, 7, 8, 9])), (lt([1, 2, 3, 4, 5]), lt([6]))]
    chars, labels, lengths = collate_lexique(batch)
    assert chars.tolist() == [[1, 2, 3, 0, 0], [1, 2, 3, 4, 5]]
    assert labels.tolist() == [[4, 5, 6, 7, 8, 9], [6, 0, 0, 0, 0, 0]]
    assert lengths.tolist() == [3, 5] and lengths.dtype == torch.long
    assert batch[0][0].tolist() == [1, 2, 3]  # examples untouched

    one = collate_lexique([(lt([7, 8]), lt([1, 2]))])
    assert [t.tolist() for t in one] == [[[7, 8]], [[1, 2]], [2]]
    # Members past the second are ignored when some example has exactly two.
    three = collate_lexique([(lt([1]), lt([2]), "extra"), (lt([3]), lt([4]))])
    assert three[2].tolist() == [1, 1]


@pytest.mark.parametrize("batch, error", [
    ([], ValueError), ([(lt([1]),)], ValueError), ([(lt([1]), lt([1]), lt([1]))], ValueError),
    ([5], TypeError), ((), TypeError), (None, TypeError),
])
def test_collate_lexique_errors(batch, error):
    with pytest.raises(error):
        collate_lexique(batch)


def sentence_example(n_chars, n_words, features=("Number", "Gender"), base=1):
    return {"char_ids": lt([base] * n_chars), "p2g_ids": lt([base + 1] * n_chars),
            "word_starts": lt(list(range(1, n_words + 1))), "word_ends": lt([n_chars - 2] * n_words),
            "pos_ids": lt([3] * n_words), "morpho_ids": {f: lt([4] * n_words) for f in features}}


def test_collate_unified():
    batch = [sentence_example(6, 2), sentence_example(8, 3, ("Gender", "Number"), base=5)]
    out = collate_unified(batch)
    assert list(out) == ["char_ids", "char_lengths", "p2g_ids", "word_starts", "word_ends",
                         "word_lengths", "pos_ids", "morpho_ids"]
    assert list(out["morpho_ids"]) == ["Number", "Gender"]
    assert out["char_ids"].tolist() == [[1] * 6 + [0, 0], [5] * 8]
    assert out["p2g_ids"].tolist() == [[2] * 6 + [0, 0], [6] * 8]
    assert out["char_lengths"].tolist() == [6, 8] and out["word_lengths"].tolist() == [2, 3]
    for t in [out["word_starts"], out["word_ends"], out["pos_ids"], *out["morpho_ids"].values()]:
        assert t.shape == (2, 3) and t[0, 2].item() == 0 and t.dtype == torch.long
    assert out["word_starts"].tolist() == [[1, 2, 0], [1, 2, 3]]


def test_collate_unified_feature_set_comes_from_first_example():
    out = collate_unified([sentence_example(3, 1, ()), sentence_example(3, 1)])
    assert out["morpho_ids"] == {}
    with pytest.raises(KeyError, match="Gender"):
        collate_unified([sentence_example(3, 1), sentence_example(3, 1, ("Number",))])
    only_later = collate_unified([sentence_example(3, 1, ("Number",)), sentence_example(3, 1)])
    assert list(only_later["morpho_ids"]) == ["Number"]


@pytest.mark.parametrize("batch, error", [
    ([], RuntimeError), ((), TypeError),
    ([{k: v for k, v in sentence_example(3, 1).items() if k != "pos_ids"}], KeyError),
])
def test_collate_unified_errors(batch, error):
    with pytest.raises(error):
        collate_unified(batch)


def test_collate_functions_pickle_by_name():
    for f in (collate_lexique, collate_unified):
        assert pickle.loads(pickle.dumps(f)) is f
        assert f.__module__ == "talvero_p2g.modele"


# ------------------------------------------- the road to the network, in workers ---

@pytest.fixture(scope="module")
def corpus_dataset():
    corpus = json.loads((ROOT / "examples/corpus/corpus_fr.json").read_text(encoding="utf-8"))[:40]
    table = json.loads((ROOT / "examples/phone_to_graphs_fr.json").read_text(encoding="utf-8"))
    chars = sorted({c for s in corpus for t in s["tokens"] for c in t["phone"]})
    vocabs = {"char2idx": {c: i + 5 for i, c in enumerate(chars)},
              "p2g_label2idx": {"<PAD>": 0, "_CONT": 1}, "pos2idx": {},
              "morpho_vocabs": {"Number": {"_": 1, "Sing": 2, "Plur": 3}}}
    vocabs["char2idx"].update({"<BOS>": 2, "<EOS>": 3, "<SEP>": 4})
    ds = UnifiedP2GDataset(corpus, vocabs, table)
    for it in ds.items:
        for label in it["etiquettes"]:
            vocabs["p2g_label2idx"].setdefault(label, len(vocabs["p2g_label2idx"]))
        for tag in it["pos_labels"]:
            vocabs["pos2idx"].setdefault(tag, len(vocabs["pos2idx"]) + 1)
    return ds


def test_dataset_pickles(corpus_dataset):
    copy = pickle.loads(pickle.dumps(corpus_dataset))
    assert type(copy) is UnifiedP2GDataset
    assert copy.items == corpus_dataset.items and vars(copy).keys() == vars(corpus_dataset).keys()
    assert as_lists(copy[5]) == as_lists(corpus_dataset[5])


@pytest.mark.parametrize("context", [None, "spawn"])
def test_dataloader_with_two_workers(corpus_dataset, context):
    loader = torch.utils.data.DataLoader(corpus_dataset, batch_size=8, num_workers=2,
                                         collate_fn=collate_unified, multiprocessing_context=context)
    batches = list(loader)
    expected = [collate_unified([corpus_dataset[i] for i in range(k, min(k + 8, len(corpus_dataset)))])
                for k in range(0, len(corpus_dataset), 8)]
    assert len(batches) == len(expected) == 5
    for got, want in zip(batches, expected):
        assert list(got) == list(want)
        for key in ("char_ids", "p2g_ids", "word_starts", "word_lengths", "pos_ids"):
            assert torch.equal(got[key], want[key])


def test_batch_feeds_network_and_loss(corpus_dataset):
    torch.manual_seed(0)
    vocabs = corpus_dataset.vocabs
    net = modele.UnifiedP2G(max(vocabs["char2idx"].values()) + 1, len(vocabs["p2g_label2idx"]),
                            max(vocabs["pos2idx"].values()) + 1, {"Number": 4},
                            char_embed_dim=8, char_hidden_dim=8, char_num_layers=1, word_hidden_dim=8)
    batch = collate_unified([corpus_dataset[i] for i in range(4)])
    out = net(batch["char_ids"], batch["char_lengths"], batch["word_starts"], batch["word_ends"],
              batch["word_lengths"])
    total, record = modele.MultiTaskLoss()(out, batch)
    assert list(record) == ["p2g", "pos", "morpho_Number", "total"]
    assert torch.isfinite(total)
    total.backward()


def test_corpus_is_well_formed():
    """The demo corpus: the record shape the dataset reads, IPA drawn from the
    package's phoneme classes, and most words aligned."""
    from talvero_p2g import _chargeur

    symbols = set()
    for cls in (_chargeur.voyelles(), _chargeur.consonnes(), _chargeur.semi_voyelles()):
        for ph in cls:
            symbols.update(ph)
    corpus = json.loads((ROOT / "examples/corpus/corpus_fr.json").read_text(encoding="utf-8"))
    assert len(corpus) >= 300
    for sent in corpus:
        assert sent["tokens"]
        for tok in sent["tokens"]:
            assert set(tok) >= {"form", "phone", "pos_tag", "morpho"}
            assert tok["phone"] == unicodedata.normalize("NFD", tok["phone"])
            assert set(tok["phone"]) <= symbols, (tok, set(tok["phone"]) - symbols)
    table = json.loads((ROOT / "examples/phone_to_graphs_fr.json").read_text(encoding="utf-8"))
    vocabs = {"char2idx": {}, "p2g_label2idx": {}, "pos2idx": {}, "morpho_vocabs": {}}
    ds = UnifiedP2GDataset(corpus, vocabs, table)
    positions = [l for it in ds.items for c, l in zip(it["chars"], it["etiquettes"])
                 if not c.startswith("<")]
    assert sum(l != "<PAD>" for l in positions) / len(positions) > 0.9
