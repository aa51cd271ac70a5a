#include "core/correction.h"

namespace talvero::core {

PosKind classify_pos(std::u32string_view tag) {
  static constexpr std::u32string_view kFrozen[] = {U"PRE",     U"CON",     U"ART:def", U"ART:ind", U"PRO:rel",
                                                    U"PRO:dem", U"PRO:per", U"ADV",     U"INT"};
  if (tag == U"VER") return PosKind::Ver;
  if (tag == U"AUX") return PosKind::Aux;
  if (tag == U"NOM") return PosKind::Nom;
  if (tag == U"ADJ") return PosKind::Adj;
  for (std::u32string_view f : kFrozen) {
    if (tag == f) return PosKind::Frozen;
  }
  return PosKind::Other;
}

FeatureValue classify_feature(std::u32string_view value) {
  if (value == U"_") return FeatureValue::Absent;
  if (value == U"Plur") return FeatureValue::Plur;
  if (value == U"Fem") return FeatureValue::Fem;
  if (value == U"Masc") return FeatureValue::Masc;
  if (value == U"3") return FeatureValue::Third;
  if (value == U"Fin") return FeatureValue::Fin;
  if (value == U"Part") return FeatureValue::Part;
  return FeatureValue::Other;
}

WordEdit word_edit(PosKind pos, const WordFeatures& f, const WordEnd& end) {
  using FV = FeatureValue;
  if (pos == PosKind::Frozen) return WordEdit::Keep;
  const bool verb = pos == PosKind::Ver || pos == PosKind::Aux;
  const bool plural = f.number == FV::Plur;
  // Finite verbs end here: only the third person plural is ever touched.
  if (verb && f.verb_form == FV::Fin) {
    if (plural && f.person == FV::Third && end.ends_with(U'e')) return WordEdit::AppendNt;
    return WordEdit::Keep;
  }
  const bool gendered = pos == PosKind::Adj || pos == PosKind::Ver || pos == PosKind::Nom;
  if (plural && f.gender == FV::Fem && gendered) {
    if (end.ends_with(U'e', U's')) return WordEdit::Keep;
    if (end.ends_with(U'e')) return WordEdit::AppendS;
    if (end.ends_with(U's')) return WordEdit::Keep;
    return WordEdit::AppendEs;
  }
  if (plural && (pos == PosKind::Nom || pos == PosKind::Adj)) {
    return end.ends_plural() ? WordEdit::Keep : WordEdit::AppendS;
  }
  if (f.gender == FV::Fem && !plural && gendered &&
      (f.verb_form == FV::Part || f.verb_form == FV::Absent) && !end.ends_with(U'e')) {
    return WordEdit::AppendE;
  }
  if (f.gender == FV::Masc && (pos == PosKind::Ver || pos == PosKind::Adj) && f.verb_form == FV::Part &&
      end.ends_with(U'\u00E9', U'e')) {
    return WordEdit::DropLast;
  }
  return WordEdit::Keep;
}

}  // namespace talvero::core
