// The model's character sequence of a sentence, written once for everything
// that builds one (the tokeniser, the four engines, the sentence dataset):
// "<BOS>", each word's tokens with "<SEP>" between consecutive words, "<EOS>";
// each word located by its inclusive first and last positions, so the first
// word starts at 1 and an empty word ends one before its start.
#pragma once

#include <cstdint>
#include <vector>

#include "py/layer.h"

namespace talvero::py {

// The three marker tokens; a module's state holds them.
struct SentenceMarkers {
  explicit SentenceMarkers(ModuleState* owner);
  Name bos, sep, eos;
};

// Builds one sequence word by word. Callers that keep a list in step with
// the tokens (a word index or a label per token) name the entry the markers
// get, and give one entry with every word token.
class SequenceBuilder {
 public:
  explicit SequenceBuilder(const SentenceMarkers& markers, PyObject* marker_entry = nullptr);

  // Starts the next word ("<SEP>" before every word but the first).
  void begin_word();
  void add(PyObject* token, PyObject* entry = nullptr);
  void end_word();
  // Appends "<EOS>".
  void finish();

  Ref tokens;                   // the token list
  Ref entries;                  // the list in step with it (when marker_entry was given)
  std::vector<int64_t> starts;  // inclusive first token of each word
  std::vector<int64_t> ends;    // inclusive last token (start - 1 for an empty word)

 private:
  void add_marker(PyObject* marker);
  const SentenceMarkers& markers_;
  PyObject* marker_entry_;
};

// Appends the tokens of one word: a str's code points, or the items of any
// other iterable as it iterates them (the interpreter's TypeError for an item
// that cannot be iterated).
void add_word_tokens(SequenceBuilder& seq, PyObject* word, PyObject* entry = nullptr);

}  // namespace talvero::py
