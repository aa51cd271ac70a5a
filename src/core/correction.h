// The rules that correct a predicted spelling, reduced to what they look at:
// the word's last two code points and length, its POS tag and four of its
// morphological features. The module layer reads those from the interpreter's
// objects and applies the edit decided here.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvero::core {

// Every ending the rules test is at most two code points long, so a word's
// length and its last two code points are all the rules need of it.
struct WordEnd {
  std::size_t length = 0;
  char32_t last = 0;         // meaningful when length >= 1
  char32_t before_last = 0;  // meaningful when length >= 2

  bool ends_with(char32_t c) const { return length >= 1 && last == c; }
  bool ends_with(char32_t a, char32_t b) const { return length >= 2 && before_last == a && last == b; }
  // "s", "x" or "z": already written as a plural.
  bool ends_plural() const { return ends_with(U's') || ends_with(U'x') || ends_with(U'z'); }
};

// The tags the rules tell apart; every other tag is `Other`.
enum class PosKind { Other, Frozen, Ver, Aux, Nom, Adj };

// Exact, case-sensitive: "PRE", "CON", "ART:def", "ART:ind", "PRO:rel",
// "PRO:dem", "PRO:per", "ADV" and "INT" are `Frozen` (never corrected).
PosKind classify_pos(std::u32string_view tag);

// The feature values the rules tell apart; every other value is `Other`.
enum class FeatureValue { Other, Absent, Plur, Fem, Masc, Third, Fin, Part };

// Exact, case-sensitive: "_" is `Absent`, "3" is `Third`, and so on.
FeatureValue classify_feature(std::u32string_view value);

struct WordFeatures {
  FeatureValue number = FeatureValue::Absent;
  FeatureValue gender = FeatureValue::Absent;
  FeatureValue person = FeatureValue::Absent;
  FeatureValue verb_form = FeatureValue::Absent;
};

// What a rule does to the spelling.
enum class WordEdit { Keep, AppendNt, AppendS, AppendEs, AppendE, DropLast };

// The agreement rules of one word with known features, first matching rule
// deciding (the empty word, the homophone table and missing features are
// handled before this by the caller).
WordEdit word_edit(PosKind pos, const WordFeatures& f, const WordEnd& end);

}  // namespace talvero::core
