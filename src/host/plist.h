// Part of host_common (see paths.h): property lists (XML or binary) read
// from files, values in their text form, written back as XML. A thin owner of
// a libplist tree.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host::plist {

// Frees a libplist node (a plist_t) with everything below it.
struct FreeNode {
  void operator()(void* node) const;
};
// An owned libplist node.
using Node = std::unique_ptr<void, FreeNode>;

class Document {
 public:
  // The file parsed as an XML or binary property list; nullopt when it is
  // missing, unreadable or not a property list.
  static std::optional<Document> readFile(const std::string& path);
  static std::optional<Document> parse(const std::string& bytes);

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
