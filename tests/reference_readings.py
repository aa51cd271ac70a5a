"""The correction functions and the lexical features written out as their
plain Python readings: each comparison is the operator the rule states
(`==`, `!=`, `in`), made in the order the rule lists its conditions, `and`
stopping at the first that fails. Tests give them values with their own
`==` and compare what the compiled functions do."""
from talvero_p2g import correcteur
from talvero_p2g import moteur_graphe_lex as ml

FROZEN_TAGS = ("PRE", "CON", "ART:def", "ART:ind", "PRO:rel", "PRO:dem", "PRO:per", "ADV", "INT")


def p2g_reading(ortho, pos="", morpho=None):
    if ortho == "":
        return ortho
    key = (ortho.lower(), pos)
    if key in correcteur._HOMOPHONES_POS:
        return correcteur._HOMOPHONES_POS[key]
    if morpho is None:
        return ortho
    if pos in FROZEN_TAGS:
        return ortho
    number = morpho.get("Number", "_")
    gender = morpho.get("Gender", "_")
    person = morpho.get("Person", "_")
    verb_form = morpho.get("VerbForm", "_")
    if number == "Plur" and person == "3" and verb_form == "Fin" and pos in ("VER", "AUX"):
        return ortho + "nt" if ortho.endswith("e") else ortho
    if verb_form == "Fin" and pos in ("VER", "AUX"):
        return ortho
    if number == "Plur" and gender == "Fem" and pos in ("ADJ", "VER", "NOM"):
        if ortho.endswith("es"):
            return ortho
        if ortho.endswith("e"):
            return ortho + "s"
        if ortho.endswith("s"):
            return ortho
        return ortho + "es"
    if number == "Plur" and pos in ("NOM", "ADJ"):
        return ortho if ortho.endswith(("s", "x", "z")) else ortho + "s"
    if (gender == "Fem" and number != "Plur" and pos in ("ADJ", "VER", "NOM") and verb_form in ("Part", "_")
            and not ortho.endswith("e")):
        return ortho + "e"
    if gender == "Masc" and pos in ("VER", "ADJ") and verb_form == "Part" and ortho.endswith("ée"):
        return ortho[:-1]
    return ortho


def phrase_reading(ortho_words, pos_tags, morpho_features):
    result = []
    for i in range(len(ortho_words)):
        word_morpho = {}
        for name, values in morpho_features.items():
            word_morpho[name] = values[i] if i < len(values) else "_"
        pos = pos_tags[i] if i < len(pos_tags) else ""
        result.append(p2g_reading(ortho_words[i], pos=pos, morpho=word_morpho))
    return result


def context_reading(ortho_words, pos_tags, lexique=None, plur_det=None, no_plural_s=None):
    """The sentence rules; the two sets are the module's own unless given."""
    plur_det = correcteur._PLUR_DET if plur_det is None else plur_det
    no_plural_s = correcteur._NO_PLURAL_S if no_plural_s is None else no_plural_s
    if not ortho_words:
        return ortho_words
    result = list(ortho_words)
    for i in range(len(result)):
        pos = pos_tags[i] if i < len(pos_tags) else ""
        curr = result[i]

        def offer(candidate):
            if lexique is None or candidate.lower() in lexique:
                result[i] = candidate

        def plural(w):
            if not w.endswith(("s", "x", "z")) and len(w) > 1 and w.lower() not in no_plural_s:
                offer(w + "s")

        if i > 0 and pos in ("NOM", "ADJ") and result[i - 1].lower() in plur_det:
            plural(curr)
        if i > 1 and pos == "NOM" and pos_tags[i - 1] == "ADJ" and result[i - 2].lower() in plur_det:
            plural(result[i])
        if i > 0 and pos in ("VER", "AUX") and result[i - 1].lower() in ("ils", "elles") and curr.endswith("e"):
            offer(curr + "nt")
    return result


def lex_features_reading(word, lexicon):
    feats = [0.0] * ml.LEX_FEATURE_DIM
    if lexicon is None:
        return feats
    candidates = lexicon.get(word.lower())
    if candidates is None:
        return feats
    n = len(candidates)
    feats[21] = 1.0
    feats[22] = min(n / 5.0, 1.0)
    feats[23] = 1.0 if n == 1 else 0.0
    for cand in candidates:
        if cand in ml.ALL_LEX_POS:
            feats[ml.ALL_LEX_POS.index(cand)] = 1.0
        else:
            prefix = cand + ":"
            for i, tag in enumerate(ml.ALL_LEX_POS):
                if tag.startswith(prefix):
                    feats[i] = 1.0
    return feats
