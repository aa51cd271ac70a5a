"""Writes small model files (vocabulary JSON and weights JSON) with random
weights from a fixed seed, in the layout the engines read."""

import json
import os
import random
import struct

IPA_CHARS = list("abdefijklmnopstuvwyzøœɑɔəɛɡɥɲʁʃʒ") + ["\u0303"]
GRAPHEMES = ["_CONT", "", "<PAD>", "a", "e", "é", "è", "ê", "i", "o", "ou", "u", "an", "en", "on", "in", "un",
             "b", "c", "ch", "d", "f", "g", "gn", "j", "k", "l", "m", "n", "p", "qu", "r", "s", "ss", "t", "v",
             "w", "x", "y", "z", "eau", "au", "ai", "ei", "oi", "h", "ph", "th", "ll", "nn", "mm", "tt", "pp",
             "er", "ez", "et", "es", "ent", "ts", "x°", "e°"]
POS_TAGS = ["<PAD>", "NOM", "VER", "AUX", "ADJ", "ADV", "PRE", "CON", "ART:def", "ART:ind", "PRO:per",
            "PRO:dem", "PRO:rel", "PRO:int", "PRO:pos", "ADJ:pos", "ADJ:num", "ONO", "LIA", "ADJ:dem"]
MORPHO = {
    "Number": ["<PAD>", "_", "Sing", "Plur"],
    "Gender": ["<PAD>", "_", "Masc", "Fem"],
    "Person": ["<PAD>", "_", "1", "2", "3"],
    "VerbForm": ["<PAD>", "_", "Fin", "Inf", "Part", "Ger"],
    "Tense": ["<PAD>", "_", "Pres", "Past", "Imp", "Fut"],
    "Mood": ["<PAD>", "_", "Ind", "Sub", "Cnd", "Imp"],
}


def _labels(n, base):
    out = list(base[:n])
    i = 0
    while len(out) < n:
        out.append(f"{base[3 + i % (len(base) - 3)]}{i}")
        i += 1
    return out


def make_model(folder, *, seed=0, embed=8, char_hidden=5, char_layers=1, word_hidden=4, word_layers=1,
               n_labels=12, n_pos=6, morpho=("Number", "Gender"), scale=1.0, int_weights=False,
               drop_label_ids=(), omit_word_num_layers=False, n_chars=None, single=True, name="model"):
    """Writes <name>_vocab.json and <name>_weights.json into `folder` and
    returns their paths (weights, vocab). Sizes are per direction; `morpho`
    lists the feature names (from MORPHO) in head order; `drop_label_ids`
    leaves those P2G ids out of the vocabulary so that they decode to the
    fallback; `int_weights` writes some weights as JSON integers; `single`
    rounds every weight to single precision, as an export of a float32
    network gives them (the engine then packs them in single precision)."""
    rng = random.Random(seed)
    chars = ["<PAD>", "<UNK>", "<BOS>", "<EOS>", "<SEP>"] + IPA_CHARS
    if n_chars is not None:
        chars = chars[:n_chars]
    char2idx = {c: i for i, c in enumerate(chars)}
    labels = _labels(n_labels, GRAPHEMES)
    p2g = {lab: i for i, lab in enumerate(labels) if i not in drop_label_ids}
    pos_tags = _labels(n_pos, POS_TAGS)
    morpho_vocabs = {f: {v: i for i, v in enumerate(MORPHO[f])} for f in morpho}

    config = {
        "n_chars": len(chars), "n_etiquettes": n_labels, "n_pos_labels": n_pos,
        "morpho_label_sizes": {f: len(MORPHO[f]) for f in morpho},
        "char_embed_dim": embed, "char_hidden_dim": char_hidden, "char_num_layers": char_layers,
        "word_hidden_dim": word_hidden, "word_num_layers": word_layers, "dropout": 0.1,
        "word_feedback": False,
    }
    if omit_word_num_layers:
        del config["word_num_layers"]
    vocab = {"config": config, "vocabs": {"char2idx": char2idx, "p2g_label2idx": p2g, "pos2idx":
                                          {t: i for i, t in enumerate(pos_tags)}, "morpho_vocabs": morpho_vocabs}}

    weights = {}

    def tensor(name, *shape, s=scale):
        n = 1
        for d in shape:
            n *= d
        data = []
        for _ in range(n):
            v = rng.uniform(-s, s)
            if single:
                v = struct.unpack("f", struct.pack("f", v))[0]
            if int_weights and rng.random() < 0.2:
                v = rng.randint(-2, 2)
            data.append(v)
        weights[name] = {"shape": list(shape), "data": data}

    char_out = 2 * char_hidden if char_layers > 0 else embed
    tensor("char_embedding.weight", len(chars), embed)
    for prefix, layers, hidden, first_in in (("char_lstm", char_layers, char_hidden, embed),
                                             ("word_lstm", word_layers, word_hidden, char_out)):
        for k in range(layers):
            width = first_in if k == 0 else 2 * hidden
            for suffix in ("", "_reverse"):
                tensor(f"{prefix}.weight_ih_l{k}{suffix}", 4 * hidden, width)
                tensor(f"{prefix}.weight_hh_l{k}{suffix}", 4 * hidden, hidden)
                tensor(f"{prefix}.bias_ih_l{k}{suffix}", 4 * hidden)
                tensor(f"{prefix}.bias_hh_l{k}{suffix}", 4 * hidden)
        if prefix == "char_lstm":
            tensor("p2g_head.weight", n_labels, char_out, s=3 * scale)
            tensor("p2g_head.bias", n_labels)
    word_out = 2 * word_hidden if word_layers > 0 else char_out
    tensor("pos_head.weight", n_pos, word_out, s=3 * scale)
    tensor("pos_head.bias", n_pos)
    for f in morpho:
        tensor(f"morpho_heads.{f}.weight", len(MORPHO[f]), word_out, s=3 * scale)
        tensor(f"morpho_heads.{f}.bias", len(MORPHO[f]))

    os.makedirs(folder, exist_ok=True)
    wpath = os.path.join(folder, f"{name}_weights.json")
    vpath = os.path.join(folder, f"{name}_vocab.json")
    with open(wpath, "w", encoding="utf-8") as f:
        json.dump(weights, f)
    with open(vpath, "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    return wpath, vpath


def random_sentence(rng, n_words, *, max_len=6, empty_rate=0.1, unknown_rate=0.05):
    """IPA words drawn from the model's characters, some empty and some with
    characters the vocabulary lacks."""
    words = []
    for _ in range(n_words):
        if rng.random() < empty_rate:
            words.append("")
            continue
        w = []
        for _ in range(rng.randint(1, max_len)):
            w.append("ʀ" if rng.random() < unknown_rate else rng.choice(IPA_CHARS))
        words.append("".join(w))
    return words
