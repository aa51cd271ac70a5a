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

// The tests the rules make of the four features, each one a comparison with
// a literal. A feature source answers them: WordFeatures below from values
// already classified, or the module layer's, which makes each comparison
// only when a rule comes to it.
struct WordFeatures {
  FeatureValue number = FeatureValue::Absent;
  FeatureValue gender = FeatureValue::Absent;
  FeatureValue person = FeatureValue::Absent;
  FeatureValue verb_form = FeatureValue::Absent;

  bool number_is_plur() const { return number == FeatureValue::Plur; }
  bool number_is_not_plur() const { return number != FeatureValue::Plur; }
  bool gender_is_fem() const { return gender == FeatureValue::Fem; }
  bool gender_is_masc() const { return gender == FeatureValue::Masc; }
  bool person_is_third() const { return person == FeatureValue::Third; }
  bool verb_form_is_fin() const { return verb_form == FeatureValue::Fin; }
  bool verb_form_is_part() const { return verb_form == FeatureValue::Part; }
  bool verb_form_is_part_or_absent() const {
    return verb_form == FeatureValue::Part || verb_form == FeatureValue::Absent;
  }
};

// What a rule does to the spelling.
enum class WordEdit { Keep, AppendNt, AppendS, AppendEs, AppendE, DropLast };

// The agreement rules of one word whose tag is not a frozen one, first
// matching rule deciding (the empty word, the homophone table, missing
// features and frozen tags are handled before this by the caller). The
// conditions of a rule are tested left to right and stop at the first that
// fails, so a feature source is asked exactly what the rules ask of it.
template <class Features>
WordEdit word_edit(PosKind pos, const Features& f, const WordEnd& end) {
  const bool verb = pos == PosKind::Ver || pos == PosKind::Aux;
  const bool gendered = pos == PosKind::Adj || pos == PosKind::Ver || pos == PosKind::Nom;
  // Finite verbs end here: only the third person plural is ever touched.
  if (f.number_is_plur() && f.person_is_third() && f.verb_form_is_fin() && verb) {
    return end.ends_with(U'e') ? WordEdit::AppendNt : WordEdit::Keep;
  }
  if (f.verb_form_is_fin() && verb) return WordEdit::Keep;
  if (f.number_is_plur() && f.gender_is_fem() && gendered) {
    if (end.ends_with(U'e', U's')) return WordEdit::Keep;
    if (end.ends_with(U'e')) return WordEdit::AppendS;
    if (end.ends_with(U's')) return WordEdit::Keep;
    return WordEdit::AppendEs;
  }
  if (f.number_is_plur() && (pos == PosKind::Nom || pos == PosKind::Adj)) {
    return end.ends_plural() ? WordEdit::Keep : WordEdit::AppendS;
  }
  if (f.gender_is_fem() && f.number_is_not_plur() && gendered && f.verb_form_is_part_or_absent() &&
      !end.ends_with(U'e')) {
    return WordEdit::AppendE;
  }
  if (f.gender_is_masc() && (pos == PosKind::Ver || pos == PosKind::Adj) && f.verb_form_is_part() &&
      end.ends_with(U'\u00E9', U'e')) {
    return WordEdit::DropLast;
  }
  return WordEdit::Keep;
}

}  // namespace talvero::core
