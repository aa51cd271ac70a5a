// The analysis calls of PureInferenceEngine.
#pragma once

#include "natif.h"

namespace talvero::natif {

// `analyser(ipa_words)` (k null) or `analyser_avec_alternatives(ipa_words, k)`
// for a non-empty list `ipa_words` and an exact int `k`.
Ref analyse(const State& st, PyObject* self, PyObject* ipa_words, PyObject* k);

// The module's own `_encode_sentence`: (char_ids, word_starts, word_ends).
Ref encode_sentence(const State& st, PyObject* self, PyObject* ipa_words);

}  // namespace talvero::natif
