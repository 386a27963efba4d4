// The agent's launch property list turned into an XDG autostart entry, the
// file a Linux desktop reads at every log-in (GNOME and KDE through systemd's
// xdg-autostart generator, Xfce, LXQt, openbox, dex). Pure: the caller reads
// the list and writes the entry (AppDelegate::writeAutostartEntry).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Files;
}

namespace host::plist {
class Document;
}

namespace cvn::autostart_entry {

// What an entry is made from: the launch list's keys that say what runs,
// when, and where its output goes. A key of the wrong kind counts as absent,
// except ProgramArguments, whose wrong kind refuses the whole list.
struct LaunchList {
  std::optional<std::string> label;
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> programArguments;
  // true: ProgramArguments is there but is no array of strings.
  bool programArgumentsMalformed = false;
  std::optional<bool> runAtLoad;
  std::optional<bool> disabled;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
};

// The keys above from a dictionary document; nullopt when it is no
// dictionary.
std::optional<LaunchList> fromDocument(const host::plist::Document& document);

// The list as the deployment installs it for `home`: the template home
// folder replaced in Program, StandardErrorPath and StandardOutPath.
LaunchList rewrittenFor(LaunchList list, const std::string& home);

// The folder desktops read user entries from: $XDG_CONFIG_HOME/autostart,
// or <home>/.config/autostart when the variable is unset, empty or not an
// absolute path.
std::string autostartFolder(const std::optional<std::string>& xdgConfigHome,
                            const std::string& home);

// The entry's file name: "<Label>.desktop" when the Label is one visible
// file name (not empty, ".", "..", no "/", no leading ".", no control
// character), else "<fallback>.desktop".
std::string fileName(const std::optional<std::string>& label, const std::string& fallback);

// The command the list runs, as launchd builds it: Program with
// ProgramArguments[1...] when both are there, Program alone, or
// ProgramArguments alone. The template home folder in ProgramArguments is
// replaced by `home`, as the list's path keys are. Empty: nothing to run.
std::vector<std::string> command(const LaunchList& list, const std::string& home);

// One argument as an Exec value writes it: quoted when it holds a reserved
// character (or is empty), with ", `, $ and \ escaped inside the quotes.
// The string escapes of the whole value come after (execValue).
std::string quoteExecArgument(const std::string& argument);
// The Exec value of a whole argument list: each argument quoted, joined by
// blanks, "%" written "%%", then the string-value escapes ("\\", "\n", "\t",
// "\r"). nullopt when an argument cannot be written in a desktop entry (not
// UTF-8, or a control character other than newline, tab and return).
std::optional<std::string> execValue(const std::vector<std::string>& arguments);

// A text as a POSIX shell reads it back whole: in single quotes, each "'"
// written '"'"' (no backslash).
std::string shellQuote(const std::string& text);

// What the entry runs: the command itself, or, when the list names an
// output or error file, /bin/sh opening them for appending first (a file
// that cannot be opened leaves that output where the session sends it, as
// launchd goes on without it) and then replacing itself with the command.
std::vector<std::string> entryArguments(const std::vector<std::string>& command,
                                        const std::optional<std::string>& standardOutPath,
                                        const std::optional<std::string>& standardErrorPath);

// An entry is a few hundred bytes; anything far larger is not one of ours
// and is not read.
inline constexpr size_t kMaxEntryBytes = 1 << 16;

// The key that marks an entry as written by the launcher; its value is the
// launch list the entry was made from.
inline constexpr std::string_view kSourceKey = "X-CVN-Launch-List";

enum class Outcome {
  kWrite,    // `contents` is the entry to install at `fileName`
  kNoEntry,  // no entry is wanted; one of ours at `fileName` goes
};

struct Decision {
  Outcome outcome = Outcome::kNoEntry;
  std::string fileName;
  std::string contents;
  // The entry's Exec value, as written in `contents`.
  std::string exec;
  // Why there is no entry (for the log line).
  std::string reason;
  // The files the entry sends the agent's output to (the list's
  // StandardOutPath and StandardErrorPath), when it is written.
  std::vector<std::string> outputFiles;
};

// The folder of an output file, relative to `home`, when it lies inside the
// home (compared as written: no "." or ".." on the way); nullopt for a file
// elsewhere, or directly in the home.
std::optional<std::string> outputFolderInHome(const std::string& file, const std::string& home);

// Everything about one list: `list` nullopt when the reader refused it,
// `home` the current home folder, `fallbackName` the file name stem when the
// Label cannot be one, `displayName` the entry's Name, `listPath` where the
// list is installed (the value of kSourceKey).
Decision decide(const std::optional<LaunchList>& list, const std::string& home,
                const std::string& fallbackName, const std::string& displayName,
                const std::string& listPath);

// The entry for the launch list in `listFile` (installed at `listPath`,
// which may be another name while it is written) and where it goes, for the
// agent bundle `agentBundleName` ("MountWatch.app" gives the Name and
// fallback file name "MountWatch"). The list is read with the bounds of the
// drive's own list; one refused by a bound gives no entry, the reason naming
// the bound.
struct Planned {
  std::string path;
  Decision decision;
};
Planned plan(host::Files& files, const std::string& listFile, const std::string& listPath,
             const std::string& home, const std::optional<std::string>& xdgConfigHome,
             const std::string& agentBundleName);

// What an installed entry says of itself, read as desktops read it: the
// [Desktop Entry] group's Hidden and X-GNOME-Autostart-enabled, and whether
// it carries kSourceKey.
struct ExistingEntry {
  bool disabledByUser = false;  // Hidden=true or X-GNOME-Autostart-enabled=false
  bool ours = false;
  std::string sourceList;  // kSourceKey's value as written
};
ExistingEntry readExisting(std::string_view contents);

}  // namespace cvn::autostart_entry
