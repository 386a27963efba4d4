#include "drive/cli.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "drive/assemble.h"
#include "drive/check.h"
#include "drive/file_system.h"
#include "drive/report.h"
#include "drive/verify.h"

namespace cvn::drive {
namespace {

// A user by name or number; false when there is no such user.
bool lookUpUser(const std::string& text, Runner* runner) {
  struct passwd* pw = ::getpwnam(text.c_str());
  if (!pw && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    pw = ::getpwuid(static_cast<uid_t>(std::stoul(text)));
  }
  if (!pw) return false;
  runner->uid = pw->pw_uid;
  runner->gid = pw->pw_gid;
  runner->name = pw->pw_name;
  return true;
}

int runCommand(int argc, char** argv) {
  CLI::App app{
      "cvn-drive: lay out and check the drives the Start launcher travels on.\n"
      "Exit status: 0 fit, 1 unfit, 2 usage error."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("cvn-drive ") + CVN_VERSION,
                       "print the version (the launcher's, as built) and exit");

  std::string checkPath, user, home;
  bool json = false, showLog = false;
  CLI::App* check = app.add_subcommand(
      "check",
      "Report what the launcher reads and would decide for the drive at PATH (a drive root or "
      "a Start.app). Read-only: starts, ends and writes nothing.");
  check->add_option("PATH", checkPath, "a drive root or a Start.app folder")->required();
  check->add_flag("--json", json, "print the findings as JSON (for build scripts)");
  check->add_option("--user", user,
                    "the user who will start the launcher (name or uid); default: any "
                    "ordinary user");
  check->add_option("--home", home, "the home folder the decision describes (default: your own)");
  bool verify = false;
  check->add_flag("--verify", verify,
                  "also read every file back from the drive and compare it with the size and "
                  "SHA-256 assemble recorded (reads the whole drive)");
  check->add_flag("--log", showLog,
                  "also print, on standard error, what the launcher's operations logged");

  AssembleOptions assemble;
  std::string assembleUser;
  CLI::App* assembleCommand = app.add_subcommand(
      "assemble",
      "Lay out a drive from a maker's folder (Start.app, cvn.ini, apps/, agent/, pictures/, "
      "strings/), write autorun.sh and the record folder, then check the result. Never writes "
      "outside DRIVE_ROOT, never replaces a file it did not make unless --force.");
  assembleCommand->add_option("--from", assemble.from, "the maker's folder")->required();
  assembleCommand->add_option("--to", assemble.to, "the drive root (a mounted drive)")->required();
  assembleCommand->add_flag("--force", assemble.force,
                            "lay out an unfit drive too, and replace files it did not make");
  assembleCommand->add_option(
      "--user", assembleUser,
      "the user who will start the launcher (name or uid): on ext4 the record folder becomes "
      "theirs; default: writable by everyone");
  assembleCommand->add_flag("--json", json, "print the final check as JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (check->parsed()) {
    CheckOptions options;
    options.home = home;
    if (!user.empty() && !lookUpUser(user, &options.runner)) {
      std::cerr << "cvn-drive check: no user \"" << user << "\"\n";
      return kExitUsage;
    }
    std::error_code ec;
    bool folder = std::filesystem::is_directory(checkPath, ec);
    int dead = isDeadMount(ec.value()) ? ec.value() : folder ? deadMountError(checkPath) : 0;
    if (dead != 0) {
      std::cerr << "cvn-drive check: " << deadMountLine(checkPath, dead) << "\n";
      return kExitUnfit;
    }
    if (!folder) {
      std::cerr << "cvn-drive check: " << checkPath << " is not a folder\n";
      return kExitUsage;
    }
    Report report;
    std::string log;
    checkDrive(checkPath, options, report, &log);
    // Reading a whole drive back takes a while: progress where someone
    // watches it.
    if (verify)
      verifyDrive(checkPath, report, !json && ::isatty(STDOUT_FILENO) ? &std::cout : nullptr);
    if (showLog) std::cerr << log;
    std::cout << (json ? report.toJson() : report.toTable());
    return report.fit() ? kExitFit : kExitUnfit;
  }
  if (assembleCommand->parsed()) {
    if (!assembleUser.empty() && !lookUpUser(assembleUser, &assemble.runner)) {
      std::cerr << "cvn-drive assemble: no user \"" << assembleUser << "\"\n";
      return kExitUsage;
    }
    Report report;
    // With --json, standard output carries the JSON alone.
    // Progress lines only where someone watches them.
    assemble.showProgress = !json && ::isatty(STDOUT_FILENO);
    int status = assembleDrive(assemble, json ? std::cerr : std::cout, std::cerr, report);
    if (!report.findings().empty()) {
      std::cout << (json ? report.toJson() : report.toTable());
    }
    return status;
  }
  return kExitUsage;
}

}  // namespace

int runCli(int argc, char** argv) {
  // Whatever goes wrong underneath (a drive pulled mid-call, memory), the
  // maker gets one line and a status, never an abort.
  try {
    return runCommand(argc, argv);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "cvn-drive: stopped: " << e.what() << "\n";
  } catch (...) {
    std::cout.flush();
    std::cerr << "cvn-drive: stopped by an unexpected error\n";
  }
  return kExitUnfit;
}

}  // namespace cvn::drive
