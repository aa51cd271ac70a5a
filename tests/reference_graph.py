"""The graph engines' analysers written out plainly in Python, as the engines
define them: the sentence encoded through `engine._encode_sentence`, the
session fetched once and run once, then each engine attribute read once per
call where it is first needed (`idx2p2g` for the spellings, `idx2pos` only
when the graph has a POS output, `idx2morpho` for the features), and the
module's `reconstruct_ortho` read at each call. Run on an engine whose
`__getattribute__` records its requests, it gives the requests the engines
must make, in order."""
import sys

import numpy as np

from _graph_fixtures import score_lists
from reference_alternatives import word_alternatives

INPUTS = ("char_ids", "word_starts", "word_ends", "lex_features")


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def encode_and_run(engine, *words):
    enc = engine._encode_sentence(*words)
    session = engine.session
    outputs = session.run(None, dict(zip(INPUTS, enc[:-1])))
    names = [o.name for o in session.get_outputs()]
    return enc, dict(zip(names, outputs))


def module_of(engine):
    """The library module whose class the engine is an instance of."""
    for cls in type(engine).__mro__:
        if cls.__module__.startswith("talvero_p2g."):
            return sys.modules[cls.__module__]
    raise TypeError(f"{type(engine).__name__} is no engine class of the library")


def spellings(engine, enc, outputs, n_words, k=None):
    """(ortho, alternatives, confiance); the last two only with k."""
    module = module_of(engine)

    def reconstruct(labels):
        return module.reconstruct_ortho(labels)

    logits = outputs["p2g_logits"][0]
    probs = softmax(logits) if k is not None else None
    preds = np.argmax(logits, axis=-1)
    idx2p2g = engine.idx2p2g
    ortho, alternatives, confiance = [], [], []
    for w in range(n_words):
        positions = list(range(int(enc[1][0, w]), int(enc[2][0, w]) + 1))
        if k is None:
            ortho.append(reconstruct([idx2p2g.get(int(preds[p]), "_CONT") for p in positions]))
            continue
        top, pairs, conf = word_alternatives(probs, preds, positions, idx2p2g, k, reconstruct)
        ortho.append(top)
        confiance.append(conf)
        alternatives.append(pairs)
    return ortho, alternatives, confiance


def best_heads(engine, outputs, n_words):
    pos = []
    if outputs.get("pos_logits") is not None:
        preds = np.argmax(outputs["pos_logits"][0], axis=-1)
        idx2pos = engine.idx2pos
        pos = [idx2pos.get(int(preds[w]), "NOM") for w in range(n_words)]
    morpho = {}
    for feature, values in engine.idx2morpho.items():
        out = outputs.get("morpho_" + feature + "_logits")
        if out is not None:
            preds = np.argmax(out[0], axis=-1)
            morpho[feature] = [values.get(int(preds[w]), "_") for w in range(n_words)]
    return pos, morpho


def scored_heads(engine, outputs, n_words, k):
    """(pos, pos_scores, confiance_pos, morpho, morpho_scores)."""
    pos, pos_scores, confiance_pos = [], [], []
    if outputs.get("pos_logits") is not None:
        probs = softmax(outputs["pos_logits"][0])
        idx2pos = engine.idx2pos
        for w in range(n_words):
            scores = score_lists(probs[w], k, idx2pos)
            pos.append(scores[0][0] if scores else "NOM")
            confiance_pos.append(scores[0][1] if scores else 0.0)
            pos_scores.append(scores)
    morpho, morpho_scores = {}, {}
    for feature, values in engine.idx2morpho.items():
        out = outputs.get("morpho_" + feature + "_logits")
        if out is not None:
            probs = softmax(out[0])
            lists = [score_lists(probs[w], k, values) for w in range(n_words)]
            morpho[feature] = [s[0][0] if s else "_" for s in lists]
            morpho_scores[feature] = lists
    return pos, pos_scores, confiance_pos, morpho, morpho_scores


# ------------------------------------------------------------ plain engine ---

def analyser(engine, ipa_words):
    if not ipa_words:
        return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
    enc, outputs = encode_and_run(engine, ipa_words)
    n = len(ipa_words)
    ortho, _, _ = spellings(engine, enc, outputs, n)
    pos, morpho = best_heads(engine, outputs, n)
    return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho}


def analyser_avec_alternatives(engine, ipa_words, k=5):
    if not ipa_words:
        return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": []}
    enc, outputs = encode_and_run(engine, ipa_words)
    n = len(ipa_words)
    ortho, alternatives, confiance = spellings(engine, enc, outputs, n, k)
    pos, morpho = best_heads(engine, outputs, n)
    return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho,
            "alternatives": alternatives, "confiance": confiance}


# ---------------------------------------------------------- lexical engine ---

def lex_analyser(engine, ipa_words, ortho_words=None):
    if not ipa_words:
        return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}}
    enc, outputs = encode_and_run(engine, ipa_words, ortho_words)
    n = len(ipa_words)
    ortho, _, _ = spellings(engine, enc, outputs, n)
    pos, morpho = best_heads(engine, outputs, n)
    return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho}


def lex_analyser_v2(engine, ipa_words, ortho_words=None, top_k=3):
    if not ipa_words:
        return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "pos_scores": [], "morpho_scores": {},
                "confiance_pos": []}
    enc, outputs = encode_and_run(engine, ipa_words, ortho_words)
    n = len(ipa_words)
    ortho, _, _ = spellings(engine, enc, outputs, n)
    pos, pos_scores, confiance_pos, morpho, morpho_scores = scored_heads(engine, outputs, n, top_k)
    return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho, "pos_scores": pos_scores,
            "morpho_scores": morpho_scores, "confiance_pos": confiance_pos}


def lex_analyser_avec_alternatives(engine, ipa_words, ortho_words=None, k=5):
    if not ipa_words:
        return {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}, "alternatives": [], "confiance": [],
                "pos_scores": [], "morpho_scores": {}}
    enc, outputs = encode_and_run(engine, ipa_words, ortho_words)
    n = len(ipa_words)
    ortho, alternatives, confiance = spellings(engine, enc, outputs, n, k)
    pos, pos_scores, _, morpho, morpho_scores = scored_heads(engine, outputs, n, k)
    return {"ipa_words": ipa_words, "ortho": ortho, "pos": pos, "morpho": morpho, "alternatives": alternatives,
            "confiance": confiance, "pos_scores": pos_scores, "morpho_scores": morpho_scores}


# ------------------------------------------------------------- watching ---

class RecordingSession:
    """Stands in front of a session and records its two operations."""

    def __init__(self, session, log):
        self.session = session
        self.log = log

    def run(self, names, feed):
        self.log.append("session.run")
        return self.session.run(names, feed)

    def get_outputs(self):
        self.log.append("session.get_outputs")
        return self.session.get_outputs()


def watched(engine):
    """A copy of `engine` as an instance of a subclass whose
    `__getattribute__` records every request, and the shared log (which also
    records the session's operations)."""
    log = []

    class Watched(type(engine)):
        def __getattribute__(self, name):
            log.append(name)
            return super().__getattribute__(name)

    copy = Watched.__new__(Watched)
    for name, value in vars(engine).items():
        setattr(copy, name, value)
    copy.session = RecordingSession(engine.session, log)
    return copy, log


def requests(engine, log, method, reading, *args):
    """(result, requests) of the engine's method and of its reading."""
    bound = getattr(engine, method)
    out = []
    for call in (lambda: bound(*args), lambda: reading(engine, *args)):
        log.clear()
        out.append((call(), list(log)))
    return out
