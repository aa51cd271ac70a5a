"""From French pronunciation to French spelling, with the demo model.

    make demo            (or: PYTHONPATH=. python examples/demo.py)

Loads the model trained by examples/train.py (examples/model/), analyses a few
IPA sentences with every inference engine that is built, corrects the native
engine's spellings from the sentence context, and prints IPA, spelling, tags
and corrected spelling side by side.

Liaison is written in the IPA, the linking consonant at the end of the word
that spells it: "lez ɑ̃fɑ̃" for "les enfants".
"""
from __future__ import annotations

import json
import sys
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

MODEL = HERE / "model"
VOCAB = MODEL / "unifie_p2g_vocab.json"
WEIGHTS = MODEL / "unifie_p2g_weights.json"
ONNX = MODEL / "unifie_p2g.onnx"
# The same corpus trained into the variant whose P2G head also reads the word
# level (word_feedback=True): the one the array engine computes.
FEEDBACK = HERE / "model_feedback"
# The demo network with a (zero) lexical projection and the lexical graph's
# fourth input, made by examples/make_lex_demo.py; and a small French lexicon.
LEX_ONNX = MODEL / "unifie_p2g_lex.onnx"
LEX_VOCAB = MODEL / "unifie_p2g_lex_vocab.json"
LEXICON = HERE / "lexique_fr.json"

# (IPA sentence, seen in training?) — the unseen ones are held-out sentences of
# the corpus or new combinations of its words.
SENTENCES = [
    ("lə ʃa dɔʁ syʁ lə kanape", True),
    ("lez ɑ̃fɑ̃ ʒu dɑ̃ lə ʒaʁdɛ̃", True),
    ("lez wazo ʃɑ̃t dɑ̃ lez aʁbʁ", False),
    ("ma tɑ̃t ɛt yn ɛksɛlɑ̃t kɥizinjɛʁ", False),
    ("nu ʁəɡaʁdɔ̃ œ̃ film sə swaʁ", False),
    ("lə ʁəpa etɛ ɛksɛlɑ̃", False),
    ("mez ami sɔ̃t aʁive jɛʁ swaʁ", False),
]


def load_engines() -> list:
    """Every engine that is built and accepts the demo model, primary first."""
    candidates = [
        ("moteur_natif", "PureInferenceEngine", WEIGHTS, VOCAB),
        ("moteur_matriciel", "NumpyInferenceEngine", FEEDBACK / "unifie_p2g_weights.json",
         FEEDBACK / "unifie_p2g_vocab.json"),
        ("moteur_graphe", "OnnxInferenceEngine", ONNX, VOCAB),
    ]
    engines = []
    for module, cls, model_path, vocab_path in candidates:
        name = f"{module}.{cls}"
        try:
            mod = __import__(f"talvero_p2g.{module}", fromlist=[cls])
        except ImportError as e:
            print(f"[{name}] not available: the module is not built ({e}).")
            continue
        try:
            engine = getattr(mod, cls)(str(model_path), str(vocab_path))
            engine.analyser(SENTENCES[0][0].split())
        except Exception as e:  # the engine exists but cannot run this model
            print(f"[{name}] cannot run the demo model: {type(e).__name__}: {e}.")
            continue
        print(f"[{name}] loaded {model_path.relative_to(HERE.parent)}.")
        engines.append((name, engine))
    return engines


class TorchNetwork:
    """The trained network run by PyTorch itself: used only when no inference
    engine is built, so that the demo still shows the model's spellings."""

    def __init__(self):
        import torch

        from talvero_p2g.modele import UnifiedP2G

        vocab = json.loads(VOCAB.read_text(encoding="utf-8"))
        weights = json.loads(WEIGHTS.read_text(encoding="utf-8"))
        self.torch = torch
        self.vocabs = vocab["vocabs"]
        self.model = UnifiedP2G.from_config(vocab["config"]).eval()
        self.model.load_state_dict({k: torch.tensor(v["data"]).reshape(v["shape"]) for k, v in weights.items()})
        self.idx2p2g = {i: l for l, i in self.vocabs["p2g_label2idx"].items()}
        self.idx2pos = {i: t for t, i in self.vocabs["pos2idx"].items()}

    def analyser(self, ipa_words):
        from talvero_p2g.tokeniseur import ipa_phrase_vers_chars
        from talvero_p2g.utils.etiquettes import reconstruct_ortho

        torch = self.torch
        chars, _, starts, ends = ipa_phrase_vers_chars(ipa_words)
        ids = torch.tensor([[self.vocabs["char2idx"].get(c, 1) for c in chars]])
        with torch.no_grad():
            out = self.model(ids, torch.tensor([len(chars)]), torch.tensor([starts]), torch.tensor([ends]),
                             torch.tensor([len(ipa_words)]))
        p2g = out["p2g_logits"][0].argmax(-1).tolist()
        pos = out["pos_logits"][0].argmax(-1).tolist()
        ortho = [reconstruct_ortho([self.idx2p2g.get(i, "_CONT") for i in p2g[s:e + 1]])
                 for s, e in zip(starts, ends)]
        return {"ipa_words": ipa_words, "ortho": ortho, "pos": [self.idx2pos.get(i, "NOM") for i in pos]}


def correct(ortho, pos):
    try:
        from talvero_p2g.correcteur import corriger_phrase_v2
    except ImportError:
        return None
    return corriger_phrase_v2(list(ortho), list(pos))


def width(text: str) -> int:
    """Columns on a terminal: combining marks take none."""
    return sum(not unicodedata.combining(c) for c in text)


def pad(text: str, cols: int) -> str:
    return text + " " * (cols - width(text))


def show(ipa: str, seen: bool, engines: list) -> None:
    words = ipa.split()
    name, primary = engines[0]
    result = primary.analyser(words)
    ortho, pos = result["ortho"], result["pos"]
    corrected = correct(ortho, pos)
    print(f"\n/{ipa}/" + ("" if seen else "   (not seen in training)"))
    w_ipa = max(width(w) for w in words + ["IPA"])
    w_orth = max(width(w) for w in ortho + ["spelling"])
    w_pos = max(width(t) for t in pos + ["POS"])
    print(f"  {pad('IPA', w_ipa)}  {pad('spelling', w_orth)}  {pad('POS', w_pos)}  corrected")
    for k, w in enumerate(words):
        fixed = corrected[k] if corrected is not None else "-"
        print(f"  {pad(w, w_ipa)}  {pad(ortho[k], w_orth)}  {pad(pos[k], w_pos)}  {fixed}")
    sentence = " ".join(corrected if corrected is not None else ortho)
    print(f"  => {sentence[:1].upper() + sentence[1:]}.")
    for other_name, other in engines[1:]:
        other_ortho = other.analyser(words)["ortho"]
        verdict = "same spellings" if other_ortho == ortho else "spells " + " ".join(other_ortho)
        if "Numpy" in other_name:
            verdict += " (its own model, trained with word feedback)"
        print(f"  [{other_name}] {verdict}")


def show_lexical_scores(ipa: str) -> None:
    """The lexical graph engine's top-3 POS tags per word, with their probabilities."""
    try:
        from talvero_p2g.moteur_graphe_lex import OnnxInferenceEngineV2
        engine = OnnxInferenceEngineV2(str(LEX_ONNX), str(LEX_VOCAB), lexicon_path=str(LEXICON))
    except Exception as e:
        print(f"\n[moteur_graphe_lex.OnnxInferenceEngineV2] not available: {type(e).__name__}: {e}")
        return
    words = ipa.split()
    result = engine.analyser_v2(words, top_k=3)
    print(f"\nTop-3 POS tags by moteur_graphe_lex.OnnxInferenceEngineV2 (lexicon {LEXICON.name}), /{ipa}/:")
    w_ipa = max(width(w) for w in words)
    w_orth = max(width(w) for w in result["ortho"])
    for k, w in enumerate(words):
        scores = "  ".join(f"{tag} {p:.3f}" for tag, p in result["pos_scores"][k])
        print(f"  {pad(w, w_ipa)}  {pad(result['ortho'][k], w_orth)}  {scores}")


def main() -> int:
    if not (VOCAB.exists() and WEIGHTS.exists()):
        print(f"No model in {MODEL}: run `python examples/train.py --out examples/model` first.")
        return 1
    engines = load_engines()
    if not engines:
        print("[talvero_p2g.modele.UnifiedP2G] no inference engine is built: "
              "running the trained network through PyTorch instead.")
        engines = [("UnifiedP2G (PyTorch)", TorchNetwork())]
    try:
        from talvero_p2g.correcteur import corriger_phrase_v2  # noqa: F401
    except ImportError as e:
        print(f"[correcteur.corriger_phrase_v2] not available: the module is not built ({e}).")
    print(f"\nSpellings by {engines[0][0]}, corrected by correcteur.corriger_phrase_v2:")
    for ipa, seen in SENTENCES:
        show(ipa, seen, engines)
    show_lexical_scores("il a mɑ̃ʒe yn pɔm a midi")
    return 0


if __name__ == "__main__":
    sys.exit(main())
