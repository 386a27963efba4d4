// The agent's launch property list turned into an XDG autostart entry.
#include "launcher/autostart_entry.h"

#include <algorithm>

#include "host/plist.h"
#include "host/text.h"
#include "launcher/agent_plist.h"

namespace cvn::autostart_entry {

// Refuses only a document that is no dictionary. Missing or unsuitable values are kept as they
// are, so that decide can name the reason for writing no entry.
std::optional<LaunchList> fromDocument(const host::plist::Document& document) {
  if (!document.isDictionary()) return std::nullopt;
  LaunchList list;
  list.label = document.stringValue("Label");
  list.program = document.stringValue("Program");
  list.programArguments = document.stringArray("ProgramArguments");
  // No array alone could also mean no key, so hasKey tells the two apart: a list without
  // ProgramArguments may still run its Program, a malformed one may not.
  list.programArgumentsMalformed = !list.programArguments && document.hasKey("ProgramArguments");
  list.runAtLoad = document.boolValue("RunAtLoad");
  list.disabled = document.boolValue("Disabled");
  list.standardOutPath = document.stringValue("StandardOutPath");
  list.standardErrorPath = document.stringValue("StandardErrorPath");
  return list;
}

// Works on its own copy. ProgramArguments keeps the template home folder here, because command
// replaces it while building the arguments.
LaunchList rewrittenFor(LaunchList list, const std::string& home) {
  for (std::optional<std::string>* value :
       {&list.program, &list.standardErrorPath, &list.standardOutPath}) {
    if (*value) **value = agent_plist::replaceTemplateHome(**value, home);
  }
  return list;
}

std::string autostartFolder(const std::optional<std::string>& xdgConfigHome,
                            const std::string& home) {
  std::string base = xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/'
                         ? *xdgConfigHome
                         : home + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop above leaves a lone "/" standing, so it is dropped here: "/" gives "/autostart", not
  // "//autostart", and "/home/a/.config/" gives "/home/a/.config/autostart".
  return (base == "/" ? std::string() : base) + "/autostart";
}

namespace {

bool hasControlCharacter(std::string_view text) {
  // The bytes are read as unsigned because, where char is signed, the bytes of a non-ASCII UTF-8
  // character would be negative and pass for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Text a desktop entry can carry in a string value once escaped: UTF-8 with
// no control character but newline, tab and return.
bool writable(std::string_view text) {
  if (!host::text::isValidUtf8(text)) return false;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) return false;
  }
  return true;
}

// The string-value escapes: backslash, newline, tab, return, and a blank
// at the start.
std::string escapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Readers drop blanks after the "=", as trim does below, so only a leading blank needs the
        // escape to survive.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "%" is not in the set, since quoting does not protect it; execValue doubles it instead.
bool isReserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

}  // namespace

// The result is appended to the autostart folder as it is, so a "/" in the Label would move the
// entry elsewhere. A Label "a/b" therefore gives the fallback name. The fallback itself is not
// checked.
std::string fileName(const std::optional<std::string>& label, const std::string& fallback) {
  if (label && !label->empty() && *label != "." && *label != ".." && label->front() != '.' &&
      label->find('/') == std::string::npos && !hasControlCharacter(*label) &&
      host::text::isValidUtf8(*label)) {
    return *label + ".desktop";
  }
  return fallback + ".desktop";
}

std::vector<std::string> command(const LaunchList& list, const std::string& home) {
  std::vector<std::string> arguments;
  if (list.programArguments) {
    for (const std::string& argument : *list.programArguments) {
      arguments.push_back(agent_plist::replaceTemplateHome(argument, home));
    }
  }
  if (list.program) {
    if (arguments.empty()) {
      arguments.push_back(*list.program);
    } else {
      // Program takes the place of argument 0 only: Program "/x/run" with ProgramArguments "run",
      // "-v" gives "/x/run", "-v".
      arguments.front() = *list.program;
    }
  }
  // An empty program name cannot be started, so the whole command counts as nothing to run. Empty
  // arguments further on are kept.
  if (!arguments.empty() && arguments.front().empty()) arguments.clear();
  return arguments;
}

// An empty argument becomes "" because it would otherwise vanish from the line. For example, a b$c
// becomes "a b\$c", while a plain word is returned unchanged.
std::string quoteExecArgument(const std::string& argument) {
  bool quote = argument.empty();
  for (char c : argument) quote = quote || isReserved(c);
  if (!quote) return argument;
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The order matters: readers undo the string escapes first and the quoting after, so the escapes
// are applied last. The argument a\b is first quoted as "a\\b" and ends up as "a\\\\b" in the
// file.
std::optional<std::string> execValue(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!writable(argument)) return std::nullopt;
    if (!line.empty()) line += ' ';
    line += quoteExecArgument(argument);
  }
  // A single "%" starts a field code in an Exec value, so 50% must be written 50%%.
  std::string percent;
  for (char c : line) {
    percent += c;
    if (c == '%') percent += '%';
  }
  return escapeString(percent);
}

// Nothing is expanded inside single quotes, so only the quote itself needs care: it's becomes
// 'it'"'"'s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> entryArguments(const std::vector<std::string>& command,
                                        const std::optional<std::string>& standardOutPath,
                                        const std::optional<std::string>& standardErrorPath) {
  const bool out = standardOutPath && !standardOutPath->empty();
  const bool err = standardErrorPath && !standardErrorPath->empty();
  // Without a file to open no shell is needed, and the command runs directly.
  if (!out && !err) return command;
  // The files and the command are written into the script in single quotes
  // rather than passed as "$1"...: a script without "$" and double quotes
  // needs no backslash in the Exec value, and openbox's reader hands that
  // value to a shell without undoing the escapes. For the same reason, and
  // because systemd's generator undoes backslashes once too often, a "'" is
  // closed, given in double quotes and reopened ('"'"'), never '\''.
  // "command exec" keeps a failed redirection from ending the shell.
  std::string script;
  // An exec with only a redirection changes the shell's own output, which the final exec hands on
  // to the command. With output file /t/o and command /x/run the script is: command exec >>'/t/o'
  // || :; exec '/x/run'.
  if (out) script += "command exec >>" + shellQuote(*standardOutPath) + " || :; ";
  if (err) script += "command exec 2>>" + shellQuote(*standardErrorPath) + " || :; ";
  script += "exec";
  for (const std::string& argument : command) script += " " + shellQuote(argument);
  return {"/bin/sh", "-c", script};
}

// The checks run in order and the first that fails gives the reason; the outcome stays kNoEntry
// until all have passed. The file name is set before them, so the caller also knows which entry is
// meant when none is to be written.
Decision decide(const std::optional<LaunchList>& list, const std::string& home,
                const std::string& fallbackName, const std::string& displayName,
                const std::string& listPath) {
  Decision decision;
  decision.fileName = fileName(list ? list->label : std::nullopt, fallbackName);
  if (!list) {
    decision.reason = "the launch list cannot be read as a dictionary";
    return decision;
  }
  if (list->disabled.value_or(false)) {
    decision.reason = "the launch list is disabled (Disabled is true)";
    return decision;
  }
  // A missing RunAtLoad counts as false, so a list has to ask for the start explicitly.
  if (!list->runAtLoad.value_or(false)) {
    decision.reason = "the launch list does not ask to run at load (RunAtLoad is not true)";
    return decision;
  }
  // This must come before command, which would see the malformed arguments as absent and run
  // Program without them.
  if (list->programArgumentsMalformed) {
    decision.reason = "ProgramArguments is not a list of texts";
    return decision;
  }
  std::vector<std::string> what = command(*list, home);
  if (what.empty()) {
    decision.reason = "the launch list names nothing to run";
    return decision;
  }
  std::optional<std::string> exec =
      execValue(entryArguments(what, list->standardOutPath, list->standardErrorPath));
  if (!exec) {
    decision.reason = "the command holds text a desktop entry cannot carry";
    return decision;
  }
  if (!writable(listPath)) {
    decision.reason = "the launch list's path holds text a desktop entry cannot carry";
    return decision;
  }
  std::string name = displayName;
  // writable lets newline, tab and return through, so hasControlCharacter is asked as well to keep
  // the shown name on one line.
  if (name.empty() || !writable(name) || hasControlCharacter(name)) {
    // 8 is the length of ".desktop": "MountWatch.desktop" has 18 characters, and the first 10 are
    // kept.
    name = decision.fileName.substr(0, decision.fileName.size() - 8);
  }
  decision.outcome = Outcome::kWrite;
  decision.exec = *exec;
  for (const std::optional<std::string>* file :
       {&list->standardOutPath, &list->standardErrorPath}) {
    if (*file && !(*file)->empty()) decision.outputFiles.push_back(**file);
  }
  // The Exec value already carries its escapes from execValue; escaping it again would double its
  // backslashes. The name and the list's path are escaped here.
  decision.contents =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      escapeString(name) +
      "\n"
      "Exec=" +
      *exec +
      "\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n" +
      std::string(kSourceKey) + "=" + escapeString(listPath) + "\n";
  return decision;
}

std::optional<std::string> outputFolderInHome(const std::string& file, const std::string& home) {
  // The closing "/" keeps a sibling folder from matching: with home "/home/a", the file
  // "/home/ab/x" lies outside. "/home/a/Logs/m/x.log" gives "Logs/m".
  const std::string prefix = home == "/" ? home : home + "/";
  if (home.empty() || home.front() != '/' || !file.starts_with(prefix)) return std::nullopt;
  const std::string rel = file.substr(prefix.size());
  size_t last = rel.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  const std::string folder = rel.substr(0, last);
  // The bound is <= so that an empty last part is seen too: "a//x" leaves the folder "a/", whose
  // second part starts at its very end and is refused.
  for (size_t at = 0; at <= folder.size();) {
    size_t end = std::min(folder.find('/', at), folder.size());
    std::string_view part(folder.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    at = end + 1;
  }
  return folder;
}

Planned plan(host::Files& files, const std::string& listFile, const std::string& listPath,
             const std::string& home, const std::optional<std::string>& xdgConfigHome,
             const std::string& agentBundleName) {
  std::string stem = agentBundleName;
  constexpr std::string_view kApp = ".app";
  // A bundle named just ".app" keeps its name, as cutting it would leave an empty stem.
  if (stem.size() > kApp.size() && stem.ends_with(kApp)) stem.resize(stem.size() - kApp.size());
  // The installed copy of the drive's own list: read with the bounds the
  // deployment read the drive's list with, so a list it installed and
  // rewrote also gets its entry.
  std::string refusal;
  std::optional<LaunchList> list;
  if (auto document =
          host::plist::Document::readFile(files, listFile, host::plist::kOwnListBounds, &refusal)) {
    list = fromDocument(*document);
  }
  Planned planned;
  planned.decision = decide(list, home, stem, stem, listPath);
  // The reader's own refusal is more exact than the general reason decide gives for a list it did
  // not get.
  if (!refusal.empty()) planned.decision.reason = "the launch list is not read: " + refusal;
  planned.path = autostartFolder(xdgConfigHome, home) + "/" + planned.decision.fileName;
  return planned;
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The return is dropped at the end only, which lets files with CR LF line ends read the same.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

ExistingEntry readExisting(std::string_view contents) {
  ExistingEntry entry;
  bool inMainGroup = false;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = trim(contents.substr(0, end));
    // A last line without a newline uses up the rest, which ends the loop.
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Keys count only inside the main group; any other group header, such as one for an action,
      // switches them off until the main one comes again.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    // Once set, the flag stays: a later Hidden=false does not clear it. The comparison is exact,
    // so "True" does not count.
    if (key == "Hidden" && value == "true") entry.disabledByUser = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") entry.disabledByUser = true;
    if (key == kSourceKey) {
      entry.ours = true;
      // The escapes are not undone, so a comparison with a list's path needs that path passed
      // through escapeString. If the key is repeated, the last value stands.
      entry.sourceList = std::string(value);
    }
  }
  return entry;
}

}  // namespace cvn::autostart_entry
