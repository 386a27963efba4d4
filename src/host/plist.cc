/*
 * Turns property lists into libplist trees and copies typed values out of a dictionary root. Both
 * readFile overloads fetch the bytes under the size bound and pass them to parse, which measures
 * size and nesting before libplist builds anything. The measuring loops do not recurse, so a deep
 * list cannot exhaust the call stack while it is being judged. A Document owns the root; nodes
 * found by key are borrowed from it and must not be freed.
 */
#include "host/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "host/files.h"
#include "host/host.h"

namespace host::plist {
namespace {

// Why a list was refused: nothing (within bounds), a bound it passes (the
// text names it), or a structure that cannot be followed (no text: libplist
// would not read it either).
struct Verdict {
  bool ok = true;
  std::string bound;
};
Verdict broken() { return {false, {}}; }
Verdict past(std::string bound) { return {false, std::move(bound)}; }

std::string deeperThan(const Bounds& bounds) {
  return "nested deeper than " + std::to_string(bounds.maxDepth) + " levels";
}

// Most significant byte first: 01 2C gives 1 * 256 + 44 = 300. `size` must be at most 8, and the
// caller must have checked that the bytes lie inside the buffer.
uint64_t bigEndian(const unsigned char* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | at[i];
  return value;
}

// A binary list ("bplist00"): follows the object references from the top
// object without recursing. Refused: a list deeper than maxDepth, one that
// holds more than maxObjects objects once every reference is followed, one
// with a cycle, or one whose structure cannot be followed.
Verdict binaryWithinBounds(std::string_view bytes, const Bounds& bounds) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // 8 bytes of header and 32 of trailer; with fewer, the trailer would overlap the header or start
  // before the buffer.
  if (size < 8 + 32) return broken();
  const unsigned char* trailer = data + size - 32;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t count = bigEndian(trailer + 8, 8);
  const uint64_t top = bigEndian(trailer + 16, 8);
  const uint64_t table = bigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return broken();
  // The table needs `count` entries before the trailer; dividing avoids an overflow in count *
  // offsetSize. With 1-byte offsets, 3 objects and the table at 20, the list needs at least 20 + 3
  // + 32 = 55 bytes. Since count cannot pass the list's size, the vectors below stay in proportion
  // to the input.
  if (count == 0 || top >= count || count > size || table < 8 || table > size - 32 ||
      (size - 32 - table) / offsetSize < count) {
    return broken();
  }

  // The references an array, set or dictionary holds: where they start and
  // how many. Other objects hold none.
  struct Refs {
    size_t at = 0;
    uint64_t count = 0;
  };
  // On true, the whole range of references lies before the offset table, so refAt reads without a
  // check of its own.
  auto refsOf = [&](uint64_t object, Refs* refs) {
    uint64_t offset = bigEndian(data + table + object * offsetSize, offsetSize);
    if (offset < 8 || offset >= table) return false;
    unsigned type = data[offset] >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) {
      *refs = {};
      return true;
    }
    // A low nibble of 15 means the count follows as an integer object: DF 10 14 is a dictionary of
    // 20 entries, whose 40 references start 3 bytes after the object's offset.
    uint64_t n = data[offset] & 0xF;
    size_t at = offset + 1;
    if (n == 0xF) {
      if (at >= table || (data[at] >> 4) != 0x1 || (data[at] & 0xF) > 3) return false;
      size_t intSize = size_t{1} << (data[at] & 0xF);
      if (table - at - 1 < intSize) return false;
      n = bigEndian(data + at + 1, intSize);
      at += 1 + intSize;
    }
    if (type == 0xD) n *= 2;  // keys, then values
    if (n > table || (table - at) / refSize < n) return false;
    *refs = {at, n};
    return true;
  };
  auto refAt = [&](const Refs& refs, uint64_t i) {
    return bigEndian(data + refs.at + i * refSize, refSize);
  };

  // kOpen marks an object still on the stack: meeting it again means it contains itself. kDone
  // means its depth and object count are final, so a later reference reuses them without a second
  // walk.
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(count, kNew);
  std::vector<size_t> depth(count, 0);
  std::vector<uint64_t> objects(count, 0);
  struct Frame {
    uint64_t object;
    Refs refs;
    uint64_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](uint64_t object) -> Verdict {
    Refs refs;
    if (stack.size() >= bounds.maxDepth) return past(deeperThan(bounds));
    if (!refsOf(object, &refs)) return broken();
    state[object] = kOpen;
    stack.push_back({object, refs, 0});
    return {};
  };
  if (Verdict v = open(top); !v.ok) return v;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.refs.count) {
      uint64_t child = refAt(frame.refs, frame.next++);
      if (child >= count || state[child] == kOpen) return broken();
      if (state[child] == kNew) {
        // The push inside open may move the stack's storage and leave `frame` dangling, so the
        // loop starts over and takes it again.
        if (Verdict v = open(child); !v.ok) return v;
      }
      continue;
    }
    size_t deepest = 0;
    // This object, then each reference in full, repeated ones included: an array naming one string
    // twice totals 1 + 1 + 1 = 3. Testing after each addition keeps the sum at most twice
    // maxObjects.
    uint64_t total = 1;
    for (uint64_t i = 0; i < frame.refs.count; ++i) {
      uint64_t child = refAt(frame.refs, i);
      deepest = std::max<size_t>(deepest, depth[child]);
      total += objects[child];
      if (total > bounds.maxObjects) {
        return past("more than " + std::to_string(bounds.maxObjects) + " objects");
      }
    }
    // The stack's height misses a finished object reached again by a longer way: one of depth 40
    // below a chain of 30 makes 70 levels, though the stack never held 70. Depths added up from
    // below catch it, here at 65.
    if (deepest + 1 > bounds.maxDepth) return past(deeperThan(bounds));
    depth[frame.object] = deepest + 1;
    objects[frame.object] = total;
    state[frame.object] = kDone;
    stack.pop_back();
  }
  return {};
}

// An XML list: how deep its elements nest (the <plist> element around the
// value counts one level more).
Verdict xmlWithinBounds(std::string_view text, const Bounds& bounds) {
  size_t depth = 0;
  size_t at = 0;
  // An unclosed construct moves `at` to the end of the text, where the next search finds nothing
  // and the loop ends.
  auto skipPast = [&](std::string_view end) {
    size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    // Comments and CDATA go before the plain "<!" case, which would stop at the first ">" inside
    // them and count the markup that follows as elements.
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      skipPast(">");
      if (text[at - 1] == '>' && at >= 2 && text[at - 2] == '/') continue;  // <true/>
      if (++depth > bounds.maxDepth + 1) return past(deeperThan(bounds));
    }
  }
  return {};
}

std::string largerThan(size_t bytes) {
  if (bytes % (1 << 20) == 0) return "larger than " + std::to_string(bytes >> 20) + " MiB";
  return "larger than " + std::to_string(bytes) + " bytes";
}

// Size comes first as it needs no scan. Whatever lacks the binary signature is measured as XML,
// where maxObjects plays no part.
Verdict withinBounds(std::string_view bytes, const Bounds& bounds) {
  if (bytes.size() > bounds.maxBytes) return past(largerThan(bounds.maxBytes));
  if (bytes.starts_with("bplist00")) return binaryWithinBounds(bytes, bounds);
  return xmlWithinBounds(bytes, bounds);
}

// A node and all below it as XML text; empty when it cannot be written.
std::string xmlOf(plist_t node) {
  // libplist allocates this buffer, so it goes back through libplist's own free function once the
  // text is copied.
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string text = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  return text;
}

}  // namespace

void FreeNode::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

std::optional<Document> Document::parse(const std::string& bytes, const Bounds& bounds,
                                        std::string* refusal) {
  if (bytes.empty()) return std::nullopt;
  if (Verdict verdict = withinBounds(bytes, bounds); !verdict.ok) {
    if (refusal) *refusal = verdict.bound;
    return std::nullopt;
  }
  plist_t root = nullptr;
  // Keeps the length intact only while bounds.maxBytes stays below 4 GiB, as both bounds in
  // plist.h do.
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

std::optional<Document> Document::readFile(const std::string& path, const Bounds& bounds,
                                           std::string* refusal) {
  auto bytes = files::readFile(path, bounds.maxBytes);
  if (!bytes) {
    // Too large, or not readable at all: only the first is a refusal.
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > bounds.maxBytes && refusal) *refusal = largerThan(bounds.maxBytes);
    return std::nullopt;
  }
  return parse(*bytes, bounds, refusal);
}

std::optional<Document> Document::readFile(Files& files, const std::string& path,
                                           const Bounds& bounds, std::string* refusal) {
  // Only the opening words of this reason are examined; the caller gets largerThan's text, so both
  // overloads word the refusal alike.
  std::string why;
  auto bytes = files.readFile(path, bounds.maxBytes, &why);
  if (!bytes) {
    // Too large, or not readable at all: only the first is a refusal.
    if (why.starts_with("larger than ") && refusal) *refusal = largerThan(bounds.maxBytes);
    return std::nullopt;
  }
  return parse(*bytes, bounds, refusal);
}

// Also false for a moved-from Document, whose root is null; the lookups and setString rely on this
// before handing the root to libplist.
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

namespace {

// Stricter than textValue: a number or boolean is not converted. A null node, as a missing key
// gives, becomes nullopt, while an empty string is a value.
std::optional<std::string> stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return std::string(text ? text : "", text ? length : 0);
}

}  // namespace

std::optional<std::string> Document::stringValue(const std::string& key) const {
  if (!isDictionary()) return std::nullopt;
  return stringOf(plist_dict_get_item(root_.get(), key.c_str()));
}

// An integer 1 is nullopt here, although textValue gives "1" for it just as for true.
std::optional<bool> Document::boolValue(const std::string& key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t node = plist_dict_get_item(root_.get(), key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// An empty array gives an empty vector, distinct from nullopt.
std::optional<std::vector<std::string>> Document::stringArray(const std::string& key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t node = plist_dict_get_item(root_.get(), key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> values;
  uint32_t size = plist_array_get_size(node);
  for (uint32_t i = 0; i < size; ++i) {
    std::optional<std::string> value = stringOf(plist_array_get_item(node, i));
    // One element of another kind discards the strings gathered so far, so a caller never gets a
    // shortened list.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// Replaces the value of an existing key; does nothing when the root is no dictionary. The tree
// takes over the new node, so it is not freed here.
void Document::setString(const std::string& key, const std::string& value) {
  if (!isDictionary()) return;
  plist_dict_set_item(root_.get(), key.c_str(), plist_new_string(value.c_str()));
}

std::string Document::toXml() const {
  if (!root_) return {};
  return xmlOf(root_.get());
}

}  // namespace host::plist
