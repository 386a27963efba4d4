/*
 * Computes SHA-256 over memory blocks and open descriptors, calling libcrypto through function
 * pointers looked up at run time. The pointers sit in one table that is filled at most once in a
 * process, so a failed load stays failed and gives the same reason to later callers. A digest
 * comes from constructing the object, feeding it blocks in order and finalising it once; hashing a
 * descriptor does this chunk by chunk.
 */
#include "drive/digest.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/library_calls.h"

namespace cvn::drive {
namespace {

// libcrypto's digest calls, from the library opened on the first hash
// (CVN_CRYPTO_SONAME: the one cvn-drive was built against). A run that
// hashes nothing never maps it.
struct Crypto {
  decltype(&EVP_MD_CTX_new) newContext = nullptr;
  decltype(&EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// The calls, or nullptr with `why` saying why there are none.
const Crypto* crypto(std::string* why) {
  // Declared before the pointer below, whose initialiser writes to it: it has to be constructed
  // first. It outlives the call, so later callers get the reason without a second attempt.
  static std::string failure;
  static const Crypto* loaded = []() -> const Crypto* {
    // Never closed: hashing goes on until the process ends.
    void* library = ::dlopen(CVN_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = ::dlerror();
      failure = error ? error : "cannot open " CVN_CRYPTO_SONAME;
      return nullptr;
    }
    static Crypto calls;
    // The first name not found ends the chain, and a table filled only in part is never handed
    // out.
    if (!host::resolveCall(library, "EVP_MD_CTX_new", &calls.newContext) ||
        !host::resolveCall(library, "EVP_MD_CTX_free", &calls.freeContext) ||
        !host::resolveCall(library, "EVP_sha256", &calls.sha256) ||
        !host::resolveCall(library, "EVP_DigestInit_ex", &calls.init) ||
        !host::resolveCall(library, "EVP_DigestUpdate", &calls.update) ||
        !host::resolveCall(library, "EVP_DigestFinal_ex", &calls.final)) {
      failure = CVN_CRYPTO_SONAME " lacks the digest calls";
      return nullptr;
    }
    return &calls;
  }();
  if (!loaded) *why = failure;
  return loaded;
}

const Crypto& cryptoOrThrow() {
  std::string why;
  const Crypto* calls = crypto(&why);
  if (!calls) throw std::runtime_error("no SHA-256: " + why);
  return *calls;
}

}  // namespace

bool sha256Available(std::string* why) { return crypto(why) != nullptr; }

Sha256::Sha256() : context_(cryptoOrThrow().newContext()) {
  const Crypto& calls = cryptoOrThrow();
  // The EVP calls return 1 on success. Freeing has to happen here because the destructor does not
  // run for an object whose constructor throws; EVP_MD_CTX_free accepts null, so both failures
  // share the branch.
  if (!context_ || calls.init(context_, calls.sha256(), nullptr) != 1) {
    calls.freeContext(context_);
    throw std::runtime_error("libcrypto gives no SHA-256");
  }
}

Sha256::~Sha256() {
  std::string why;
  // Made only once the calls were there.
  if (const Crypto* calls = crypto(&why)) calls->freeContext(context_);
}

void Sha256::update(const void* data, size_t size) { cryptoOrThrow().update(context_, data, size); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by the final call: 32 bytes for SHA-256, hence 64 digits.
  unsigned int length = 0;
  cryptoOrThrow().final(context_, digest, &length);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3a becomes "3a".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xf];
  }
  return text;
}

std::optional<FileDigest> digestOf(int fd, int* error,
                                   const std::function<void(uint64_t)>& onRead) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  Sha256 hash;
  FileDigest digest;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<size_t>(n));
    digest.size += static_cast<uint64_t>(n);
    // Gets the size of this chunk, not the running total.
    if (onRead) onRead(static_cast<uint64_t>(n));
  }
  digest.sha256 = hash.hexDigest();
  return digest;
}

}  // namespace cvn::drive
