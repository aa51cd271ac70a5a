/*
 * Builds a sentence's token list: the constructor puts "<BOS>" first, begin_word adds "<SEP>"
 * before every word but the first, and finish appends "<EOS>". Word bounds are read from the
 * list's length, so end_word must follow a word's last token.
 */
#include "py/sentence.h"

namespace talvero::py {

SentenceMarkers::SentenceMarkers(ModuleState* owner) : bos(owner, "<BOS>"), sep(owner, "<SEP>"), eos(owner, "<EOS>") {}

SequenceBuilder::SequenceBuilder(const SentenceMarkers& markers, PyObject* marker_entry)
    : tokens(new_list()), markers_(markers), marker_entry_(marker_entry) {
  // Given a marker entry, every token appended also appends one entry, so both lists always keep
  // the same length.
  if (marker_entry_) entries = new_list();
  add_marker(markers_.bos);
}

void SequenceBuilder::add_marker(PyObject* marker) { add(marker, marker_entry_); }

void SequenceBuilder::add(PyObject* token, PyObject* entry) {
  list_append(tokens, token);
  if (entries) list_append(entries, entry);
}

void SequenceBuilder::begin_word() {
  if (!starts.empty()) add_marker(markers_.sep);
  starts.push_back(PyList_GET_SIZE(tokens.get()));
}

// Right after "<BOS>", an empty first word starts at 1 and ends at 0.
void SequenceBuilder::end_word() { ends.push_back(PyList_GET_SIZE(tokens.get()) - 1); }

void SequenceBuilder::finish() { add_marker(markers_.eos); }

void add_word_tokens(SequenceBuilder& seq, PyObject* word, PyObject* entry) {
  if (PyUnicode_CheckExact(word)) {
    StrView v(word);
    for (Py_ssize_t i = 0; i < v.len; ++i) seq.add(Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(v[i]))), entry);
    return;
  }
  Ref it = Ref::steal(PyObject_GetIter(word));
  while (Ref item = Ref::steal_or_null(PyIter_Next(it))) seq.add(item, entry);
  if (PyErr_Occurred()) fail();
}

}  // namespace talvero::py
