"""Utilities: grapheme labels, phonemes and the grapheme-phoneme aligner."""
