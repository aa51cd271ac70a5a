/*
 * Turns the tag and feature strings read by the module layer into the small enums that word_edit
 * tests, by exact case-sensitive comparison, with anything unmatched falling to Other.
 */
#include "core/correction.h"

namespace talvero::core {

PosKind classify_pos(std::u32string_view tag) {
  static constexpr std::u32string_view kFrozen[] = {U"PRE",     U"CON",     U"ART:def", U"ART:ind", U"PRO:rel",
                                                    U"PRO:dem", U"PRO:per", U"ADV",     U"INT"};
  // Ver and Aux stay distinct here, though word_edit treats both as verbs.
  if (tag == U"VER") return PosKind::Ver;
  if (tag == U"AUX") return PosKind::Aux;
  if (tag == U"NOM") return PosKind::Nom;
  if (tag == U"ADJ") return PosKind::Adj;
  // Scanned in order, but each entry differs, so the order never changes the result.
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

}  // namespace talvero::core
