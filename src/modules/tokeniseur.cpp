// talvero_p2g.tokeniseur: IPA sentence to words, and words to the model's
// character sequence with word positions.
#include "py/layer.h"

using namespace talvero::py;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  Name bos{this, "<BOS>"};
  Name sep{this, "<SEP>"};
  Name eos{this, "<EOS>"};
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

// Appends the tokens of one word: its code points for a str (as the str type
// iterates it), its items for any other iterable.
void append_word_tokens(PyObject* word, PyObject* chars, PyObject* word_ids, PyObject* w_idx) {
  if (PyUnicode_CheckExact(word)) {
    StrView v(word);
    for (Py_ssize_t i = 0; i < v.len; ++i) {
      Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(v[i])));
      list_append(chars, ch);
      list_append(word_ids, w_idx);
    }
    return;
  }
  Ref it = Ref::steal(PyObject_GetIter(word));
  while (true) {
    Ref ch = Ref::steal_or_null(PyIter_Next(it));
    if (!ch) {
      if (PyErr_Occurred()) fail();
      return;
    }
    list_append(chars, ch);
    list_append(word_ids, w_idx);
  }
}

struct IpaPhraseVersCharsArgs {
  Arg ipa_words;
};

Ref ipa_phrase_vers_chars(const Call& call, const IpaPhraseVersCharsArgs& a) {
  const State& s = call.state<State>();
  PyObject* words = a.ipa_words;
  Ref chars = new_list(), word_ids = new_list(), starts = new_list(), ends = new_list();
  list_append(chars, s.bos);
  list_append(word_ids, s.minus_one);
  for (Py_ssize_t w = 0; w < PyList_GET_SIZE(words); ++w) {
    Ref word = Ref::borrow(PyList_GET_ITEM(words, w));
    if (w > 0) {
      list_append(chars, s.sep);
      list_append(word_ids, s.minus_one);
    }
    const Py_ssize_t start = PyList_GET_SIZE(chars.get());
    append_word_tokens(word, chars, word_ids, integer(w));
    const Py_ssize_t end = PyList_GET_SIZE(chars.get()) - 1;
    list_append(starts, integer(start));
    list_append(ends, integer(end));
  }
  list_append(chars, s.eos);
  list_append(word_ids, s.minus_one);
  return tuple({chars, word_ids, starts, ends});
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
