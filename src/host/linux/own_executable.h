// The file of the running program, found from what is mapped for it.
//
// /proc/self/exe names the file the kernel started. A program started
// through its loader (`/lib64/ld-linux-x86-64.so.2 .../Start`, as on a drive
// that gives no execute bits) finds the loader there; the program's own
// file is the one mapped where its code lies, and /proc/self/maps names it
// as the kernel names the executable of a direct start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// readlink("/proc/self/exe") when the kernel started this program itself;
// started through the loader, the path of the file mapped for the main
// program (the first object the loader lists), or readlink("/proc/self/exe")
// when the mapping cannot be read; nullopt when neither can.
std::optional<std::string> ownExecutablePath();

// The path of the file mapped at `address`, out of the text of a maps file
// (/proc/<pid>/maps); nullopt when no file mapping holds it. A line end in
// a path shows as "\012" there and is given back as "\n".
std::optional<std::string> mappedFileAt(std::string_view maps, uintptr_t address);

}  // namespace host
