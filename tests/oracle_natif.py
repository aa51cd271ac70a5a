"""A literal pure-Python reading of the native engine, used as a test oracle.

Every step is written the plain way (lists, one accumulator per sum, math.exp,
math.tanh), so that the compiled engine can be compared with it float for
float. It imports nothing from the package except `reconstruct_ortho`, which
both sides share.

The analysis methods reach the engine only through the methods and attributes
that the compiled engine has too, so they also run on an instance of it (or
of a subclass of it): `OracleEngine.analyser(engine, words)` makes the
attribute requests that the Python definition makes.
"""

import json
import math

from talvero_p2g.utils.etiquettes import reconstruct_ortho


def _dot(a, b):
    s = 0.0
    for i in range(len(a)):
        s = s + a[i] * b[i]
    return s


def _add(a, b):
    return [a[i] + b[i] for i in range(len(a))]


def _mul(a, b):
    return [a[i] * b[i] for i in range(len(a))]


def _sigmoid(x):
    out = []
    for v in x:
        v = v if v < 500.0 else 500.0
        v = v if v > -500.0 else -500.0
        out.append(1.0 / (1.0 + math.exp(-v)))
    return out


def _tanh(x):
    return [math.tanh(v) for v in x]


def _matvec(mat, vec):
    return [_dot(row, vec) for row in mat]


def _argmax(x):
    best_i, best_v = 0, x[0]
    for i in range(1, len(x)):
        if x[i] > best_v:
            best_i, best_v = i, x[i]
    return best_i


class _LSTMCell:
    def __init__(self, weight_ih, weight_hh, bias_ih, bias_hh, hidden_size):
        self.weight_ih = weight_ih
        self.weight_hh = weight_hh
        self.bias_ih = bias_ih
        self.bias_hh = bias_hh
        self.hidden_size = int(hidden_size)

    def forward(self, x, h, c):
        hs = self.hidden_size
        gates = _add(_add(_matvec(self.weight_ih, x), self.bias_ih),
                     _add(_matvec(self.weight_hh, h), self.bias_hh))
        i_gate = _sigmoid(gates[:hs])
        f_gate = _sigmoid(gates[hs:2 * hs])
        g_gate = _tanh(gates[2 * hs:3 * hs])
        o_gate = _sigmoid(gates[3 * hs:])
        c_new = _add(_mul(f_gate, c), _mul(i_gate, g_gate))
        h_new = _mul(o_gate, _tanh(c_new))
        return h_new, c_new


class _BiLSTM:
    def __init__(self, cells_fwd, cells_bwd, hidden_size):
        self.cells_fwd = cells_fwd
        self.cells_bwd = cells_bwd
        self.num_layers = len(cells_fwd)
        self.hidden_size = int(hidden_size)

    def forward(self, x_seq):
        seq_len = len(x_seq)
        current = x_seq
        for layer in range(self.num_layers):
            hs = self.hidden_size
            fwd_cell, bwd_cell = self.cells_fwd[layer], self.cells_bwd[layer]
            fwd_out = []
            h_f, c_f = [0.0] * hs, [0.0] * hs
            for t in range(seq_len):
                h_f, c_f = fwd_cell.forward(current[t], h_f, c_f)
                fwd_out.append(list(h_f))
            bwd_out = [[0.0] * hs for _ in range(seq_len)]
            h_b, c_b = [0.0] * hs, [0.0] * hs
            for t in range(seq_len - 1, -1, -1):
                h_b, c_b = bwd_cell.forward(current[t], h_b, c_b)
                bwd_out[t] = list(h_b)
            current = [fwd_out[t] + bwd_out[t] for t in range(seq_len)]
        return current


class OracleEngine:
    def __init__(self, weights_path, vocab_path):
        with open(vocab_path, encoding="utf-8") as f:
            vocab = json.load(f)
        self.config = vocab["config"]
        vocabs = vocab["vocabs"]
        self.char2idx = vocabs["char2idx"]
        self.idx2p2g = {int(v): k for k, v in vocabs["p2g_label2idx"].items()}
        self.idx2pos = {int(v): k for k, v in vocabs["pos2idx"].items()}
        self.idx2morpho = {}
        for feat, m in vocabs["morpho_vocabs"].items():
            self.idx2morpho[feat] = {int(v): k for k, v in m.items()}
        with open(weights_path, encoding="utf-8") as f:
            raw = json.load(f)
        self.weights = {}
        for name, entry in raw.items():
            shape, data = entry["shape"], entry["data"]
            if len(shape) == 1:
                self.weights[name] = data
            elif len(shape) == 2:
                rows, cols = shape
                self.weights[name] = [data[r * cols:(r + 1) * cols] for r in range(rows)]
            else:
                self.weights[name] = data
        w = self.weights
        self.char_embedding = w["char_embedding.weight"]
        self.char_bilstm = self._build_lstm("char_lstm", self.config["char_num_layers"],
                                            self.config["char_hidden_dim"])
        self.p2g_weight, self.p2g_bias = w["p2g_head.weight"], w["p2g_head.bias"]
        self.word_bilstm = self._build_lstm("word_lstm", self.config.get("word_num_layers", 1),
                                            self.config["word_hidden_dim"])
        self.pos_weight, self.pos_bias = w["pos_head.weight"], w["pos_head.bias"]
        self.morpho_weights, self.morpho_biases = {}, {}
        for feat in self.idx2morpho:
            self.morpho_weights[feat] = w["morpho_heads." + feat + ".weight"]
            self.morpho_biases[feat] = w["morpho_heads." + feat + ".bias"]

    def _build_lstm(self, prefix, num_layers, hidden_size):
        num_layers, hidden_size = int(num_layers), int(hidden_size)
        fwd, bwd = [], []
        for k in range(num_layers):
            for cells, suffix in ((fwd, ""), (bwd, "_reverse")):
                names = [f"{prefix}.{p}_l{k}{suffix}" for p in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]
                cells.append(_LSTMCell(*[self.weights[n] for n in names], hidden_size))
        return _BiLSTM(fwd, bwd, hidden_size)

    def _encode_sentence(self, ipa_words):
        chars, starts, ends = ["<BOS>"], [], []
        for i, word in enumerate(ipa_words):
            if i > 0:
                chars.append("<SEP>")
            starts.append(len(chars))
            for ch in word:
                chars.append(ch)
            ends.append(len(chars) - 1)
        chars.append("<EOS>")
        return [self.char2idx.get(c, 1) for c in chars], starts, ends

    def _linear(self, x, weight, bias):
        return _add(_matvec(weight, x), bias)

    def analyser(self, ipa_words):
        if not ipa_words:
            return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
        char_out, starts, ends = _char_level(self, ipa_words)
        ortho = []
        for s, e in zip(starts, ends):
            labels = [self.idx2p2g.get(_argmax(self._linear(char_out[i], self.p2g_weight, self.p2g_bias)),
                                       "_CONT") for i in range(s, e + 1)]
            ortho.append(reconstruct_ortho(labels))
        pos, morpho = _word_level(self, char_out, starts, ends)
        return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho}

    def analyser_avec_alternatives(self, ipa_words, k=5):
        k = int(k)
        if not ipa_words:
            return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": []}
        char_out, starts, ends = _char_level(self, ipa_words)
        ortho, alternatives, confiance = [], [], []
        for s, e in zip(starts, ends):
            positions = list(range(s, e + 1))
            n_pos = len(positions)
            all_logits = [self._linear(char_out[p], self.p2g_weight, self.p2g_bias) for p in positions]
            all_probs = []
            for logits in all_logits:
                m = max(logits)
                exps = [math.exp(v - m) for v in logits]
                total = 0.0  # left to right: sum() compensates from Python 3.12 on
                for v in exps:
                    total = total + v
                all_probs.append([v / total for v in exps])
            word_labels, word_top1 = [], []
            for logits, probs in zip(all_logits, all_probs):
                idx = _argmax(logits)
                word_labels.append(self.idx2p2g.get(idx, "_CONT"))
                word_top1.append(probs[idx])
            ortho_top1 = reconstruct_ortho(word_labels)
            ortho.append(ortho_top1)

            def score(probs):
                c = 1.0
                for p in probs:
                    c = c * p
                return c ** (1.0 / n_pos) if n_pos > 0 else c

            conf = score(word_top1)
            confiance.append(conf)
            work = [(ortho_top1, conf)]
            for i in range(n_pos):
                if word_top1[i] >= 0.8:
                    continue
                ranked = sorted(enumerate(all_probs[i]), key=lambda t: -t[1])[:k]
                for place, (cls, prob) in enumerate(ranked):
                    if place == 0:
                        continue
                    if prob < 0.01:
                        break
                    labels = list(word_labels)
                    labels[i] = self.idx2p2g.get(cls, "_CONT")
                    alt = reconstruct_ortho(labels)
                    if alt == "" or alt == ortho_top1:
                        continue
                    probs = list(word_top1)
                    probs[i] = prob
                    work.append((alt, score(probs)))
            seen, unique = set(), []
            for spelling, sc in sorted(work, key=lambda t: -t[1]):
                if spelling not in seen:
                    seen.add(spelling)
                    unique.append((spelling, sc))
            alternatives.append(unique[:k])
        pos, morpho = _word_level(self, char_out, starts, ends)
        return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho,
                "alternatives": alternatives, "confiance": confiance}


def _char_level(self, ipa_words):
    char_ids, starts, ends = self._encode_sentence(ipa_words)
    emb = [list(self.char_embedding[i]) for i in char_ids]
    return self.char_bilstm.forward(emb), starts, ends


def _word_level(self, char_out, starts, ends):
    ch = self.config["char_hidden_dim"]
    word_repr = [char_out[e][:ch] + char_out[s][ch:] for s, e in zip(starts, ends)]
    word_out = self.word_bilstm.forward(word_repr)
    pos = [self.idx2pos.get(_argmax(self._linear(v, self.pos_weight, self.pos_bias)), "NOM")
           for v in word_out]
    morpho = {}
    for feat, idx2label in self.idx2morpho.items():
        morpho[feat] = [idx2label.get(_argmax(self._linear(v, self.morpho_weights[feat],
                                                              self.morpho_biases[feat])), "_")
                        for v in word_out]
    return pos, morpho
