// SHA-256 of what cvn-drive writes and reads back, from libcrypto.
#pragma once

#include <cstddef>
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

}  // namespace cvn::drive
