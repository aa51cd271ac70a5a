"""A literal Python reading of the array engine, used by the tests to compare
what the compiled engine asks of its objects (which methods it looks up
through them, which attributes it reads, in which order) and what it returns.

Every method is written the plain way, NumPy doing all the arithmetic; each
attribute is read where the engine's description reads it (an inverted
vocabulary once per call, a cell's tensors at every step). Construction is
left out: the tests give an instance of `NumpyInferenceEngine` here the
attributes of a compiled engine.
"""
import numpy as np

from reference_alternatives import word_alternatives
from talvero_p2g.utils.etiquettes import reconstruct_ortho


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def _tanh(x):
    return np.tanh(x)


class LSTMCell:
    def __init__(self, weight_ih, weight_hh, bias_ih, bias_hh):
        self.weight_ih = weight_ih
        self.weight_hh = weight_hh
        self.bias_ih = bias_ih
        self.bias_hh = bias_hh
        self.hidden_size = weight_hh.shape[1]

    def forward(self, x, h, c):
        gates = self.weight_ih @ x + self.bias_ih + self.weight_hh @ h + self.bias_hh
        H = self.hidden_size
        i = _sigmoid(gates[0:H])
        f = _sigmoid(gates[H:2 * H])
        g = _tanh(gates[2 * H:3 * H])
        o = _sigmoid(gates[3 * H:])
        c_new = f * c + i * g
        h_new = o * _tanh(c_new)
        return h_new, c_new


class BiLSTM:
    def __init__(self, cells_fwd, cells_bwd):
        self.cells_fwd = cells_fwd
        self.cells_bwd = cells_bwd
        self.num_layers = len(cells_fwd)
        self.hidden_size = cells_fwd[0].hidden_size

    def forward(self, x_seq):
        n = x_seq.shape[0]
        current = x_seq
        for layer in range(self.num_layers):
            H = self.hidden_size
            fwd_cell = self.cells_fwd[layer]
            bwd_cell = self.cells_bwd[layer]
            fwd_out = np.zeros((n, H))
            h, c = np.zeros(H), np.zeros(H)
            for t in range(n):
                h, c = fwd_cell.forward(current[t], h, c)
                fwd_out[t] = h
            bwd_out = np.zeros((n, H))
            h, c = np.zeros(H), np.zeros(H)
            for t in range(n - 1, -1, -1):
                h, c = bwd_cell.forward(current[t], h, c)
                bwd_out[t] = h
            current = np.concatenate([fwd_out, bwd_out], axis=-1)
        return current


def _network(self, ipa_words):
    """The steps both analysis calls share, up to the P2G head's scores."""
    char_ids, word_starts, word_ends = self._encode_sentence(ipa_words)
    n_words = len(ipa_words)
    emb = self.char_embedding[char_ids]
    char_out = self.char_bilstm.forward(emb)
    Hc = self.config["char_hidden_dim"]
    fwd, bwd = char_out[:, :Hc], char_out[:, Hc:]
    word_repr = np.zeros((n_words, 2 * Hc))
    for w in range(n_words):
        word_repr[w, :Hc] = fwd[word_ends[w]]
        word_repr[w, Hc:] = bwd[word_starts[w]]
    word_out = self.word_bilstm.forward(word_repr)

    pos_logits = self._linear(word_out, self.pos_weight, self.pos_bias)
    pos_preds = pos_logits.argmax(axis=-1)
    idx2pos = self.idx2pos
    pos = [idx2pos.get(int(pos_preds[w]), "NOM") for w in range(n_words)]

    morpho = {}
    for feat, inverse in self.idx2morpho.items():
        feat_logits = self._linear(word_out, self.morpho_weights[feat], self.morpho_biases[feat])
        preds = feat_logits.argmax(axis=-1)
        morpho[feat] = [inverse.get(int(preds[w]), "_") for w in range(n_words)]

    word_feedback = np.zeros((len(char_ids), word_out.shape[1]))
    for w in range(n_words):
        for i in range(word_starts[w], word_ends[w] + 1):
            word_feedback[i] = word_out[w]
    p2g_input = np.concatenate([char_out, word_feedback], axis=-1)
    p2g_logits = self._linear(p2g_input, self.p2g_weight, self.p2g_bias)
    spans = [list(range(word_starts[w], word_ends[w] + 1)) for w in range(n_words)]
    return spans, pos, morpho, p2g_logits


class NumpyInferenceEngine:
    def _linear(self, x, weight, bias):
        return x @ weight.T + bias

    def _encode_sentence(self, ipa_words):
        chars, word_starts, word_ends = ["<BOS>"], [], []
        for i, word in enumerate(ipa_words):
            if i > 0:
                chars.append("<SEP>")
            word_starts.append(len(chars))
            for ch in word:
                chars.append(ch)
            word_ends.append(len(chars) - 1)
        chars.append("<EOS>")
        char2idx = self.char2idx
        return [char2idx.get(ch, 1) for ch in chars], word_starts, word_ends

    def analyser(self, ipa_words):
        if not ipa_words:
            return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
        spans, pos, morpho, p2g_logits = _network(self, ipa_words)
        preds = p2g_logits.argmax(axis=-1)
        idx2p2g = self.idx2p2g
        ortho = [reconstruct_ortho([idx2p2g.get(int(preds[t]), "_CONT") for t in span]) for span in spans]
        return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho}

    def analyser_avec_alternatives(self, ipa_words, k=5):
        if not ipa_words:
            return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": []}
        spans, pos, morpho, p2g_logits = _network(self, ipa_words)
        exp_l = np.exp(p2g_logits - p2g_logits.max(axis=-1, keepdims=True))
        probs = exp_l / exp_l.sum(axis=-1, keepdims=True)
        preds = p2g_logits.argmax(axis=-1)
        idx2p2g = self.idx2p2g
        ortho, alternatives, confiance = [], [], []
        for span in spans:
            top, alts, conf = word_alternatives(probs, preds, span, idx2p2g, k)
            ortho.append(top)
            alternatives.append(alts)
            confiance.append(conf)
        return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho,
                "alternatives": alternatives, "confiance": confiance}
