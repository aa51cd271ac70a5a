"""talvero_p2g: French spelling, POS tags and morphology from IPA pronunciation.

Modules: tokeniseur (IPA sentence to words and characters), utils.etiquettes
(grapheme labels), utils.ipa (phonemes), _chargeur (domain data), correcteur
(rule-based correction), moteur_natif / moteur_matriciel / moteur_graphe /
moteur_graphe_lex (the four inference engines), utils.aligneur (grapheme-phoneme
aligner) and modele (the PyTorch network and training data).
"""
