// Shared pieces of the module talvero_p2g.utils.aligneur: its state, and the
// services that its two routes of the search both use.
//
// A call of the search chooses its route as py/route.h tells:
//  * the packed route (core/aligner), when its collaborators are own and its
//    data packed. Own: the module's `iter_phonemes` is ipa's own, and the
//    `unicodedata` that ipa's code would read hands out the interpreter's own
//    categories. Packed: the two character sets are sets of exact str, and
//    the table holds exact str keys with values that iterate without code of
//    the caller (lists, tuples, str) of exact str, so all of it is copied as
//    code-point strings. The reading's result then follows from the data
//    alone, and the memoised search computes it. The table is checked as it
//    is copied: at the first key or value that is not so, the call starts
//    again on the literal route (nothing of the caller has run by then);
//  * the literal route (literal.cpp) otherwise: the search walked as the
//    reading writes it, every operation on the caller's objects made where
//    and as often as the reading makes it, the cutter run directly while it
//    is own and called once it is replaced.
#pragma once

#include <string>
#include <vector>

#include "py/layer.h"
#include "py/graphemes.h"
#include "py/phonemes.h"
#include "py/route.h"

namespace talvero::aligneur {

using py::Kept;
using py::Name;
using py::Ref;

struct State : py::ModuleState {
  using ModuleState::ModuleState;
  // Module globals the functions read at call time, as their Python reading
  // would, so a caller may replace them.
  Name alignement_v2{this, "_alignement_v2"};
  Name build_spans{this, "_build_spans"};
  Name phonemise_alignment{this, "_phonemise_alignment"};
  Name iter_phonemes{this, "iter_phonemes"};
  Name ignored_chars{this, "_IGNORED_CHARS"};
  Name silent_letters{this, "_LETTRES_MUETTES_POSSIBLES"};
  // ipa's `iter_phonemes` cuts with `unicodedata.category` as ipa's namespace
  // holds it; the kept answers stand in for it only while that is the
  // interpreter's own.
  Name unicodedata{this, "unicodedata"};
  Name category{this, "category"};
  // Methods the reading calls on the caller's objects.
  Name lower{this, "lower"};
  Name replace{this, "replace"};
  Name startswith{this, "startswith"};
  Name empty{this, ""};
  py::GraphemeMarkers grapheme_markers{this};
  Name h{this, "h"};
  Kept own_alignement_v2{this};
  Kept own_build_spans{this};
  Kept own_phonemise_alignment{this};
  Kept own_iter_phonemes{this};  // ipa's, when this module was loaded
  Kept ipa{this};                // the module that made it
  Kept own_unicodedata{this};
  Kept own_category{this};
  mutable py::MarkTable marks;  // a cache: filling it changes nothing visible
};

// The module's `iter_phonemes` is ipa's own, and ipa would cut with the
// interpreter's own categories now: the shared cutter may stand in for it.
bool own_cutter(const State& st);

// The position-preserving lower-case form of a spelling: the interpreter's
// full mapping, except that a character whose lower case has several code
// points (only U+0130 has) keeps the first of them, so that every position
// still stands for the same character of the spelling.
std::u32string lower_by_position(const State& st, PyObject* ortho);

// The lower-case form of one character, as str.lower gives it (at most three
// code points); lower_into writes it to `out` and returns its length.
size_t lower_into(char32_t c, char32_t (&out)[3]);
std::u32string lower_char(char32_t c);

// `iter_phonemes(text)` by the cutter `fn` found: the shared cutter while
// it stands in for ipa's own, else a call of what was found.
Ref cut_with(const State& st, const py::Found& fn, PyObject* text);

// `iter_phonemes(text)` as the module's global stands now: the global is
// found first, then `text` (a value, or a callable that makes it, such as a
// key's `lower()`) is evaluated, then the cut is made.
template <class T>
Ref cut_object(const State& st, const T& text) {
  const py::Found fn = py::find_global(st, st.iter_phonemes, st.own_iter_phonemes);
  return cut_with(st, fn, py::argument(text));
}

// Result of the search on the literal route: the chosen candidate's elements
// and its case-restored graphemes (new lists), or ok false.
struct LiteralResult {
  bool ok = false;
  Ref phonemes;
  Ref graphemes;
};

LiteralResult literal_alignment(State& st, PyObject* ortho, PyObject* phone, PyObject* table);

}  // namespace talvero::aligneur
