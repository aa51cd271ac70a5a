/*
 * Copies a grapheme with every "°" and "²" marker dropped, keeping all other code points in order.
 */
#include "core/graphemes.h"

namespace talvero::core {

std::u32string clean_grapheme(std::u32string_view grapheme) {
  std::u32string out;
  out.reserve(grapheme.size());
  for (char32_t c : grapheme) {
    if (!is_grapheme_marker(c)) out.push_back(c);
  }
  return out;
}

}  // namespace talvero::core
