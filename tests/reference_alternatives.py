"""The spelling-alternatives algorithm written out plainly over a sentence's
P2G probabilities, for the engines whose windows follow NumPy's argsort (the
array and graph engines): window argsort(...)[-k:][::-1], the 0.8 / 0.01
thresholds, a stable sort by score, each spelling's first pair, the cut."""
import numpy as np

from talvero_p2g.utils.etiquettes import reconstruct_ortho


def geometric_mean(values):
    c = 1.0
    for v in values:
        c *= v
    return c ** (1.0 / len(values)) if values else c


def word_alternatives(probs, preds, positions, idx2p2g, k, reconstruct=reconstruct_ortho):
    """(top-1 spelling, alternatives, confidence) of one word; `reconstruct`
    spells the top-1 labels and every candidate."""
    labels = [idx2p2g.get(int(preds[p]), "_CONT") for p in positions]
    top = reconstruct(labels)
    ps = [float(probs[p, preds[p]]) for p in positions]
    conf = geometric_mean(ps)
    pairs = [(top, conf)]
    for i, p in enumerate(positions):
        if ps[i] >= 0.8:
            continue
        for j, cls in enumerate(np.argsort(probs[p], kind="stable")[-k:][::-1]):
            if j == 0:
                continue
            ap = float(probs[p, cls])
            if ap < 0.01:
                break
            alt = reconstruct(labels[:i] + [idx2p2g.get(int(cls), "_CONT")] + labels[i + 1:])
            if alt == "" or alt == top:
                continue
            pairs.append((alt, geometric_mean(ps[:i] + [ap] + ps[i + 1:])))
    seen, unique = set(), []
    for spelling, score in sorted(pairs, key=lambda x: -x[1]):
        if spelling not in seen:
            seen.add(spelling)
            unique.append((spelling, score))
    return top, unique[:k], conf
