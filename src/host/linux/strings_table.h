// Reader of a bundle's string tables (Localizable.strings, InfoPlist.strings).
//
// The text form is a list of  "key" = "value";  entries. Strings are quoted
// with escapes (\" \\ \n \t \r \a \b \f \v, \Uxxxx, octal \ooo) or written
// bare from [A-Za-z0-9_$/:.-]; "key"; alone maps the key to itself; /* */
// and // comments count as blanks. The text is UTF-8 (a byte-order mark is
// dropped) or UTF-16 with a byte-order mark. A property-list dictionary of
// strings (XML, binary, or the text form wrapped in { }) is read as well.
// The text grammar is hand-written: libplist 2.2 (Debian 12) does not read
// the text form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace host {

using StringsTable = std::map<std::string, std::string>;

// The table in `bytes`; nullopt when they are no table (bad syntax, bad
// encoding, a property list that is not a dictionary of strings). A key
// named twice keeps its last value.
std::optional<StringsTable> parseStringsTable(std::string_view bytes);

// The table in a file; nullopt when it cannot be read or is no table.
std::optional<StringsTable> readStringsTable(const std::string& path);

}  // namespace host
