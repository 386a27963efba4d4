// Part of host_common (see paths.h): checks on text that more than one
// reader needs.
#pragma once

#include <string_view>

namespace host::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short. An empty text is well formed.
bool isValidUtf8(std::string_view bytes);

}  // namespace host::text
