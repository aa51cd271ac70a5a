#include "py/phonemes.h"

#include "py/route.h"

namespace talvero::py {

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr size_t kPageCount = (kLastCodePoint >> 8) + 1;

// Page entries: 0 not asked yet, 1 a mark, 2 not a mark.
enum : uint8_t { kUnknown = 0, kMark = 1, kNotMark = 2 };

bool ask(PyObject* category, char32_t c) {
  Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  Ref cat = call(category, {one});
  return PyUnicode_Check(cat.get()) && PyUnicode_GET_LENGTH(cat.get()) > 0 &&
         PyUnicode_READ_CHAR(cat.get(), 0) == 'M';
}

}  // namespace

MarkTable::MarkTable() : pages_(std::make_unique<std::unique_ptr<uint8_t[]>[]>(kPageCount)) {}

bool MarkTable::is_mark(PyObject* category, char32_t c) {
  // A str holds no code point past the last one; anything else is no mark.
  if (c > kLastCodePoint) return false;
  std::unique_ptr<uint8_t[]>& page = pages_[c >> 8];
  if (!page) page = std::make_unique<uint8_t[]>(256);  // zero-filled: nothing asked
  uint8_t& slot = page[c & 0xFF];
  if (slot == kUnknown) slot = ask(category, c) ? kMark : kNotMark;
  return slot == kMark;
}

std::vector<std::u32string> cut_phonemes(MarkTable& marks, PyObject* category, std::u32string_view ipa) {
  std::vector<std::u32string> out;
  for_each_phoneme(
      ipa.size(), [&](size_t i) { return marks.is_mark(category, ipa[i]); },
      [&](size_t start, size_t end) { out.emplace_back(ipa.substr(start, end - start)); });
  return out;
}

bool own_category(PyObject* unicodedata, PyObject* category_name, PyObject* own) {
  // A module of a subclass may watch its attribute lookups: only the plain
  // module type looks `category` up in its dict without running code.
  if (!PyModule_CheckExact(unicodedata)) return false;
  try {
    return find_attribute(unicodedata, category_name, own).own();
  } catch (const PyErrorSet&) {
    // No `category` at all: the caller's literal route raises the error
    // where the lookup stands.
    PyErr_Clear();
    return false;
  }
}

}  // namespace talvero::py
