// The grapheme-phoneme aligner: how a word's spelling divides into one grapheme
// per phoneme (or phoneme block) of its pronunciation, given a table of the
// graphemes each phoneme may be written with.
//
// Everything here works on code-point strings. What needs the interpreter
// (lower-casing, cutting IPA into phonemes, reading the caller's table) is
// supplied by the module layer: already lower-cased strings, already cut
// phoneme lists, and two callbacks that the search calls lazily.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/graphemes.h"

namespace talvero::core {

inline constexpr int kMaxSegmentations = 32;

// What the module's character sets say of one character of the spelling.
// The sets are the module's (a caller may change them), so the search holds
// no list of its own: the module reads them for every call.
enum CharFlag : uint8_t {
  kIgnoredChar = 1,  // no phoneme stands for it: it is glued to a neighbour
  kMayBeSilent = 2,  // its lower-case form is one of the letters that may be silent
  kLowerIsH = 4,     // its lower-case form is "h": silent, it waits for the next grapheme
};

// The spelling as the search reads it.
struct Spelling {
  std::u32string text;          // as written
  std::u32string lower;         // lower-cased position for position (same length)
  std::vector<uint8_t> flags;   // CharFlag bits, one entry per position
};

// One key of the table with the phonemes it stands for (cut from the
// lower-cased key).
struct BlockDef {
  std::u32string key;
  std::vector<std::u32string> phonemes;
};

// Up to `max_segmentations` ways of writing `phonemes` as a sequence of table
// keys and bare phonemes, in depth-first order: at each position the keys with
// more phonemes first (table order among equals), the bare phoneme last.
// Identical segmentations are kept and count toward the cap. `blocks` is in
// table order; a key that stands for no phoneme is skipped (it would fit
// everywhere without advancing).
std::vector<std::vector<std::u32string>> generate_segmentations(
    const std::vector<std::u32string>& phonemes, const std::vector<BlockDef>& blocks,
    int max_segmentations = kMaxSegmentations);

// Score of a candidate: (silent letters, sum of the positions of their marks,
// graphemes that are not table keys, graphemes). Smaller is better.
using Score = std::array<int64_t, 4>;

// Sum, over every silent mark, of the number of other characters standing
// before it in the concatenation of the graphemes.
int64_t silent_mark_penalty(const std::vector<std::u32string>& graphemes);

struct AlignmentTable {
  // Every key of the table, in table order.
  std::vector<BlockDef> keys;
  // Fills `out` with the graphemes listed for `element` and returns true, or
  // returns false when `element` is no key. Called at most once per distinct
  // element and call, and only when the search reaches that element.
  std::function<bool(const std::u32string& element, std::vector<std::u32string>& out)>
      graphemes_of;
  // The phonemes of `element` lower-cased (a block is split into them).
  // Called at most once per distinct element and call.
  std::function<std::vector<std::u32string>(const std::u32string& element)> split;
};

struct SearchResult {
  std::vector<std::u32string> phonemes;   // one element per grapheme
  std::vector<std::u32string> graphemes;  // with the spelling's case
  bool ok = false;
};

// The best alignment of `spelling` with `phonemes` (the phonemes of the
// lower-cased pronunciation). Exceptions thrown by the callbacks pass through.
SearchResult align_search(const Spelling& spelling, const std::vector<std::u32string>& phonemes,
                          const AlignmentTable& table);

struct Span {
  int64_t start;
  int64_t end;
};

// Contiguous spans from 0 over the cleaned graphemes.
std::vector<Span> build_spans(const std::vector<std::u32string>& graphemes);

// How the grapheme of a block entry is shared between its first phoneme and
// the rest: the first character to the first phoneme, everything after it to
// the rest, with the spans that go with them.
struct BlockShare {
  std::u32string first_grapheme;
  std::u32string rest_grapheme;
  Span first_span;
  Span rest_span;
};
BlockShare share_block(const std::u32string& grapheme, Span span);

}  // namespace talvero::core
