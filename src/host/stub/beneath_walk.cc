// The stub platform has no resolution below a folder of its own: beneath.cc
// walks every path one component at a time.
#include "host/beneath_kernel.h"

namespace host::beneath {

std::optional<int> openByKernel(int, const std::string&, int) { return std::nullopt; }

}  // namespace host::beneath
