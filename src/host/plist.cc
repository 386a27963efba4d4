#include "host/plist.h"

#include <plist/plist.h>

#include <charconv>
#include <cinttypes>
#include <limits>

#include "host/files.h"

namespace host::plist {
namespace {

// A node and all below it as XML text; empty when it cannot be written.
std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string text = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  return text;
}

}  // namespace

void FreeNode::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

std::optional<Document> Document::parse(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  auto size = static_cast<uint32_t>(bytes.size());
  // Not plist_from_memory: it turns down anything under 8 bytes, and "<dict/>"
  // is a dictionary.
  if (plist_is_binary(bytes.data(), size)) {
    plist_from_bin(bytes.data(), size, &root);
  } else {
    plist_from_xml(bytes.data(), size, &root);
  }
  if (!root) return std::nullopt;
  Document doc;
  doc.root_.reset(root);
  return doc;
}

std::optional<Document> Document::readFile(const std::string& path) {
  auto bytes = files::readFile(path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool Document::isDictionary() const {
  return root_ && plist_get_node_type(root_.get()) == PLIST_DICT;
}

bool Document::hasKey(const std::string& key) const {
  return isDictionary() && plist_dict_get_item(root_.get(), key.c_str());
}

std::optional<std::string> Document::textValue(const std::string& key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t node = plist_dict_get_item(root_.get(), key.c_str());
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return std::string(text ? text : "", text ? length : 0);
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // libplist keeps negative integers as their two's complement.
      return std::to_string(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      // The shortest digits that read back as the same value: 2.1 stays
      // "2.1", not "2.1000000000000001".
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
      return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return std::string(value ? "1" : "0");
    }
    default: {
      // Other kinds (data, dates, arrays, dictionaries): their XML text.
      return xmlOf(node);
    }
  }
}

void Document::setString(const std::string& key, const std::string& value) {
  if (!isDictionary()) return;
  plist_dict_set_item(root_.get(), key.c_str(), plist_new_string(value.c_str()));
}

std::string Document::toXml() const {
  if (!root_) return {};
  return xmlOf(root_.get());
}

bool Document::writeXmlAtomically(const std::string& path, std::string* error) const {
  std::string xml = toXml();
  if (xml.empty()) {
    if (error) *error = "nothing to write";
    return false;
  }
  return files::writeFileAtomically(path, xml, error);
}

}  // namespace host::plist
