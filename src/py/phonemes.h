// The phoneme cutter of `iter_phonemes`, shared by the module that defines it
// (ipa) and by the aligner, which cuts pronunciations and table keys with it.
//
// A phoneme is a base code point followed by every code point after it whose
// general category begins with "M", as the interpreter's `unicodedata.category`
// reports it; combining marks at the very start form the first phoneme alone.
// The cutter below runs only while that category function is the
// interpreter's own (see own_category): its answers never change, so each
// code point is asked once and the answer kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "py/layer.h"

namespace talvero::py {

// The answers of the interpreter's own category function asked so far: one
// byte per code point, in pages of 256 made on first use. Each module keeps
// its own table in its state.
class MarkTable {
 public:
  MarkTable();
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

  // Whether `c` is a combining mark. `category` is the interpreter's own
  // unicodedata.category, asked only for a code point not asked before.
  bool is_mark(PyObject* category, char32_t c);

 private:
  std::unique_ptr<std::unique_ptr<uint8_t[]>[]> pages_;
};

// The cutting rule: calls `emit(start, end)` for each phoneme of a string of
// `n` code points, in order, where `is_mark(i)` says whether the code point
// at i is a combining mark (asked once per code point, in order). No phoneme
// is empty and together they cover the string.
template <class IsMark, class Emit>
void for_each_phoneme(size_t n, IsMark&& is_mark, Emit&& emit) {
  if (n == 0) return;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_mark(i) && i > start) {
      emit(start, i);
      start = i;
    }
  }
  emit(start, n);
}

// The phonemes of `ipa` with the own category function, in order.
std::vector<std::u32string> cut_phonemes(MarkTable& marks, PyObject* category, std::u32string_view ipa);

// Whether `unicodedata`, already known to be the module object imported at
// load, still hands out the interpreter's own category function as
// `unicodedata.category` would now, without running any code to do so.
bool own_category(PyObject* unicodedata, PyObject* category_name, PyObject* own);

}  // namespace talvero::py
