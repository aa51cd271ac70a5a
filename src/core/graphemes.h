// The two markers of aligned graphemes and grapheme tables, and the cleaning
// that removes them before a grapheme becomes a label.
#pragma once

#include <string>
#include <string_view>

namespace talvero::core {

inline constexpr char32_t kSilentMark = U'\u00B0';    // "°" follows a silent letter
inline constexpr char32_t kDiacriticTag = U'\u00B2';  // "²" tags a diacritic variant

inline constexpr bool is_grapheme_marker(char32_t c) { return c == kSilentMark || c == kDiacriticTag; }

// The grapheme without its markers: every "°", then every "²" removed;
// nothing else changes.
std::u32string clean_grapheme(std::u32string_view grapheme);

}  // namespace talvero::core
