// The grapheme markers as interpreter strings, for the code that removes or
// appends them through str operations as its Python reading does. The
// markers themselves are defined once, in core/graphemes.h.
#pragma once

#include "core/graphemes.h"
#include "py/layer.h"

namespace talvero::py {

struct GraphemeMarkers {
  explicit GraphemeMarkers(ModuleState* owner)
      : silent(owner, core::kSilentMark), diacritic(owner, core::kDiacriticTag) {}
  Name silent;     // "°" follows a silent letter
  Name diacritic;  // "²" tags a diacritic variant
};

}  // namespace talvero::py
