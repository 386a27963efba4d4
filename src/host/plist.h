// Part of host_common (see paths.h): property lists (XML or binary) read
// from files, values in their text form, written back as XML. A thin owner of
// a libplist tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Files;
}

namespace host::plist {

// What a list may hold before it is refused unread. libplist recurses once
// per level (100 000 levels end the stack) and copies an object of a binary
// list once for every reference to it (a list of 40 levels that refers twice
// to the next one becomes 2^40 objects).
struct Bounds {
  size_t maxBytes;
  size_t maxDepth;      // nested objects, the innermost value included
  uint64_t maxObjects;  // in a binary list, once every reference is followed
};
// Lists of other applications (Info.plist): kilobytes and a handful of
// levels in practice.
inline constexpr Bounds kOtherBounds{1 << 20, 64, 1 << 18};
// The drive's own agent list, part of the bundle like cvn.ini, and the
// installed copy made from it: far above any real list, with the same depth.
inline constexpr Bounds kOwnListBounds{size_t{64} << 20, 64, 1 << 22};

// Frees a libplist node (a plist_t) with everything below it.
struct FreeNode {
  void operator()(void* node) const;
};
// An owned libplist node.
using Node = std::unique_ptr<void, FreeNode>;

class Document {
 public:
  // The file parsed as an XML or binary property list; nullopt when it is
  // missing, unreadable, not a property list or past a bound. `refusal`
  // (when given) is set to the bound passed ("larger than 1 MiB", "nested
  // deeper than 64 levels", "more than N objects") and left alone otherwise.
  static std::optional<Document> readFile(const std::string& path,
                                          const Bounds& bounds = kOtherBounds,
                                          std::string* refusal = nullptr);
  // The same, read through `files` (the launcher's seam to the file system).
  static std::optional<Document> readFile(Files& files, const std::string& path,
                                          const Bounds& bounds, std::string* refusal = nullptr);
  static std::optional<Document> parse(const std::string& bytes,
                                       const Bounds& bounds = kOtherBounds,
                                       std::string* refusal = nullptr);

  bool isDictionary() const;
  // The text form of a dictionary value: a string as it is, an integer as its
  // decimal digits, a real as the shortest digits that read back as the same
  // value, a boolean as 1 or 0. nullopt when the root is no dictionary or the
  // key is absent.
  std::optional<std::string> textValue(const std::string& key) const;
  bool hasKey(const std::string& key) const;
  // A dictionary value of one kind only: a string, a boolean, an array whose
  // every element is a string. nullopt when absent or of another kind.
  std::optional<std::string> stringValue(const std::string& key) const;
  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  // Sets a string value in a dictionary root.
  void setString(const std::string& key, const std::string& value);
  // The whole tree as XML.
  std::string toXml() const;

 private:
  Node root_;
};

}  // namespace host::plist
