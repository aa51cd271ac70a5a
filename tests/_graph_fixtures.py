"""Graphs for the graph-engine tests, all made by PyTorch's ONNX exporter and
run by the real ONNX Runtime: wrappers of `UnifiedP2G` that keep or reorder
some outputs, and small table graphs whose logits a test chooses exactly.
Also a plain NumPy reading of the graph contract, used as an oracle."""
from __future__ import annotations

import json
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import torch
from torch import nn

from reference_alternatives import word_alternatives

# ------------------------------------------------------------- vocabulary ---

TOKENS = ["<PAD>", "<UNK>", "<BOS>", "<EOS>", "<SEP>", "a", "b", "d", "e", "l", "o", "s", "ʃ", "\u0303", "ə"]
LABELS = ["<PAD>", "_CONT", "a", "b", "d", "e", "l", "o", "s", "ch", "an", "en", "eau", "ss", "x", "z"]
POS = ["<PAD>", "NOM", "VER", "ADJ", "ART:def", "PRE"]
MORPHO = {"Number": ["<PAD>", "_", "Sing", "Plur"], "Gender": ["<PAD>", "_", "Masc", "Fem"]}


def make_vocab():
    return {
        "config": {"char_hidden_dim": 4},
        "vocabs": {
            "char2idx": {t: i for i, t in enumerate(TOKENS)},
            "p2g_label2idx": {t: i for i, t in enumerate(LABELS)},
            "pos2idx": {t: i for i, t in enumerate(POS)},
            "morpho_vocabs": {f: {v: i for i, v in enumerate(vals)} for f, vals in MORPHO.items()},
        },
    }


def write_json(path, obj):
    Path(path).write_text(json.dumps(obj, ensure_ascii=False), encoding="utf-8")
    return Path(path)


# ----------------------------------------------------------------- export ---

def export(module, path, inputs, outputs, example):
    """Exports `module` with the character and word axes dynamic."""
    axes = {"char_ids": {1: "T"}, "word_starts": {1: "W"}, "word_ends": {1: "W"}, "lex_features": {1: "W"}}
    axes = {k: v for k, v in axes.items() if k in inputs}
    for name in outputs:
        axes[name] = {1: "T" if name == "p2g_logits" else "W"}
    with warnings.catch_warnings(), torch.no_grad():
        warnings.simplefilter("ignore")
        torch.onnx.export(module.eval(), example, str(path), input_names=list(inputs), output_names=list(outputs),
                          dynamic_axes=axes, dynamo=False, opset_version=17)
    return Path(path)


def example_inputs():
    return torch.tensor([[2, 5, 6, 4, 7, 8, 3]]), torch.tensor([[1, 4]]), torch.tensor([[2, 5]])


class SelectOutputs(nn.Module):
    """A network's word-level call seen with the three graph inputs, giving
    back the outputs named in `names`, in that order (a name of the form
    "<out>[:n]" keeps the first n word rows of that output)."""

    def __init__(self, net, names):
        super().__init__()
        self.net = net
        self.names = list(names)

    def forward(self, char_ids, word_starts, word_ends, *lex_features):
        res = self.net(char_ids, None, word_starts, word_ends, torch.ones(1, dtype=torch.long), *lex_features)
        out = []
        for name in self.names:
            base, _, rows = name.partition("[:")
            t = res[base]
            out.append(t[:, : int(rows[:-1])] if rows else t)
        if not any(n.partition("[:")[0] != "p2g_logits" for n in self.names):
            # Keeps the word inputs in a graph that has no word output.
            out[0] = out[0] + 0 * (word_starts.sum() + word_ends.sum())
        return tuple(out)


def export_selected(net, path, names, lex=False):
    """`net` exported with only the outputs `names`; with `lex`, the graph
    also takes "lex_features" and passes them to the network."""
    outputs = [n.partition("[:")[0] for n in names]
    inputs = ["char_ids", "word_starts", "word_ends"] + (["lex_features"] if lex else [])
    example = example_inputs() + ((torch.zeros(1, 2, 24),) if lex else ())
    return export(SelectOutputs(net, names), path, inputs, outputs, example)


class TableGraph(nn.Module):
    """Logits looked up in fixed tables: "p2g_logits" by character id, each
    word output by the id of the word's first character."""

    def __init__(self, p2g_table, word_tables, dtype=np.float32):
        super().__init__()
        self.register_buffer("p2g", torch.as_tensor(np.asarray(p2g_table, dtype=dtype)))
        self.n_word = len(word_tables)
        for i, table in enumerate(word_tables.values()):
            self.register_buffer(f"w{i}", torch.as_tensor(np.asarray(table, dtype=dtype)))

    def forward(self, char_ids, word_starts, word_ends, *lex_features):
        # Every input takes part so that the exporter keeps it.
        idx = (word_starts + 0 * word_ends).clamp(0, char_ids.shape[1] - 1)
        first = torch.gather(char_ids, 1, idx)
        p2g = self.p2g[char_ids] + 0 * first.sum()
        for lex in lex_features:
            p2g = p2g + 0 * lex.sum()
        return (p2g,) + tuple(getattr(self, f"w{i}")[first] for i in range(self.n_word))


def export_table_graph(path, p2g_table, word_tables=None, lex=False, dtype=np.float32):
    word_tables = word_tables or {}
    inputs = ["char_ids", "word_starts", "word_ends"] + (["lex_features"] if lex else [])
    example = example_inputs() + ((torch.zeros(1, 2, 24),) if lex else ())
    return export(TableGraph(p2g_table, word_tables, dtype), path, inputs, ["p2g_logits"] + list(word_tables),
                  example)


def table(rows, n_classes):
    """A table of n_tokens x n_classes float32 logits: `rows` maps a token to
    its logits; every other token scores class 1 highest."""
    t = np.full((len(TOKENS), n_classes), -10.0, dtype=np.float32)
    t[:, 1 % n_classes] = 0.0
    for token, logits in rows.items():
        t[TOKENS.index(token)] = np.asarray(logits, dtype=np.float32)
    return t


def softmax_f32(row):
    """The engines' softmax of one row of float32 logits, as NumPy computes it."""
    x = np.asarray(row, dtype=np.float32).reshape(1, -1)
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return (e / e.sum(axis=-1, keepdims=True))[0]


def logit_for(target, make_row, index, lo, hi):
    """A float32 v in [lo, hi] with softmax_f32(make_row(v))[index] exactly
    `target` (a float32), the probability being monotonic in v; None when
    the rounding skips it."""
    target = np.float32(target)
    lo, hi = np.float32(lo), np.float32(hi)
    sign = 1 if softmax_f32(make_row(lo))[index] >= softmax_f32(make_row(hi))[index] else -1

    def prob(v):
        return sign * softmax_f32(make_row(v))[index]

    target = sign * target

    while True:
        mid = np.float32((float(lo) + float(hi)) / 2)
        if mid in (lo, hi):
            break
        if prob(mid) >= target:
            lo = mid
        else:
            hi = mid
    v = lo
    for _ in range(8):
        v = np.nextafter(v, np.float32(-np.inf))
    for _ in range(17):
        if prob(v) == target:
            return v
        v = np.nextafter(v, np.float32(np.inf))
    return None


# ----------------------------------------------------------------- oracle ---

def run_outputs(engine, ipa_words, *extra):
    """The graph's outputs by name for a sentence, run directly on the session."""
    enc = engine._encode_sentence(ipa_words, *extra)
    names = ["char_ids", "word_starts", "word_ends", "lex_features"][: len(enc) - 1]
    outs = engine.session.run(None, dict(zip(names, enc)))
    return dict(zip([o.name for o in engine.session.get_outputs()], outs)), enc


def oracle_alternatives(engine, ipa_words, k, *extra):
    """Spellings, confidences and alternatives computed the plain way from the
    graph's outputs: float32 softmax, argsort (stable, then reversed), the
    0.8 / 0.01 thresholds, stable sort by score, first spelling kept, cut."""
    outs, enc = run_outputs(engine, ipa_words, *extra)
    logits = outs["p2g_logits"][0]
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    probs = e / e.sum(axis=-1, keepdims=True)
    preds = np.argmax(logits, axis=-1)
    ortho, alts, conf = [], [], []
    for w in range(len(ipa_words)):
        pos = list(range(int(enc[1][0, w]), int(enc[2][0, w]) + 1))
        top, pairs, c = word_alternatives(probs, preds, pos, engine.idx2p2g, k)
        ortho.append(top)
        conf.append(c)
        alts.append(pairs)
    return ortho, alts, conf


def score_lists(probs_row, k, inverse):
    """A score list the plain way: argsort (stable) reversed, cut by k, "<PAD>"
    and probabilities at or below 0.001 left out."""
    order = np.argsort(probs_row, kind="stable")[-k:][::-1]
    out = []
    for c in order:
        tag = inverse.get(int(c), "<PAD>")
        if tag != "<PAD>" and float(probs_row[c]) > 0.001:
            out.append((tag, float(probs_row[c])))
    return out


def word_softmax(output):
    x = output[0]
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


# ---------------------------------------------------- outputs of any shape ---

class ScriptedSession:
    """Stands in for an engine's session: `run` returns the given arrays, of
    any shape, under their names."""

    def __init__(self, outputs):
        self.outputs = outputs

    def run(self, names, feed):
        return list(self.outputs.values())

    def get_outputs(self):
        return [SimpleNamespace(name=name) for name in self.outputs]


def numpy_error(read):
    """The exception NumPy itself raises for `read()`, or None."""
    try:
        read()
    except Exception as error:
        return error
    return None
