"""The road from an IPA sentence to French, as far as the package goes today."""
from talvero_p2g.tokeniseur import ipa_phrase_vers_chars, tokeniser_ipa

SENTENCES = [
    "lə ʃa dɔʁ syʁ lə kanape",
    "le zɑ̃fɑ̃ ʒu dɑ̃ lə ʒaʁdɛ̃",
]


def main():
    for sentence in SENTENCES:
        words = tokeniser_ipa(sentence)
        chars, word_ids, starts, ends = ipa_phrase_vers_chars(words)
        print(f"IPA      : {sentence}")
        print(f"words    : {words}")
        print(f"sequence : {' '.join(chars)}")
        print("spans    : " + ", ".join(f"{w}[{s}..{e}]" for w, s, e in zip(words, starts, ends)))
        print()


if __name__ == "__main__":
    main()
