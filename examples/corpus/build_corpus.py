"""Builds the demo corpus of annotated French sentences.

    python examples/corpus/build_corpus.py [--install]

Reads examples/corpus/phrases.txt and writes examples/corpus/corpus_fr.json:
a list of sentence records {"text", "tokens": [{"form", "phone", "pos_tag",
"morpho"}, ...]}, the record shape that the sentence dataset reads.

Its pieces serve on their own, without building the corpus:

    python examples/corpus/build_corpus.py --ipa "Les enfants jouent dans le jardin."
    python examples/corpus/build_corpus.py --normalise "le-z ɑ̃fˈɑ̃ ʒˈu"

print the IPA words that the demo models read, from French text or from IPA
that espeak-ng (or a person) wrote; from Python, `ipa_words(text)`,
`normalise_ipa(ipa)`, `annotate(texts)` and `split_corpus(records)`.

Two Debian tools do the heavy lifting (neither the library nor its tests
need them). When one is missing, the build and --ipa stop and name the Debian
packages to install, or install them with apt-get when given --install (as
root); --normalise needs neither:
  * espeak-ng reads each whole sentence, so the IPA carries liaison
    ("les amis" -> lez ami) and elision; its stress marks and linking hyphens
    are dropped and its symbols mapped onto the package's phoneme classes;
  * hunspell's French dictionary gives every form's readings (part of speech,
    gender, number, person, tense), one of which the context rules below pick.
Closed-class words come from a hand table, and phrases.txt may fix a word's
tag by hand (word|TAG or word|TAG|Feat=Val,...).
"""
from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SOURCE = HERE / "phrases.txt"
OUTPUT = HERE / "corpus_fr.json"

FEATURES = ("Number", "Gender", "Person", "VerbForm", "Mood", "Tense")

# ----------------------------------------------------------------- tools ---


# What annotate() runs, with the Debian package that brings it: the two
# commands, and the French dictionary that hunspell reads (-d fr_FR).
COMMANDS = {"espeak-ng": "espeak-ng", "hunspell": "hunspell"}
FRENCH_DICTIONARY = (Path("/usr/share/hunspell/fr_FR.dic"), "hunspell-fr-classical")


def missing_packages() -> list[str]:
    """The Debian packages that annotate() needs and this machine lacks."""
    missing = [package for command, package in COMMANDS.items() if shutil.which(command) is None]
    if not FRENCH_DICTIONARY[0].exists():
        missing.append(FRENCH_DICTIONARY[1])
    return missing


def ensure_tools(install: bool) -> None:
    """Returns when espeak-ng and hunspell's French dictionary are there; else
    installs the missing packages when `install`, or stops with their names."""
    missing = missing_packages()
    if not missing:
        return
    if not install:
        sys.exit(f"espeak-ng and hunspell's French dictionary are needed here; missing Debian packages: "
                 f"{' '.join(missing)}.\nInstall them (as root): apt-get install {' '.join(missing)}\n"
                 f"or run this command again with --install to have it call apt-get.")
    subprocess.run(["apt-get", "update"], check=True)
    subprocess.run(["apt-get", "install", "-y", *missing], check=True)
    if missing_packages():
        sys.exit(f"still missing after apt-get: {' '.join(missing_packages())}")


def espeak_lines(texts: list[str]) -> list[str]:
    """IPA of each text, one espeak-ng call per text (clause breaks joined)."""
    out = []
    for t in texts:
        r = subprocess.run(["espeak-ng", "-v", "fr", "-q", "--ipa", t],
                           capture_output=True, text=True, check=True)
        out.append(" ".join(r.stdout.split()))
    return out


def espeak_words(words: list[str]) -> dict[str, str]:
    """Each word's IPA said alone (no liaison), in one espeak-ng call."""
    r = subprocess.run(["espeak-ng", "-v", "fr", "-q", "--ipa"],
                       input="".join(w + ".\n" for w in words),
                       capture_output=True, text=True, check=True)
    lines = r.stdout.splitlines()
    if len(lines) != len(words):
        return {w: normalise_ipa(espeak_lines([w])[0].replace(" ", "")) for w in words}
    return {w: normalise_ipa(l.replace(" ", "")) for w, l in zip(words, lines)}


def hunspell_analyses(words: list[str]) -> dict[str, list[dict]]:
    """Every reading hunspell gives each word: list of {'po': set, 'is': set, 'st': str}."""
    r = subprocess.run(["hunspell", "-d", "fr_FR", "-m"], input="\n".join(words) + "\n",
                       capture_output=True, text=True, check=True)
    res: dict[str, list[dict]] = {w: [] for w in words}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0] not in res:
            continue
        a = {"po": set(), "is": set(), "st": ""}
        for f in parts[1:]:
            if f.startswith("po:"):
                a["po"].add(f[3:].rstrip("!"))
            elif f.startswith("is:"):
                a["is"].add(f[3:])
            elif f.startswith("st:"):
                a["st"] = f[3:]
        res[parts[0]].append(a)
    return res


# ------------------------------------------------------------------- IPA ---

# espeak-ng symbols that the package's phoneme classes write otherwise, and
# marks that the models never saw (their vocabulary would read each one as an
# unknown character): stress, length and syllable marks, tie bars, liaison
# hyphens and ties, apostrophes, punctuation. A plain "g" is the IPA "ɡ".
_IPA_MAP = {"ɜ": "ə", "ɐ": "a", "r": "ʁ", "ɹ": "ʁ", "ɾ": "ʁ", "ʀ": "ʁ", "ɪ": "i", "ʊ": "u",
            "ʌ": "œ", "g": "ɡ", "ː": "", "ˑ": "", "ˈ": "", "ˌ": "", "-": "", "‿": "",
            "\u0361": "", "\u035c": "", "'": "", "’": "", "ʔ": "",
            **{p: "" for p in ".,;:!?«»\"()[]/"}}


def normalise_ipa(s: str) -> str:
    """IPA from espeak-ng, or typed by hand, in the convention of the corpus
    and of the demo models: lower case, decomposed (a nasal vowel is the vowel
    and U+0303), the corpus's symbols only where a French phoneme has one,
    none of the marks above. Spaces are kept."""
    s = re.sub(r"\([a-z]+\)", "", s)  # language switches such as (en) ... (fr)
    s = unicodedata.normalize("NFD", s).lower()
    s = "".join(_IPA_MAP.get(ch, ch) for ch in s)
    # espeak-ng writes the glide of "huit", "nuit", "suis" as the vowel y.
    s = re.sub("y(?=[iaeɛoɔəøœu])", "ɥ", s)
    # A bare ɑ (not nasal) is a plain a in the French of the model.
    s = re.sub("ɑ(?!\u0303)", "a", s)
    return s


# Words espeak-ng reads wrongly, in the pronunciation a French speaker gives them.
_IPA_FIX = {"jouent": "ʒu", "aujourd'hui": "oʒuʁdɥi", "montagnes": "mɔ̃taɲ", "gagné": "ɡaɲe",
            "football": "futbol", "habitent": "abit", "travaillent": "tʁavaj",
            "peignons": "pɛɲɔ̃", "peignent": "pɛɲ", "plaignent": "plɛɲ", "rien": "ʁjɛ̃",
            "ouvriers": "uvʁije", "amer": "amɛʁ", "pizza": "pidza", "joues": "ʒu",
            "voudrions": "vudʁijɔ̃", "éteignent": "etɛɲ"}

# Liaison kept after these tags (and after the forms of _LIAISON_VERBS); espeak-ng
# also links after nouns and most verbs, which careful everyday speech does not.
_LIAISON_TAGS = {"ART:def", "ART:ind", "ADJ:pos", "ADJ:dem", "ADJ:num", "ADJ:ind", "ADJ:int",
                 "PRO:per", "PRO:ind", "PRE", "ADV", "CON"}
_LIAISON_VERBS = {"est", "sont", "ont", "c'est"}
_LIAISON_CONS = ("z", "t", "n", "p", "ʁ", "k")
# Adverbs that everyday speech does not link.
_NO_LIAISON = {"beaucoup", "toujours"}

# A clitic written with an apostrophe and the sound espeak gives it before a vowel.
_CLITICS = {"l": "l", "d": "d", "j": "ʒ", "m": "m", "t": "t", "s": "s", "c": "s", "n": "n",
            "qu": "k", "jusqu": "ʒysk", "lorsqu": "lɔʁsk", "puisqu": "pɥisk", "quelqu": "kɛlk"}

_APOS = "'’"


def split_words(text: str) -> list[tuple[str, str | None]]:
    """Tokens of a sentence with their hand annotation (or None)."""
    toks: list[tuple[str, str | None]] = []
    for raw in text.split():
        raw = raw.strip(".,;:!?«»\"")
        if not raw:
            continue
        note = None
        if "|" in raw:
            raw, note = raw.split("|", 1)
        # "l'école" -> "l'" + "école"; "aujourd'hui" stays whole.
        while True:
            m = re.match(rf"^([A-Za-zÀ-ÿ]+)[{_APOS}](.+)$", raw)
            if m and m.group(1).lower() in _CLITICS:
                toks.append((m.group(1) + "'", None))
                raw = m.group(2)
                continue
            break
        toks.append((raw, note))
    return toks


def clean_text(text: str) -> str:
    return re.sub(r"\|\S*?(?=[.,;:!?]*(?:\s|$))", "", text)


def phones_for_sentence(tokens: list[str], ipa: str) -> list[str] | None:
    """Cuts espeak's IPA of the sentence into one pronunciation per token."""
    words = [normalise_ipa(w) for w in ipa.split()]
    groups: list[list[int]] = []
    cur: list[int] = []
    for i, t in enumerate(tokens):
        cur.append(i)
        if not (t.endswith("'") and t[:-1].lower() in _CLITICS):
            groups.append(cur)
            cur = []
    if cur:
        groups.append(cur)
    if len(groups) != len(words):
        return None
    phones: list[str] = [""] * len(tokens)
    for g, w in zip(groups, words):
        for i in g[:-1]:
            pre = _CLITICS[tokens[i][:-1].lower()]
            if not w.startswith(pre):
                return None
            phones[i] = pre
            w = w[len(pre):]
        phones[g[-1]] = w
    return phones


# ----------------------------------------------------------- POS, morpho ---

def F(**kw) -> dict:
    return {k: v for k, v in kw.items()}


_SUBJ = {
    "je": F(Person="1", Number="Sing"), "j'": F(Person="1", Number="Sing"),
    "tu": F(Person="2", Number="Sing"),
    "il": F(Person="3", Number="Sing", Gender="Masc"),
    "elle": F(Person="3", Number="Sing", Gender="Fem"),
    "on": F(Person="3", Number="Sing"),
    "nous": F(Person="1", Number="Plur"), "vous": F(Person="2", Number="Plur"),
    "ils": F(Person="3", Number="Plur", Gender="Masc"),
    "elles": F(Person="3", Number="Plur", Gender="Fem"),
}
_OBJ = {
    "me": F(Person="1", Number="Sing"), "m'": F(Person="1", Number="Sing"),
    "te": F(Person="2", Number="Sing"), "t'": F(Person="2", Number="Sing"),
    "se": F(Person="3"), "s'": F(Person="3"),
    "lui": F(Person="3", Number="Sing"), "moi": F(Person="1", Number="Sing"),
    "toi": F(Person="2", Number="Sing"), "eux": F(Person="3", Number="Plur", Gender="Masc"),
    "y": F(), "en": F(),
}

# Closed-class words whose reading does not depend on the context.
_FIXED: dict[str, tuple[str, dict]] = {
    "un": ("ART:ind", F(Number="Sing", Gender="Masc")),
    "une": ("ART:ind", F(Number="Sing", Gender="Fem")),
    "des": ("ART:ind", F(Number="Plur")),
    "du": ("ART:def", F(Number="Sing", Gender="Masc")),
    "au": ("ART:def", F(Number="Sing", Gender="Masc")),
    "aux": ("ART:def", F(Number="Plur")),
    "de": ("PRE", F()), "d'": ("PRE", F()), "à": ("PRE", F()), "dans": ("PRE", F()),
    "sur": ("PRE", F()), "sous": ("PRE", F()), "avec": ("PRE", F()), "pour": ("PRE", F()),
    "par": ("PRE", F()), "sans": ("PRE", F()), "chez": ("PRE", F()), "vers": ("PRE", F()),
    "entre": ("PRE", F()), "depuis": ("PRE", F()), "pendant": ("PRE", F()),
    "avant": ("PRE", F()), "devant": ("PRE", F()), "derrière": ("PRE", F()), "après": ("PRE", F()), "contre": ("PRE", F()),
    "malgré": ("PRE", F()), "jusqu'": ("PRE", F()), "grâce": ("NOM", F(Number="Sing", Gender="Fem")),
    "et": ("CON", F()), "mais": ("CON", F()), "ou": ("CON", F()), "donc": ("CON", F()),
    "car": ("CON", F()), "ni": ("CON", F()), "si": ("CON", F()), "quand": ("CON", F()),
    "comme": ("CON", F()), "parce": ("CON", F()), "lorsque": ("CON", F()), "bien": ("ADV", F()),
    "qu'": ("CON", F()), "que": ("CON", F()),
    "ne": ("ADV", F()), "n'": ("ADV", F()), "pas": ("ADV", F()), "plus": ("ADV", F()),
    "jamais": ("ADV", F()), "très": ("ADV", F()), "trop": ("ADV", F()), "aussi": ("ADV", F()),
    "moins": ("ADV", F()), "beaucoup": ("ADV", F()), "souvent": ("ADV", F()),
    "toujours": ("ADV", F()), "encore": ("ADV", F()), "ici": ("ADV", F()), "là": ("ADV", F()),
    "aujourd'hui": ("ADV", F()), "ensemble": ("ADV", F()), "mieux": ("ADV", F()),
    "vite": ("ADV", F()), "bientôt": ("ADV", F()), "longtemps": ("ADV", F()),
    "enfin": ("ADV", F()), "maintenant": ("ADV", F()), "partout": ("ADV", F()),
    "dehors": ("ADV", F()), "lentement": ("ADV", F()), "patiemment": ("ADV", F()),
    "brusquement": ("ADV", F()), "tôt": ("ADV", F()), "tard": ("ADV", F()), "demain": ("ADV", F()), "hier": ("ADV", F()),
    "combien": ("ADV", F()), "comment": ("ADV", F()), "pourquoi": ("ADV", F()),
    "où": ("PRO:rel", F()), "dont": ("PRO:rel", F()), "qui": ("PRO:rel", F()),
    "rien": ("PRO:ind", F(Number="Sing", Gender="Masc")),
    "personne": ("PRO:ind", F(Number="Sing", Gender="Masc")),
    "c'": ("PRO:dem", F()), "ça": ("PRO:dem", F()), "cela": ("PRO:dem", F()),
    "cet": ("ADJ:dem", F(Number="Sing", Gender="Masc")),
    "cette": ("ADJ:dem", F(Number="Sing", Gender="Fem")),
    "ces": ("ADJ:dem", F(Number="Plur")),
    "mon": ("ADJ:pos", F(Number="Sing", Gender="Masc", Person="1")),
    "ton": ("ADJ:pos", F(Number="Sing", Gender="Masc", Person="2")),
    "son": ("ADJ:pos", F(Number="Sing", Gender="Masc", Person="3")),
    "ma": ("ADJ:pos", F(Number="Sing", Gender="Fem", Person="1")),
    "ta": ("ADJ:pos", F(Number="Sing", Gender="Fem", Person="2")),
    "sa": ("ADJ:pos", F(Number="Sing", Gender="Fem", Person="3")),
    "mes": ("ADJ:pos", F(Number="Plur", Person="1")),
    "tes": ("ADJ:pos", F(Number="Plur", Person="2")),
    "ses": ("ADJ:pos", F(Number="Plur", Person="3")),
    "notre": ("ADJ:pos", F(Number="Sing", Person="1")),
    "votre": ("ADJ:pos", F(Number="Sing", Person="2")),
    "nos": ("ADJ:pos", F(Number="Plur", Person="1")),
    "vos": ("ADJ:pos", F(Number="Plur", Person="2")),
    "leurs": ("ADJ:pos", F(Number="Plur", Person="3")),
    "quel": ("ADJ:int", F(Number="Sing", Gender="Masc")),
    "quelle": ("ADJ:int", F(Number="Sing", Gender="Fem")),
    "chaque": ("ADJ:ind", F(Number="Sing")),
    "quelques": ("ADJ:ind", F(Number="Plur")),
    "plusieurs": ("ADJ:ind", F(Number="Plur")),
    "autre": ("ADJ:ind", F(Number="Sing")), "autres": ("PRO:ind", F(Number="Plur")),
    "deux": ("ADJ:num", F(Number="Plur")), "trois": ("ADJ:num", F(Number="Plur")),
    "quatre": ("ADJ:num", F(Number="Plur")), "sept": ("ADJ:num", F(Number="Plur")),
    "huit": ("ADJ:num", F(Number="Plur")), "neuf": ("ADJ:num", F(Number="Plur")),
    "dix": ("ADJ:num", F(Number="Plur")), "vingt": ("ADJ:num", F(Number="Plur")),
    "quatre-vingts": ("ADJ:num", F(Number="Plur")),
}

_TENSES = {"ipre": ("Ind", "Pres"), "iimp": ("Ind", "Imp"), "ipsi": ("Ind", "Past"),
           "ifut": ("Ind", "Fut"), "cond": ("Cnd", "Pres"), "spre": ("Sub", "Pres"),
           "simp": ("Sub", "Imp"), "impe": ("Imp", "Pres")}
_MOOD_RANK = {"Ind": 1, "Sub": 2, "Cnd": 3, "Imp": 4}
_PERSONS = {"1sg": ("1", "Sing"), "2sg": ("2", "Sing"), "3sg": ("3", "Sing"),
            "1pl": ("1", "Plur"), "2pl": ("2", "Plur"), "3pl": ("3", "Plur")}
_MODIFIERS = {"ne", "n'", "pas", "plus", "jamais", "bien", "beaucoup", "toujours", "déjà",
              "trop", "tout", "souvent", "vraiment", "encore"}
_BE_HAVE = {"est", "sont", "suis", "es", "sommes", "êtes", "était", "étaient", "étions", "étiez",
            "sera", "seront", "serons", "serez", "serai", "seras", "soit", "a", "ont", "ai",
            "avons", "avez", "avait", "avaient", "aura", "aurez", "aurons", "auront", "aurai"}
# Adjectives that stand before their noun.
_PRENOMINAL = {"petit", "petite", "petits", "petites", "grand", "grande", "grands", "grandes",
               "beau", "bel", "belle", "beaux", "belles", "bon", "bonne", "bons", "bonnes",
               "nouveau", "nouvel", "nouvelle", "nouveaux", "nouvelles", "vieux", "vieil",
               "vieille", "vieilles", "jeune", "jeunes", "joli", "jolie", "jolis", "jolies",
               "gros", "grosse", "long", "longue", "longs", "longues", "meilleur", "meilleure",
               "meilleurs", "mauvais", "mauvaise", "ancien", "anciens", "ancienne", "anciennes",
               "premier", "première", "dernier", "dernière", "énorme", "immense", "excellent",
               "excellente", "autre", "autres", "vrai", "vraie", "pauvre", "haut", "haute"}
_INVERSION = {"je", "tu", "il", "elle", "on", "nous", "vous", "ils", "elles", "ce"}
_CLITIC_OBJ = {"me", "m'", "te", "t'", "se", "s'", "le", "la", "les", "l'", "lui", "leur", "y",
               "en", "nous", "vous", "ne", "n'"}


def gender_number(a: dict) -> dict:
    f = {}
    if "mas" in a["is"]:
        f["Gender"] = "Masc"
    elif "fem" in a["is"]:
        f["Gender"] = "Fem"
    if "sg" in a["is"]:
        f["Number"] = "Sing"
    elif "pl" in a["is"]:
        f["Number"] = "Plur"
    return f


def is_verb(a: dict) -> bool:
    return any(p.startswith("v") and p[1:2] in "0123" for p in a["po"])


def readings(word: str, ana: dict) -> list[tuple[str, dict, dict]]:
    """(tag, features, analysis) for every hunspell reading of an open-class word."""
    out = []
    for a in ana.get(word.lower(), []):
        po = a["po"]
        if is_verb(a):
            if "ppas" in po:
                out.append(("VER", {**F(VerbForm="Part", Tense="Past"), **gender_number(a)}, a))
            if "ppre" in po:
                out.append(("VER", F(VerbForm="Part", Tense="Pres"), a))
            if "infi" in po:
                out.append(("VER", F(VerbForm="Inf"), a))
            for t, (mood, tense) in _TENSES.items():
                if t in po:
                    for p, (pers, num) in _PERSONS.items():
                        if p in po:
                            out.append(("VER", F(VerbForm="Fin", Mood=mood, Tense=tense,
                                                 Person=pers, Number=num), a))
        if "nom" in po:
            out.append(("NOM", gender_number(a), a))
        if "adj" in po and "ppas" not in po:
            out.append(("ADJ", gender_number(a), a))
        if "adv" in po:
            out.append(("ADV", F(), a))
        if "npr" in po or "prn" in po or "patr" in po:
            out.append(("NOM", F(Number="Sing"), a))
        if "nb" in po:
            out.append(("ADJ:num", F(Number="Plur"), a))
        if "cjco" in po or "cjsub" in po:
            out.append(("CON", F(), a))
        if "prep" in po:
            out.append(("PRE", F(), a))
        if "interj" in po:
            out.append(("INTJ", F(), a))
    return out


def parse_note(note: str) -> tuple[str, dict]:
    parts = note.split("|")
    feats = {}
    if len(parts) > 1 and parts[1]:
        for kv in parts[1].split(","):
            k, v = kv.split("=")
            feats[k] = v
    return parts[0], feats


def tag_sentence(tokens: list[tuple[str, str | None]], ana: dict) -> list[tuple[str, dict]]:
    words = [t for t, _ in tokens]
    low = [w.lower() for w in words]
    n = len(words)
    out: list[tuple[str, dict] | None] = [None] * n

    def verbish(i: int) -> bool:
        if i >= n:
            return False
        r = readings(words[i], ana)
        return any(t == "VER" for t, _, _ in r) and not any(
            t in ("NOM", "ADJ") for t, _, _ in r)

    def subject_of(i: int) -> dict | None:
        """Features of the subject standing before the verb at i."""
        j = i - 1
        while j >= 0 and low[j] in _CLITIC_OBJ and low[j] not in ("nous", "vous"):
            j -= 1
        # "nous nous promenons": the second pronoun is the object.
        if j > 0 and low[j] in ("nous", "vous") and low[j - 1] in _SUBJ:
            j -= 1
        while j >= 0 and low[j] in ("ne", "n'"):
            j -= 1
        if j < 0:
            return None
        if low[j] in _SUBJ:
            return _SUBJ[low[j]]
        if low[j] in ("c'", "ce", "ça", "cela", "qui", "personne", "rien", "tout"):
            return F(Person="3", Number="Sing")
        if out[j] and out[j][0] == "NOM":
            return F(Person="3", Number=out[j][1].get("Number", "Sing"))
        return None

    # Pass 1: hand notes, pronouns and fixed words.
    for i, (w, note) in enumerate(tokens):
        l = low[i]
        if note:
            out[i] = parse_note(note)
        elif l in _FIXED:
            out[i] = (_FIXED[l][0], dict(_FIXED[l][1]))
        elif l in _SUBJ and l not in ("nous", "vous"):
            out[i] = ("PRO:per", dict(_SUBJ[l]))
        elif l in ("le", "la", "les", "l'"):
            feats = {"le": F(Number="Sing", Gender="Masc"), "la": F(Number="Sing", Gender="Fem"),
                     "les": F(Number="Plur"), "l'": F(Number="Sing")}[l]
            pron = verbish(i + 1) or (i + 1 < n and low[i + 1] in ("y", "en"))
            out[i] = ("PRO:per" if pron else "ART:def", {**feats, **(F(Person="3") if pron else {})})
        elif l == "leur":
            pron = verbish(i + 1) or (i + 1 < n and low[i + 1] in ("ai", "a", "as", "avons", "avez", "ont"))
            out[i] = ("PRO:per", F(Person="3", Number="Plur")) if pron else \
                ("ADJ:pos", F(Number="Sing", Person="3"))
        elif l in ("nous", "vous"):
            out[i] = ("PRO:per", dict(_SUBJ[l]))
        elif l == "en":
            pron = verbish(i + 1) or (i + 1 < n and low[i + 1] in _BE_HAVE)
            out[i] = ("PRO:per", F()) if pron else ("PRE", F())
        elif l in _OBJ:
            out[i] = ("PRO:per", dict(_OBJ[l]))
        elif l == "ce":
            nxt = readings(words[i + 1], ana) if i + 1 < n else []
            det = any(t in ("NOM", "ADJ") for t, _, _ in nxt) and not (i + 1 < n and low[i + 1] in ("sont", "sera", "serait", "qu'", "que", "n'"))
            out[i] = ("ADJ:dem", F(Number="Sing", Gender="Masc")) if det else ("PRO:dem", F())
        elif l in ("tout", "toute", "tous", "toutes"):
            feats = {"tout": F(Number="Sing", Gender="Masc"), "toute": F(Number="Sing", Gender="Fem"),
                     "tous": F(Number="Plur", Gender="Masc"), "toutes": F(Number="Plur", Gender="Fem")}[l]
            det = i + 1 < n and (low[i + 1] in ("le", "la", "les", "l'", "mes", "ses", "ces", "nos", "vos", "leurs")
                                 or any(t == "NOM" for t, _, _ in readings(words[i + 1], ana)))
            out[i] = ("ADJ:ind" if det else "PRO:ind", feats)
    # Sentence-initial question words.
    if n and low[0] in ("qui", "que"):
        out[0] = ("PRO:int", F())
    if n and low[0] in ("quand", "où") and n > 1 and "-" in words[1]:
        out[0] = ("ADV", F())
    for i in range(1, n):
        if low[i] in ("que", "qu'") and not tokens[i][1]:
            # A relative pronoun follows a noun (or "ce") and precedes its own subject.
            if out[i - 1] and (out[i - 1][0] == "NOM" or low[i - 1] == "ce") and i + 1 < n and (
                    low[i + 1] in _SUBJ):
                out[i] = ("PRO:rel", F())

    # Pass 2: open-class words, left to right, from the readings and the context.
    for i in range(n):
        if out[i] is not None:
            continue
        if i and words[i][:1].isupper():
            out[i] = ("NOM", F(Number="Sing"))  # a proper name
            continue
        cands = readings(words[i], ana)
        parts = low[i].split("-")
        if len(parts) == 2 and parts[1] in _INVERSION:
            subj = _SUBJ.get(parts[1], F(Person="3", Number="Sing"))
            fin = [c for c in readings(parts[0], ana) if c[0] == "VER" and c[1].get("VerbForm") == "Fin"
                   and c[1].get("Person") == subj.get("Person") and c[1].get("Number") == subj.get("Number")]
            fin.sort(key=lambda c: _MOOD_RANK.get(c[1].get("Mood"), 9))
            if fin:
                out[i] = ("VER", dict(fin[0][1]))
                continue
        if low[i] in _BE_HAVE:
            cands = [c for c in cands if c[0] == "VER" and c[1].get("VerbForm") == "Fin"] or cands
        cands.sort(key=lambda c: _MOOD_RANK.get(c[1].get("Mood"), 0))
        if low[i] in _PRENOMINAL and i + 1 < n and any(
                t == "NOM" for t, _, _ in readings(words[i + 1], ana)) and out[i + 1] is None:
            adj = [c for c in cands if c[0] == "ADJ"]
            if adj:
                out[i] = ("ADJ", dict(adj[0][1]))
                continue
        if not cands:
            out[i] = ("NOM", F(Number="Sing"))  # proper names and unknown words
            continue
        prev = out[i - 1] if i else None
        ptag = prev[0] if prev else None
        # Auxiliaries: a form of avoir or être followed by a past participle.
        st = {a["st"] for _, _, a in cands}
        if st & {"avoir", "être"}:
            j = i + 1
            while j < n and low[j] in _MODIFIERS:
                j += 1
            nxt = readings(words[j], ana) if j < n else []
            if any(t == "VER" and f.get("VerbForm") == "Part" and f.get("Tense") == "Past"
                   for t, f, _ in nxt):
                fin = [c for c in cands if c[0] == "VER" and c[1].get("VerbForm") == "Fin"]
                if fin:
                    cands = [("AUX", f, a) for _, f, a in fin]
        subj = subject_of(i)
        def pick(pred):
            return [c for c in cands if pred(c)]
        choice = None
        after_aux = ptag == "AUX" or (ptag == "ADV" and any(
            out[k] and out[k][0] == "AUX" for k in range(max(0, i - 3), i)))
        if after_aux:
            choice = pick(lambda c: c[0] == "VER" and c[1].get("VerbForm") == "Part")
        if not choice and ptag in ("ART:def", "ART:ind", "ADJ:pos", "ADJ:dem", "ADJ:num",
                                   "ADJ:ind", "ADJ:int"):
            choice = pick(lambda c: c[0] == "NOM") or pick(lambda c: c[0] == "ADJ")
        if not choice and ptag in ("PRE",) or (low[i - 1] in ("faut", "veux", "peut", "dois", "peux", "voulons", "pouvez", "veut", "savent", "va", "vais", "allons", "aime", "aimerions", "faudrait", "voudrais", "pourrais", "préfère", "apprennent", "empêche") if i else False):
            choice = pick(lambda c: c[0] == "VER" and c[1].get("VerbForm") == "Inf") or choice
        if not choice and subj is not None and (ptag in ("PRO:per", "PRO:dem", "PRO:rel", "PRO:ind", "NOM") or low[i - 1] in ("ne", "n'")):
            fin = pick(lambda c: c[0] in ("VER", "AUX") and c[1].get("VerbForm") == "Fin")
            agree = [c for c in fin if c[1].get("Person") == subj.get("Person")
                     and c[1].get("Number") == subj.get("Number", c[1].get("Number"))]
            if ptag == "NOM" and not agree:
                agree = None
            choice = agree or (fin if ptag != "NOM" else None)
            if ptag == "NOM" and not choice:
                choice = pick(lambda c: c[0] == "ADJ")
        if not choice and ptag == "NOM":
            choice = pick(lambda c: c[0] == "ADJ")
        if not choice and ptag in ("AUX", "VER") and any(
                a["st"] == "être" for _, _, a in readings(words[i - 1], ana)):
            choice = pick(lambda c: c[0] == "ADJ") or pick(lambda c: c[0] == "VER" and c[1].get("VerbForm") == "Part")
        if not choice and ptag in ("ADV", "VER"):
            choice = pick(lambda c: c[0] == "ADJ")
        if not choice:
            order = ("NOM", "ADJ", "ADV", "VER", "AUX", "CON", "PRE", "ADJ:num", "INTJ")
            for t in order:
                choice = pick(lambda c, t=t: c[0] == t)
                if choice:
                    break
        # Prefer the reading whose lemma is not a proper name, and the first one.
        tag, feats, _ = choice[0]
        # Agreement: a participle after être takes its subject's gender and number.
        out[i] = (tag, dict(feats))

    for i in range(1, n - 1):
        if low[i] in ("que", "qu'") and not tokens[i][1] and out[i - 1][0] == "NOM" and (
                low[i + 1] in _SUBJ):
            out[i] = ("PRO:rel", F())

    # Pass 3: epicene and invariable nouns take the determiner's gender and number.
    for i in range(n):
        tag, f = out[i]
        if tag in ("NOM", "ADJ") and i:
            for j in range(i - 1, max(-1, i - 3), -1):
                pt, pf = out[j]
                if pt in ("ART:def", "ART:ind", "ADJ:pos", "ADJ:dem", "ADJ:num", "ADJ:ind", "ADJ:int"):
                    for k in ("Gender", "Number"):
                        if k not in f and k in pf:
                            f[k] = pf[k]
                    break
                if pt not in ("ADJ",):
                    break
    return [(t, {k: v for k, v in f.items() if k in FEATURES}) for t, f in out]


# ------------------------------------------------------------------ main ---

def annotate(texts: list[str]) -> tuple[list[dict], dict]:
    """Sentence records of French sentences (lines of phrases.txt, hand notes
    allowed), and counts of what the build did: espeak-ng's IPA of each whole
    sentence cut into words, liaison kept only where everyday speech makes it,
    POS tags and morphology from hunspell and the context rules. Needs
    espeak-ng and hunspell (ensure_tools)."""
    sents = [split_words(t) for t in texts]
    ipa = espeak_lines([clean_text(t) for t in texts])
    vocab = sorted({p for s in sents for w, _ in s for p in [w.lower(), *w.lower().split("-")]})
    ana = hunspell_analyses(vocab)

    isolated = espeak_words(sorted({w.lower() for s in sents for w, _ in s
                                    if not (w.endswith("'") and w[:-1].lower() in _CLITICS)}))
    records, fallback, kept, dropped = [], 0, 0, 0
    for text, toks, line in zip(texts, sents, ipa):
        forms = [w for w, _ in toks]
        phones = phones_for_sentence(forms, line)
        if phones is None:
            # espeak merged or split words in a way we cannot map back: each
            # word alone (no liaison) keeps the sentence usable.
            fallback += 1
            phones = []
            for w in forms:
                if w.endswith("'") and w[:-1].lower() in _CLITICS:
                    phones.append(_CLITICS[w[:-1].lower()])
                else:
                    phones.append(normalise_ipa(espeak_lines([w])[0].replace(" ", "")))
        tags = tag_sentence(toks, ana)
        for i, w in enumerate(forms):
            lw = w.lower()
            if lw in _IPA_FIX:
                phones[i] = _IPA_FIX[lw]
                continue
            alone = isolated.get(lw)
            if alone is None or i + 1 == len(forms):
                continue
            extra = phones[i][len(alone):] if phones[i].startswith(alone) else ""
            if extra in _LIAISON_CONS:
                keep = (tags[i][0] in _LIAISON_TAGS or lw in _LIAISON_VERBS or (
                    tags[i][0] == "ADJ" and tags[i + 1][0] == "NOM")) and lw not in _NO_LIAISON
                if not keep:
                    phones[i] = alone
                    dropped += 1
                else:
                    kept += 1
        tokens = []
        for w, p, (tag, feats) in zip(forms, phones, tags):
            tokens.append({"form": w, "phone": p, "pos_tag": tag,
                           "morpho": {k: feats[k] for k in FEATURES if k in feats}})
        records.append({"text": clean_text(text), "tokens": tokens})
    return records, {"fallback": fallback, "kept": kept, "dropped": dropped}


def ipa_words(text: str) -> list[str]:
    """The IPA words of one French sentence as the corpus writes them, which is
    what the demo models read."""
    records, _ = annotate([text])
    return [t["phone"] for t in records[0]["tokens"]]


def held_out(i: int) -> bool:
    """Whether sentence i of the corpus is kept out of training: every tenth."""
    return i % 10 == 7


def split_corpus(records: list[dict]) -> tuple[list[dict], list[dict]]:
    """(training sentences, held-out sentences) of the corpus."""
    return ([r for i, r in enumerate(records) if not held_out(i)],
            [r for i, r in enumerate(records) if held_out(i)])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--install", action="store_true",
                    help="install missing Debian packages (espeak-ng, hunspell, its French dictionary) with apt-get")
    ap.add_argument("--ipa", metavar="TEXT",
                    help="print the IPA words of a French sentence as the corpus writes them, and stop")
    ap.add_argument("--normalise", metavar="IPA",
                    help="print IPA (espeak-ng's or typed) in the models' convention, and stop")
    args = ap.parse_args()
    if args.normalise is not None:
        print(normalise_ipa(args.normalise))
        return
    ensure_tools(args.install)
    if args.ipa is not None:
        print(" ".join(ipa_words(args.ipa)))
        return

    texts = [l.strip() for l in SOURCE.read_text(encoding="utf-8").splitlines()
             if l.strip() and not l.lstrip().startswith("#")]
    records, counts = annotate(texts)
    OUTPUT.write_text(json.dumps(records, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    symbols = sorted({c for r in records for t in r["tokens"] for c in t["phone"]})
    print(f"{len(records)} sentences, {sum(len(r['tokens']) for r in records)} tokens, "
          f"{counts['fallback']} read word by word, liaisons {counts['kept']} kept {counts['dropped']} dropped; "
          f"IPA symbols: {' '.join(symbols)}")
    print(f"written {OUTPUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
