// The string-table reader and the choice of localisation in a bundle.
#include "host/linux/strings_table.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>

#include "host/linux/bundle.h"
#include "support/test_support.h"

namespace {

using host::parseStringsTable;
using host::StringsTable;
using testing_support::TempDir;
using testing_support::writeFile;

// An expected value of nullopt means the input is refused as malformed. An empty table is a
// different result: valid input that holds no entries.
struct ParseCase {
  const char* name;
  std::string input;
  std::optional<StringsTable> expected;
};

// Builds its bytes with libplist, so the test needs no binary file beside it. The number entry is
// there to be dropped: the parser is expected to keep string values only.
std::string binaryPlistDictionary() {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the nodes put into it, so the single plist_free() below
  // releases them all.
  plist_dict_set_item(dict, "ALERT", plist_new_string("binary"));
  plist_dict_set_item(dict, "NUMBER", plist_new_uint(7));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  // Binary property lists contain zero bytes, so the string must be built with its length; a plain
  // C string would stop at the first one.
  std::string bytes(data, length);
  std::free(data);
  plist_free(dict);
  return bytes;
}

const std::string kXmlDictionary =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>A</key><string>x</string>"
    "<key>N</key><integer>3</integer></dict></plist>\n";

// Some results worked out: \101 is octal for 65, "A"; \0612 takes at most three digits, so \061
// gives "1" and the 2 stays as text. \U takes up to four hex digits, so \U41 is "A" as well. The
// pair D83D DE00 becomes 10000 + (3D << 10) + 200 = 1F600, all in hex. Half a pair alone is
// refused.
std::vector<ParseCase> parseCases() {
  // Accepted inputs come first, refused ones after the gap. The odd-length UTF-16 case passes its
  // length of 5 because its bytes include a zero, at which a plain literal would be cut to 3.
  return {
      {"empty file", "", StringsTable{}},
      {"only blanks and comments", " \n/* nothing */\n// here\n", StringsTable{}},
      {"one entry", "\"greeting\" = \"Hello\";", StringsTable{{"greeting", "Hello"}}},
      {"comments and blanks everywhere",
       "/* Title */\n\"a\"/*x*/=// line\n\"1\" ;\n\t\"b\" = \"2\";// end",
       StringsTable{{"a", "1"}, {"b", "2"}}},
      {"comment markers inside a string are text", "\"k\" = \"/* not */ // either\";",
       StringsTable{{"k", "/* not */ // either"}}},
      {"escapes", R"("k" = "q\" b\\ n\n t\t r\r \a\b\f\v \'";)",
       StringsTable{{"k", "q\" b\\ n\n t\t r\r \a\b\f\v '"}}},
      {"unicode escapes", R"("k" = "\U00e9\u4E2D\U41";)", StringsTable{{"k", "\u00e9\u4e2dA"}}},
      {"surrogate pair escape", R"("k" = "\UD83D\UDE00";)", StringsTable{{"k", "\U0001F600"}}},
      // Real tables carry these; other readers of the format take them.
      {"\\U without hex digits stands for the letter", R"("k" = "C:\Users\Ux\U";)",
       StringsTable{{"k", "C:UsersUxU"}}},
      {"UTF-8 mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF\"k\" = \"v\";", StringsTable{{"k", "v"}}},
      {"octal escape", R"("k" = "\101\0612";)", StringsTable{{"k", "A12"}}},
      {"UTF-8 text as it is", "\"k\" = \"\u542f\u52a8\";", StringsTable{{"k", "\u542f\u52a8"}}},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF\"k\" = \"v\";", StringsTable{{"k", "v"}}},
      {"bare words", "key_1 = value.2-x/y:z$;", StringsTable{{"key_1", "value.2-x/y:z$"}}},
      {"a key alone maps to itself", "\"OK\";", StringsTable{{"OK", "OK"}}},
      {"empty key and value", "\"\" = \"\";", StringsTable{{"", ""}}},
      {"the last of a repeated key wins", "\"k\" = \"1\"; \"k\" = \"2\";",
       StringsTable{{"k", "2"}}},
      {"old-style dictionary", "{ \"a\" = \"1\"; b = 2; }\n", StringsTable{{"a", "1"}, {"b", "2"}}},
      {"XML property list: strings only", kXmlDictionary, StringsTable{{"A", "x"}}},
      {"binary property list", binaryPlistDictionary(), StringsTable{{"ALERT", "binary"}}},

      {"missing semicolon", "\"k\" = \"v\"", std::nullopt},
      {"missing semicolon between entries", "\"a\" = \"1\" \"b\" = \"2\";", std::nullopt},
      {"missing value", "\"k\" = ;", std::nullopt},
      {"missing equals sign", "\"k\" \"v\";", std::nullopt},
      {"unterminated string", "\"k\" = \"v;", std::nullopt},
      {"backslash at the very end", "\"k\" = \"v\\", std::nullopt},
      {"unterminated comment", "\"k\" = \"v\"; /* open", std::nullopt},
      {"stray character", "\"k\" = \"v\"; #", std::nullopt},
      {"lone high surrogate", R"("k" = "\UD83D";)", std::nullopt},
      {"lone low surrogate", R"("k" = "\UDE00";)", std::nullopt},
      {"invalid UTF-8", "\"k\" = \"\xC3\x28\";", std::nullopt},
      {"overlong UTF-8", "\"k\" = \"\xC0\xAF\";", std::nullopt},
      {"dictionary never closed", "{ \"a\" = \"1\";", std::nullopt},
      {"text after the dictionary", "{ \"a\" = \"1\"; } \"b\" = \"2\";", std::nullopt},
      {"property list that is no dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>",
       std::nullopt},
      {"broken property list", "<?xml version=\"1.0\"?><plist><dict><key>a</key>", std::nullopt},
      {"odd-length UTF-16", std::string("\xFF\xFE\x22\x00\x6B", 5), std::nullopt},
  };
}

TEST(StringsTable, ParsesTheTextFormAndPropertyLists) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a refused input and an empty table don't pass for each other.
    EXPECT_EQ(parseStringsTable(c.input), c.expected);
  }
}

// UTF-16 in either byte order, with its byte-order mark, from a file.
std::string utf16(const std::u16string& text, bool bigEndian) {
  // The mark is FE FF for big endian and FF FE for little endian. Neither holds a zero byte, so
  // plain literals are enough here.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    // Each 16-bit unit is split and ordered by itself: 542F becomes 54 2F in big endian and 2F 54
    // in little endian. A character beyond FFFF is already two units in the u16string, and the
    // order of those two never changes.
    char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

TEST(StringsTable, ReadsUtf16FilesInBothByteOrders) {
  TempDir dir;
  // Holds non-ASCII text in a comment as well as in a value, and one character that needs a
  // surrogate pair, so the decoding is tried in skipped and in kept text.
  const std::u16string text =
      u"/* \u63d0\u793a */\n\"ALERT\" = \"\u542f\u52a8\u5668 \U0001F600\";\n\"B\" = \"b\";\n";
  const StringsTable expected{{"ALERT", "\u542f\u52a8\u5668 \U0001F600"}, {"B", "b"}};
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
    std::string path = dir / (bigEndian ? "be.strings" : "le.strings");
    writeFile(path, utf16(text, bigEndian));
    EXPECT_EQ(host::readStringsTable(path), expected);
    // Tables in public projects often start with the mark twice (FF FE FF FE).
    writeFile(path, utf16(u"\uFEFF" + text, bigEndian));
    EXPECT_EQ(host::readStringsTable(path), expected);
  }
  // A high surrogate without its low half is no text.
  writeFile(dir / "bad.strings", utf16(u"\"k\" = \"", false) + std::string("\x3D\xD8", 2) +
                                     utf16(u"\";", false).substr(2));
  // The bytes 3D D8 are the unit D83D in little endian, followed directly by the closing quote.
  // The substr(2) above drops the second byte-order mark that utf16() adds, so the lone surrogate
  // is the only thing wrong with the file.
  EXPECT_EQ(host::readStringsTable(dir / "bad.strings"), std::nullopt);
  EXPECT_EQ(host::readStringsTable(dir / "missing.strings"), std::nullopt);
}

// A bundle with tables in several languages, to see which one a user gets.
class Localisation : public ::testing::Test {
 protected:
  // Each language has its own text for MSG, so the answer alone tells which table was read. The
  // development region is de and not en, which keeps the fallback to that region apart from the
  // later fallback to English.
  void SetUp() override {
    std::string resources = dir / "Start.app/Contents/Resources";
    writeFile(dir / "Start.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleDevelopmentRegion</key><string>de</string>"
              "<key>CFBundleDisplayName</key><string>Start</string>"
              "<key>CFBundleName</key><string>Start</string>"
              "</dict></plist>\n");
    writeFile(resources + "/en.lproj/Localizable.strings",
              "\"MSG\" = \"english\";\n\"EMPTY\" = \"\";\n");
    writeFile(resources + "/zh-Hans.lproj/Localizable.strings", "\"MSG\" = \"\u4e2d\u6587\";\n");
    writeFile(resources + "/zh-Hans.lproj/InfoPlist.strings",
              "\"CFBundleDisplayName\" = \"\u542f\u52a8\";\n");
    writeFile(resources + "/de.lproj/Localizable.strings", "\"MSG\" = \"deutsch\";\n");
    // A language folder without a string table of its own.
    writeFile(resources + "/fr.lproj/InfoPlist.strings", "\"CFBundleName\" = \"D\u00e9marrer\";\n");
    writeFile(resources + "/Base.lproj/Localizable.strings", "\"MSG\" = \"base\";\n");
  }

  // Makes a new bundle on each call, so nothing read earlier is carried over. The path is that of
  // the executable inside the bundle; SetUp writes no file there, so the tests rely on the path
  // alone.
  host::FolderBundle bundle(std::vector<std::string> languages) {
    return host::FolderBundle(dir / "Start.app/Contents/MacOS/Start", std::move(languages));
  }

  // GoogleTest builds a new fixture for each test, so a test may delete or rewrite files in here
  // without touching the others.
  TempDir dir;
};

TEST_F(Localisation, PicksTheTableByPreferredLanguage) {
  // The language chosen and the table used are listed separately because they can differ: for fr
  // the bundle reports "fr" while the message comes from the German table.
  struct Case {
    std::vector<std::string> languages;
    std::string message;
    std::optional<std::string> localization;
  };
  const Case cases[] = {
      {{"zh-Hans"}, "\u4e2d\u6587", "zh-Hans"},
      {{"zh-Hans-CN"}, "\u4e2d\u6587", "zh-Hans"},  // the shorter form
      {{"en-GB"}, "english", "en"},
      {{"ja", "zh-Hans"}, "\u4e2d\u6587", "zh-Hans"},  // the first one the bundle has
      // zh-Hant is not zh-Hans: the development region.
      {{"zh-Hant"}, "deutsch", "de"},
      {{}, "deutsch", "de"},
      // fr has a folder but no Localizable.strings: the next language's table.
      {{"fr"}, "deutsch", "fr"},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, and one case has no languages, hence the test
    // before it.
    SCOPED_TRACE(c.languages.empty() ? std::string("(none)") : c.languages.front());
    auto b = bundle(c.languages);
    EXPECT_EQ(b.localizedString("MSG", ""), c.message);
    EXPECT_EQ(b.localization(), c.localization);
  }
}

TEST_F(Localisation, FallsBackToEnglishThenBase) {
  std::string resources = dir / "Start.app/Contents/Resources";
  // The development region comes before English, so its folder has to go first. No table exists
  // for ja, so each removal exposes the next step: English, then Base.
  std::filesystem::remove_all(resources + "/de.lproj");
  EXPECT_EQ(bundle({"ja"}).localizedString("MSG", ""), "english");
  std::filesystem::remove_all(resources + "/en.lproj");
  EXPECT_EQ(bundle({"ja"}).localizedString("MSG", ""), "base");
}

TEST_F(Localisation, MissingKeysGiveTheValueOrTheKey) {
  auto b = bundle({"en"});
  // The second argument is the text to give for a missing key; when it is empty, the key itself
  // comes back.
  EXPECT_EQ(b.localizedString("NOT_THERE", ""), "NOT_THERE");
  EXPECT_EQ(b.localizedString("NOT_THERE", "fallback"), "fallback");
  // A key that is there with an empty text gives the empty text.
  EXPECT_EQ(b.localizedString("EMPTY", ""), "");

  // A damaged table counts as no table.
  writeFile(dir / "Start.app/Contents/Resources/en.lproj/Localizable.strings", "\"MSG\" = ");
  // A new bundle reads the broken file. The key is expected and not "deutsch": a damaged table
  // ends the search, whereas a missing one, as with fr, lets it go on to the next language.
  EXPECT_EQ(bundle({"en"}).localizedString("MSG", ""), "MSG");
}

TEST_F(Localisation, InfoValuesAreLocalisedOnlyWhenAsked) {
  // Only zh-Hans translates the display name and only fr translates the bundle name, so each
  // lookup below shows either a translation or the plain value of Info.plist.
  auto zh = bundle({"zh-Hans"});
  EXPECT_EQ(zh.infoValue("CFBundleDisplayName", true), "\u542f\u52a8");
  EXPECT_EQ(zh.infoValue("CFBundleDisplayName", false), "Start");
  // A key InfoPlist.strings lacks comes from Info.plist.
  EXPECT_EQ(zh.infoValue("CFBundleName", true), "Start");
  EXPECT_EQ(bundle({"fr"}).infoValue("CFBundleName", true), "D\u00e9marrer");
  EXPECT_EQ(bundle({"en"}).infoValue("CFBundleDisplayName", true), "Start");
  // A key found in neither place gives no value at all, unlike localizedString(), which hands back
  // the key.
  EXPECT_EQ(zh.infoValue("NoSuchKey", true), std::nullopt);
}

// One bundle reads Info.plist and its tables once, and again when they
// change: a later answer never comes from a file that was rewritten,
// replaced or removed since.
TEST_F(Localisation, OneBundleSeesChangedFiles) {
  std::string resources = dir / "Start.app/Contents/Resources";
  // This one object is kept to the end of the test; calling the helper again would read the files
  // afresh and prove nothing about changes.
  auto b = bundle({"en"});
  // These first reads matter: they make the bundle load both files, so the answers after the
  // rewrite show that it noticed the change.
  ASSERT_EQ(b.localizedString("MSG", ""), "english");
  ASSERT_EQ(b.infoValue("CFBundleName", false), "Start");

  writeFile(resources + "/en.lproj/Localizable.strings", "\"MSG\" = \"rewritten\";\n");
  writeFile(dir / "Start.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleName</key><string>Begin</string></dict></plist>\n");
  EXPECT_EQ(b.localizedString("MSG", ""), "rewritten");
  EXPECT_EQ(b.infoValue("CFBundleName", false), "Begin");
  // The development region went with the old Info.plist: de is no longer tried.
  std::filesystem::remove(resources + "/en.lproj/Localizable.strings");
  // English is tried without being the development region, but its table has just been removed, so
  // Base is what remains.
  EXPECT_EQ(b.localizedString("MSG", ""), "base");

  // Replaced by another file of the same size.
  writeFile(resources + "/Base.lproj/other.strings", "\"MSG\" = \"BASE\";\n");
  // "BASE" is as long as "base", so the size can't give the change away; the bundle has to notice
  // the replacement by something else.
  std::filesystem::rename(resources + "/Base.lproj/other.strings",
                          resources + "/Base.lproj/Localizable.strings");
  EXPECT_EQ(b.localizedString("MSG", ""), "BASE");

  std::filesystem::remove(dir / "Start.app/Contents/Info.plist");
  // Once the file is gone the value must go too; the name read earlier may not be served again.
  EXPECT_EQ(b.infoValue("CFBundleName", false), std::nullopt);
}

// The alert texts that ship in the launcher's bundle.
TEST(BundledStrings, AlertTextsExistInEnglishAndChinese) {
  // This is the bundle in the build folder and not one made by the test, so it has to be built
  // before the test runs.
  std::string exe = testing_support::buildDir() + "/Start.app/Contents/MacOS/Start";
  for (const char* language : {"en", "zh-Hans"}) {
    SCOPED_TRACE(language);
    host::FolderBundle bundle(exe, {language});
    // Without this check a missing language folder could go unnoticed, because the fallback would
    // supply the texts of another language.
    ASSERT_EQ(bundle.localization(), language);
    for (const char* key : {"ALERT_LICENSE_MESSAGE", "ALERT_LICENSE_INFORMATIVE"}) {
      std::string text = bundle.localizedString(key, "");
      // A missing key comes back as itself, so a text equal to its key means that the table lacks
      // it.
      EXPECT_NE(text, key);
      EXPECT_FALSE(text.empty());
    }
  }
  host::FolderBundle en(exe, {"en"}), zh(exe, {"zh-Hans"});
  // Guards against one language's text being a plain copy of the other's, which the checks in the
  // loop would let through.
  EXPECT_NE(en.localizedString("ALERT_LICENSE_MESSAGE", ""),
            zh.localizedString("ALERT_LICENSE_MESSAGE", ""));
}

}  // namespace
