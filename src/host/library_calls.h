// Looking up the calls of a library opened with dlopen.
#pragma once

#include <dlfcn.h>

namespace host {

// Sets `*function` to the library's `name`; false when it has none.
template <typename Function>
bool resolveCall(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(::dlsym(library, name));
  return *function != nullptr;
}

}  // namespace host
