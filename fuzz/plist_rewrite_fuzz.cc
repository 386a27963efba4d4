// Fuzzes the rewrite of the agent list's paths for the current user: any
// bytes are read as an XML or binary property list; a dictionary gets its
// three path keys rewritten and is written as XML, which must read back
// with exactly the rewritten values.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/plist.h"
#include "launcher/agent_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvn::agent_plist;
  static const std::string kHome = "/home/fuzz";

  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto document = host::plist::Document::parse(bytes);
  if (!document) return 0;
  if (!document->isDictionary()) {
    // Not a dictionary: the rewrite refuses and changes nothing.
    std::string before = document->toXml();
    if (rewritePathKeys(*document, kHome, nullptr)) std::abort();
    if (document->toXml() != before) std::abort();
    return 0;
  }

  std::vector<std::optional<std::string>> expected;
  for (const char* key : kPathKeys) {
    std::optional<std::string> value = document->textValue(key);
    if (value) {
      std::string rewritten = replaceTemplateHome(*value, kHome);
      // Property-list strings end at a zero byte.
      rewritten = rewritten.substr(0, rewritten.find('\0'));
      if (rewritten.find(kTemplateHome) != std::string::npos) std::abort();
      value = rewritten;
    }
    expected.push_back(value);
  }
  std::optional<std::string> version = document->textValue(kVersionKey);

  if (!rewritePathKeys(*document, kHome, nullptr)) std::abort();
  std::string xml = document->toXml();
  auto reread = host::plist::Document::parse(xml);
  if (!reread || !reread->isDictionary()) std::abort();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (reread->textValue(kPathKeys[i]) != expected[i]) std::abort();
  }
  if (reread->textValue(kVersionKey) != version) std::abort();
  return 0;
}
