// talvero_p2g.tokeniseur: IPA sentence to words, and words to the model's
// character sequence with word positions.
#include "py/layer.h"

using namespace talvero::py;

namespace {

Ref py_tokeniser_ipa(Args& a) {
  // str.split() with no separator is exactly: strip, cut at whitespace runs,
  // keep the non-empty pieces, with the interpreter's own whitespace set.
  return Ref::steal(PyUnicode_Split(a[0], nullptr, -1));
}

// Kept for the life of the process (never released: module statics outlive
// the interpreter at exit).
PyObject *g_bos, *g_sep, *g_eos, *g_minus_one;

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

Ref py_ipa_phrase_vers_chars(Args& a) {
  PyObject* words = a[0];
  Ref chars = new_list(), word_ids = new_list(), starts = new_list(), ends = new_list();
  list_append(chars, g_bos);
  list_append(word_ids, g_minus_one);
  for (Py_ssize_t w = 0; w < PyList_GET_SIZE(words); ++w) {
    Ref word = Ref::borrow(PyList_GET_ITEM(words, w));
    if (w > 0) {
      list_append(chars, g_sep);
      list_append(word_ids, g_minus_one);
    }
    const Py_ssize_t start = PyList_GET_SIZE(chars.get());
    append_word_tokens(word, chars, word_ids, integer(w));
    const Py_ssize_t end = PyList_GET_SIZE(chars.get()) - 1;
    list_append(starts, integer(start));
    list_append(ends, integer(end));
  }
  list_append(chars, g_eos);
  list_append(word_ids, g_minus_one);
  return tuple({chars, word_ids, starts, ends});
}

const FunctionSpec kTokeniserIpa = {
    "tokeniser_ipa", py_tokeniser_ipa, {{"ipa_sentence", Type::Str}}, "list[str]",
    "Split an IPA sentence into IPA words at runs of whitespace; nothing else is\n"
    "changed (stress, length and syllable marks and punctuation stay in the words)."};

const FunctionSpec kIpaPhraseVersChars = {
    "ipa_phrase_vers_chars",
    py_ipa_phrase_vers_chars,
    {{"ipa_words", Type::List}},
    "tuple[list[str], list[int], list[int], list[int]]",
    "The model's character sequence of a list of IPA words.\n\n"
    "Returns (chars, word_ids, word_starts, word_ends): \"<BOS>\", each word's code\n"
    "points with \"<SEP>\" between words, \"<EOS>\"; the word index of every token\n"
    "(-1 on the markers); each word's first and last positions, both inclusive\n"
    "(an empty word ends one before its start)."};

PyModuleDef module = module_def(
    "talvero_p2g.tokeniseur",
    "IPA sentences to words, and words to the character sequence the model reads.");

}  // namespace

PyMODINIT_FUNC PyInit_tokeniseur() {
  return init_module(module, [](PyObject* m) {
    g_bos = str("<BOS>").release();
    g_sep = str("<SEP>").release();
    g_eos = str("<EOS>").release();
    g_minus_one = integer(-1).release();
    add_function(m, kTokeniserIpa);
    add_function(m, kIpaPhraseVersChars);
  });
}
