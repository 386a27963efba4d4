// SHA-256 of what cvn-drive writes and reads back, from libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct evp_md_ctx_st;

namespace cvn::drive {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  evp_md_ctx_st* context_;
};

// Whether SHA-256 can be computed here (libcrypto opens and has the calls);
// `why` says why not. Asked before anything is written, so a run that could
// not verify what it writes writes nothing.
bool sha256Available(std::string* why);

struct FileDigest {
  uint64_t size = 0;
  std::string sha256;
};

// Reads the file open at `fd` from where it stands to its end, in large
// chunks; `onRead` (may be empty) is told of each chunk. nullopt with
// `error` (may be null) set to errno when a read fails.
std::optional<FileDigest> digestOf(int fd, int* error,
                                   const std::function<void(uint64_t)>& onRead = {});

}  // namespace cvn::drive
