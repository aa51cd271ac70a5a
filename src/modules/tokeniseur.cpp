// talvero_p2g.tokeniseur: IPA sentence to words, and words to the model's
// character sequence with word positions.
//
// Packed here: a word that is an exact str is cut by its code points; any
// other word is iterated as it iterates (py/sentence.h).
#include "py/layer.h"
#include "py/sentence.h"

using namespace talvero::py;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  SentenceMarkers markers{this};
  Kept minus_one{this, integer(-1)};
};

struct TokeniserIpaArgs {
  Arg ipa_sentence;
};

Ref tokeniser_ipa(const Call&, const TokeniserIpaArgs& a) {
  // str.split() with no separator is exactly: strip, cut at whitespace runs,
  // keep the non-empty pieces, with the interpreter's own whitespace set.
  return Ref::steal(PyUnicode_Split(a.ipa_sentence, nullptr, -1));
}

struct IpaPhraseVersCharsArgs {
  Arg ipa_words;
};

Ref ipa_phrase_vers_chars(const Call& call, const IpaPhraseVersCharsArgs& a) {
  const State& s = call.state<State>();
  PyObject* words = a.ipa_words;
  // The word index of every token rides along: -1 on the markers.
  SequenceBuilder seq(s.markers, s.minus_one);
  // Items are read afresh at each step: iterating an odd word may run caller
  // code that changes the list.
  for (Py_ssize_t w = 0; w < PyList_GET_SIZE(words); ++w) {
    Ref word = Ref::borrow(PyList_GET_ITEM(words, w));
    seq.begin_word();
    add_word_tokens(seq, word, integer(w));
    seq.end_word();
  }
  seq.finish();
  return tuple({seq.tokens, seq.entries, int_list(seq.starts), int_list(seq.ends)});
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kTokeniserIpa = function<tokeniser_ipa>(
    "tokeniser_ipa", {{&TokeniserIpaArgs::ipa_sentence, {"ipa_sentence", Type::Str}}}, "list[str]",
    "Split an IPA sentence into IPA words at runs of whitespace; nothing else is\n"
    "changed (stress, length and syllable marks and punctuation stay in the words).");

const FunctionSpec kIpaPhraseVersChars = function<ipa_phrase_vers_chars>(
    "ipa_phrase_vers_chars",
    {{&IpaPhraseVersCharsArgs::ipa_words, {"ipa_words", Type::List}}},
    "tuple[list[str], list[int], list[int], list[int]]",
    "The model's character sequence of a list of IPA words.\n\n"
    "Returns (chars, word_ids, word_starts, word_ends): \"<BOS>\", each word's code\n"
    "points with \"<SEP>\" between words, \"<EOS>\"; the word index of every token\n"
    "(-1 on the markers); each word's first and last positions, both inclusive\n"
    "(an empty word ends one before its start).");

void exec(PyObject* m, State&) {
  add_function(m, kTokeniserIpa);
  add_function(m, kIpaPhraseVersChars);
}

}  // namespace

PyMODINIT_FUNC PyInit_tokeniseur() {
  return init_module<State, exec>(
      "talvero_p2g.tokeniseur", "IPA sentences to words, and words to the character sequence the model reads.");
}
