// The launch list's translation into an XDG autostart entry: where it goes,
// what its Exec says (read back by the Desktop Entry rules), when there is
// none, and what an installed entry says of itself.
#include "launcher/autostart_entry.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/plist.h"
#include "support/desktop_entry_reader.h"

namespace {

using cvn::autostart_entry::Decision;
using cvn::autostart_entry::LaunchList;
using cvn::autostart_entry::Outcome;
namespace ae = cvn::autostart_entry;
using testing_support::entryValue;
using testing_support::unquoteExec;

// An unset, empty or relative XDG_CONFIG_HOME falls back to ".config" under the home, and "~/cfg"
// counts as relative because no shell expands it here. Trailing slashes are dropped before the
// folder is added, so "/xdg/cfg//" gives "/xdg/cfg/autostart" and "/" gives "/autostart", not
// "//autostart".
TEST(AutostartEntry, FolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/home/u/.config/autostart"},
      {"", "/home/u/.config/autostart"},
      {"relative/cfg", "/home/u/.config/autostart"},
      {"~/cfg", "/home/u/.config/autostart"},
      {"/xdg/cfg", "/xdg/cfg/autostart"},
      {"/xdg/cfg//", "/xdg/cfg/autostart"},
      {"/", "/autostart"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ae::autostartFolder(c.xdg, "/home/u"), c.expected) << c.xdg.value_or("(unset)");
  }
}

// The label becomes part of a path, so it is used only as a single visible name in valid UTF-8. A
// slash, a leading dot, a line break or a stray byte makes fileName take its second argument
// instead; otherwise "../../.bashrc" would lead out of the autostart folder. Blanks and braces are
// kept as they are.
TEST(AutostartEntry, FileNameIsTheLabelWhenItIsOneVisibleFileName) {
  struct Case {
    std::optional<std::string> label;
    std::string expected;
  } cases[] = {
      {"com.yourcompany.MountWatch", "com.yourcompany.MountWatch.desktop"},
      {"{{SvcName}}", "{{SvcName}}.desktop"},
      {"with blank", "with blank.desktop"},
      {std::nullopt, "MountWatch.desktop"},
      {"", "MountWatch.desktop"},
      {".", "MountWatch.desktop"},
      {"..", "MountWatch.desktop"},
      {".hidden", "MountWatch.desktop"},
      {"a/b", "MountWatch.desktop"},
      {"../../.bashrc", "MountWatch.desktop"},
      {"line\nbreak", "MountWatch.desktop"},
      {"bad\xff", "MountWatch.desktop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ae::fileName(c.label, "MountWatch"), c.expected) << c.label.value_or("(none)");
  }
}

// Every argument comes back whole from the Exec value, whatever it holds.
TEST(AutostartEntry, ExecReadsBackToTheSameArguments) {
  // Each row holds one kind of trouble: blanks and empty words, quotes with shell characters, "%"
  // which starts a field code, control characters and edge blanks, other reserved characters, and
  // UTF-8 beyond ASCII.
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/agent"},
      {"/home/with blank/agent", "--flag", ""},
      {"/home/q\"uote/a'pos/agent", "$HOME", "`id`", "back\\slash", "\\\\two"},
      {"/home/100%/agent", "%f", "%%", "50% off", "%"},
      {"/bin/x", "line\nbreak", "tab\there", "ret\rurn", " lead", "trail "},
      {"/bin/x", "{\"a\": '0x7'}", "a;b|c&d", "<in>", "~user", "*?#()", "=eq"},
      {"/h\xc3\xa9/\xe4\xb8\xad\xe6\x96\x87/agent"},
  };
  for (const auto& command : commands) {
    std::optional<std::string> exec = ae::execValue(command);
    ASSERT_TRUE(exec) << command[0];
    // A raw line break would end the Exec line and leave the rest to be read as a line of its own,
    // so it has to be carried as an escape.
    EXPECT_EQ(exec->find('\n'), std::string::npos) << *exec;
    EXPECT_EQ(unquoteExec(*exec), command) << *exec;
  }
}

TEST(AutostartEntry, ExecRefusesTextAnEntryCannotCarry) {
  // The length of 8 keeps the NUL in the text; built from the literal alone, the string would stop
  // at "nul", which can be written.
  EXPECT_FALSE(ae::execValue({"/bin/x", std::string("nul\0byte", 8)}));
  EXPECT_FALSE(ae::execValue({"/bin/x", "bell\a"}));
  EXPECT_FALSE(ae::execValue({"/bin/x", "del\x7f"}));
  // A lead byte with no continuation byte is invalid UTF-8, and the program word is checked as
  // strictly as the arguments.
  EXPECT_FALSE(ae::execValue({"/bin/\xc3", "x"}));
  EXPECT_FALSE(ae::execValue({"/bin/x", "\xed\xa0\x80"}));  // a surrogate
}

// Program replaces the first word of ProgramArguments, so "/p" with {"ignored", "a", "b"} gives
// {"/p", "a", "b"}; without Program the first word is itself the program. An empty result means
// nothing to run, which also covers an empty first word. The template home is replaced as plain
// text wherever it occurs, even inside "--log=" or at the start of a longer name.
TEST(AutostartEntry, CommandIsBuiltAsLaunchdBuildsIt) {
  // The blank shows that replacing the home never splits an argument in two.
  const std::string home = "/home/u s";
  struct Case {
    std::optional<std::string> program;
    std::optional<std::vector<std::string>> arguments;
    std::vector<std::string> expected;
  } cases[] = {
      {"/p", std::nullopt, {"/p"}},
      {"/p", std::vector<std::string>{}, {"/p"}},
      {"/p", std::vector<std::string>{"ignored", "a", "b"}, {"/p", "a", "b"}},
      {std::nullopt, std::vector<std::string>{"/q", "a"}, {"/q", "a"}},
      // The template home folder in ProgramArguments, as in the path keys.
      {std::nullopt,
       std::vector<std::string>{"/Users/quill/bin/q", "--log=/Users/quill/x", "/Users/quillpen"},
       {"/home/u s/bin/q", "--log=/home/u s/x", "/home/u spen"}},
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, std::vector<std::string>{}, {}},
      {"", std::nullopt, {}},
      {std::nullopt, std::vector<std::string>{"", "a"}, {}},
  };
  for (const Case& c : cases) {
    LaunchList list;
    list.program = c.program;
    list.programArguments = c.arguments;
    EXPECT_EQ(ae::command(list, home), c.expected) << c.program.value_or("(no Program)");
  }
}

// The baseline that does give an entry; tests change one field at a time from here. It names no
// output files, so Exec holds the bare command without the shell wrapper.
LaunchList runnable() {
  LaunchList list;
  list.label = "com.yourcompany.MountWatch";
  list.program = "/home/u/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch";
  list.runAtLoad = true;
  return list;
}

Decision decideFor(const std::optional<LaunchList>& list) {
  return ae::decide(list, "/home/u", "MountWatch", "MountWatch",
                    "/home/u/Library/LaunchAgents/com.yourcompany.MountWatch.plist");
}

TEST(AutostartEntry, NoEntryUnlessTheListAsksToRunAtLoadAndNamesSomethingToRun) {
  struct Case {
    std::string what;
    std::function<void(LaunchList&)> change;
  } cases[] = {
      {"RunAtLoad absent", [](LaunchList& l) { l.runAtLoad.reset(); }},
      {"RunAtLoad false", [](LaunchList& l) { l.runAtLoad = false; }},
      {"Disabled true", [](LaunchList& l) { l.disabled = true; }},
      {"nothing to run", [](LaunchList& l) { l.program.reset(); }},
      {"ProgramArguments not texts", [](LaunchList& l) { l.programArgumentsMalformed = true; }},
      {"unwritable command", [](LaunchList& l) { l.program = "/bin/\x01"; }},
  };
  for (const Case& c : cases) {
    // A fresh list for each row keeps one row's change from causing the next row's refusal.
    LaunchList list = runnable();
    c.change(list);
    Decision decision = decideFor(list);
    EXPECT_EQ(decision.outcome, Outcome::kNoEntry) << c.what;
    EXPECT_FALSE(decision.reason.empty()) << c.what;
    // The name is given even when nothing is to be written, since an earlier entry under that name
    // may have to be removed.
    EXPECT_EQ(decision.fileName, "com.yourcompany.MountWatch.desktop") << c.what;
  }
  // No list at all also means no label, hence the fallback name.
  Decision refused = decideFor(std::nullopt);
  EXPECT_EQ(refused.outcome, Outcome::kNoEntry);
  EXPECT_EQ(refused.fileName, "MountWatch.desktop");

  LaunchList enabled = runnable();
  // An explicit false must act like a missing Disabled key; only true holds the entry back.
  enabled.disabled = false;
  EXPECT_EQ(decideFor(enabled).outcome, Outcome::kWrite);
}

TEST(AutostartEntry, EntryCarriesTheKeysDesktopsRead) {
  Decision decision = decideFor(runnable());
  ASSERT_EQ(decision.outcome, Outcome::kWrite);
  const std::string& text = decision.contents;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_EQ(entryValue(text, "Type"), "Application");
  EXPECT_EQ(entryValue(text, "Name"), "MountWatch");
  EXPECT_EQ(entryValue(text, "NoDisplay"), "true");
  EXPECT_EQ(entryValue(text, "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(unquoteExec(entryValue(text, "Exec").value_or("")),
            std::vector<std::string>{*runnable().program});
  // The entry must be recognised as our own when read back, or a later deployment would leave it
  // alone as the user's.
  ae::ExistingEntry self = ae::readExisting(text);
  EXPECT_TRUE(self.ours);
  EXPECT_FALSE(self.disabledByUser);
}

// With an output or error file the entry runs the command through a shell
// that opens them first; the command's words still come back whole (run for
// real in the process tests).
TEST(AutostartEntry, OutputFilesWrapTheCommandInAShell) {
  std::vector<std::string> command = {"/a b/p'q", "x"};
  EXPECT_EQ(ae::entryArguments(command, std::nullopt, std::nullopt), command);
  EXPECT_EQ(ae::entryArguments(command, std::string(), std::string()), command);
  std::vector<std::string> both = ae::entryArguments(command, "/l/o g", "/l/e'rr");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0], "/bin/sh");
  EXPECT_EQ(both[1], "-c");
  // Each file is opened by its own exec, and "|| :" lets the script go on when that fails;
  // "command" keeps a failed redirection of the special built-in exec from ending the shell. The
  // last exec replaces the shell with the program. An apostrophe closes the single quotes, stands
  // in double quotes and reopens them, so /l/e'rr becomes '/l/e'"'"'rr'.
  EXPECT_EQ(both[2],
            "command exec >>'/l/o g' || :; command exec 2>>'/l/e'\"'\"'rr' || :; "
            "exec '/a b/p'\"'\"'q' 'x'");
  // No "$", double quote or backslash in the script of an ordinary home, so
  // the Exec value carries no escape at all.
  auto plain = ae::execValue(ae::entryArguments({"/home/u v/agent"}, "/home/u v/o", std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find('\\'), std::string::npos) << *plain;
}

// Only keys in the [Desktop Entry] group count, with blanks around "=", a carriage return and a
// missing final line break tolerated. Hidden=true or X-GNOME-Autostart-enabled=false each turn the
// entry off; X-CVN-Launch-List alone makes it ours, so both answers can be true at once.
TEST(AutostartEntry, ExistingEntryIsReadAsDesktopsReadIt) {
  struct Case {
    std::string text;
    bool disabled;
    bool ours;
  } cases[] = {
      {"[Desktop Entry]\nHidden=true\nX-CVN-Launch-List=/l\n", true, true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true, false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\n", true, false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false, false},
      {"# Hidden=true\n[Desktop Entry]\nName=x\n", false, false},
      {"[Other]\nHidden=true\nX-CVN-Launch-List=/l\n[Desktop Entry]\nName=x\n", false, false},
      {"[Desktop Entry]\nX-CVN-Launch-List=/l", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    ae::ExistingEntry entry = ae::readExisting(c.text);
    EXPECT_EQ(entry.disabledByUser, c.disabled) << c.text;
    EXPECT_EQ(entry.ours, c.ours) << c.text;
  }
}

TEST(AutostartEntry, ListKeysOfTheWrongKindCountAsAbsent) {
  auto document = host::plist::Document::parse(
      "<plist><dict>"
      "<key>Label</key><integer>3</integer>"
      "<key>Program</key><array/>"
      "<key>ProgramArguments</key><array><string>/p</string><integer>1</integer></array>"
      "<key>RunAtLoad</key><string>true</string>"
      "<key>Disabled</key><true/>"
      "<key>StandardOutPath</key><string>/o</string>"
      "</dict></plist>");
  ASSERT_TRUE(document);
  std::optional<LaunchList> list = ae::fromDocument(*document);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->label);
  EXPECT_FALSE(list->program);
  EXPECT_FALSE(list->programArguments);
  // The flag tells a damaged array from a missing key: one integer among the strings spoils the
  // whole array, and the decision is then no entry rather than a shortened command.
  EXPECT_TRUE(list->programArgumentsMalformed);
  // This checks that the optional is empty: the string "true" is not a boolean and must not start
  // anything.
  EXPECT_FALSE(list->runAtLoad);
  EXPECT_EQ(list->disabled, true);
  EXPECT_EQ(list->standardOutPath, "/o");
  EXPECT_FALSE(list->standardErrorPath);

  auto array = host::plist::Document::parse("<plist><array/></plist>");
  ASSERT_TRUE(array);
  EXPECT_FALSE(ae::fromDocument(*array));
}

// The tests' own reader refuses what desktop-file-validate refuses, so an
// entry it reads back is one every desktop reads the same way.
TEST(DesktopEntryReader, RefusesWhatTheValidatorRefuses) {
  // The raw strings show the value as it stands in the file, where two layers of escaping are
  // undone in turn. First "\\" becomes "\", then a backslash inside quotes frees the next
  // character, so "\\$" reads as "$" and "\\\\" as one backslash. Refused are a bare backtick or
  // "$", an escape before an ordinary letter such as "q", and a quote left open.
  struct Case {
    const char* exec;
    // No value means the whole Exec is refused, not just the faulty word.
    std::optional<std::vector<std::string>> read;
  } const cases[] = {
      {R"("/a b" c)", std::vector<std::string>{"/a b", "c"}},
      {R"("/a\\`b\\$c\\\\d\\"e")", std::vector<std::string>{"/a`b$c\\d\"e"}},
      {R"("/a`b")", std::nullopt},
      {R"("/a$b")", std::nullopt},
      {R"(/a`b)", std::nullopt},
      {R"("/a\\qb")", std::nullopt},
      {R"("/a)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unquoteExec(c.exec), c.read) << c.exec;
  }
}

}  // namespace
