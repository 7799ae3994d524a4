// Telling well-formed UTF-8 from bytes that are not, for output formats that must
// stay valid text (JSON strings, metrics labels) whatever a configuration holds.
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnby {

// Length of the well-formed UTF-8 sequence at text[i] (1 for an ASCII byte), or 0
// when none starts there: no overlong forms, surrogates or code points beyond
// U+10FFFF, and none cut off by the end of text.
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace tarnby
