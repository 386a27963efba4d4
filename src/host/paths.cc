/*
 * Judges a name by its text alone: "a..b" passes, "a/b" does not.
 */
#include "host/paths.h"

namespace host::paths {

bool isSinglePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !holdsNul(name);
}

}  // namespace host::paths
