#include "host/linux/own_executable.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>

#include "host/scoped_fd.h"

namespace host {
namespace {

// An address inside the main program's first loaded segment.
int mainProgramAddress(dl_phdr_info* info, size_t, void* out) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      *static_cast<uintptr_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      break;
    }
  }
  return 1;  // the main program comes first: no other object is wanted
}

std::optional<std::string> readWhole(const char* path) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> readSelfExe() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// A hexadecimal number at the start of `text`, moved past.
std::optional<uintptr_t> hexNumber(std::string_view& text) {
  uintptr_t value = 0;
  size_t digits = 0;
  while (digits < text.size()) {
    char c = text[digits];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) break;
    if (value > (UINTPTR_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uintptr_t>(v);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

std::optional<std::string> mappedFileAt(std::string_view maps, uintptr_t address) {
  while (!maps.empty()) {
    size_t end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    // start-end perms offset dev inode   path
    std::string_view rest = line;
    auto start = hexNumber(rest);
    if (!start || rest.empty() || rest.front() != '-') continue;
    rest.remove_prefix(1);
    auto stop = hexNumber(rest);
    if (!stop || address < *start || address >= *stop) continue;
    for (int field = 0; field < 4; ++field) {  // past the blank after each field
      size_t blank = rest.find(' ', 1);
      if (blank == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(blank);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;  // anonymous, [heap], ...
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest.compare(i, 4, "\\012") == 0) {
        path += '\n';
        i += 3;
      } else {
        path += rest[i];
      }
    }
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> ownExecutablePath() {
  // Started directly, the kernel mapped this program and its loader (AT_BASE
  // is where the loader lies): /proc/self/exe is this program. Started as the
  // loader's argument (`ld-linux-x86-64.so.2 .../Start`), the kernel mapped
  // the loader alone (AT_BASE 0) and /proc/self/exe names the loader: the
  // program is the file mapped at its first segment.
  if (::getauxval(AT_BASE) != 0) {
    if (auto exe = readSelfExe()) return exe;
  }
  uintptr_t address = 0;
  ::dl_iterate_phdr(mainProgramAddress, &address);
  if (address != 0) {
    if (auto maps = readWhole("/proc/self/maps")) {
      if (auto path = mappedFileAt(*maps, address)) return path;
    }
  }
  return readSelfExe();
}

}  // namespace host
