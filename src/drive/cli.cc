/*
 * Turns the command line of cvn-drive into calls on the code that checks, lists or assembles
 * drives, and their outcome into an exit status. runCli is the outer guard around runCommand,
 * which declares the subcommands, parses, and then runs the branch of the one that was parsed.
 * Parsing fills local variables that the branches read afterwards. The assemble branch resolves
 * and judges its targets first and writes only then, either to one drive directly or to several
 * through the fleet code. Reports go to standard output and complaints to standard error, so that
 * JSON output can be read by a script.
 */
#include "drive/cli.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "drive/assemble.h"
#include "drive/check.h"
#include "drive/file_system.h"
#include "drive/fleet.h"
#include "drive/list.h"
#include "drive/report.h"
#include "drive/target.h"
#include "drive/verify.h"
#include "host/mounts.h"

namespace cvn::drive {
namespace {

// A user by name or number; false when there is no such user.
bool lookUpUser(const std::string& text, Runner* runner) {
  // The name is tried first, so a user whose name is all digits wins over the uid of the same
  // number. The digit test keeps std::stoul from taking "12ab" as 12 or throwing on a plain word.
  struct passwd* pw = ::getpwnam(text.c_str());
  if (!pw && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    pw = ::getpwuid(static_cast<uid_t>(std::stoul(text)));
  }
  if (!pw) return false;
  // The entry belongs to the C library and a later lookup may overwrite it, so the fields are
  // copied at once. When no user is found the runner is left as it was.
  runner->uid = pw->pw_uid;
  runner->gid = pw->pw_gid;
  runner->name = pw->pw_name;
  return true;
}

int runCommand(int argc, char** argv) {
  CLI::App app{
      "cvn-drive: lay out and check the drives the Start launcher travels on.\n"
      "Exit status: 0 fit, 1 unfit, 2 usage error."};
  // Exactly one subcommand is needed: a bare "cvn-drive" fails in parse and ends with the usage
  // status.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("cvn-drive ") + CVN_VERSION,
                       "print the version (the launcher's, as built) and exit");
  // Only a subcommand that the command line names can be chosen, its help
  // shown or its options refused: the options of the others are not built
  // (CLI11 takes a while over each option, and a check is over in moments).
  // A name given as a value (--from check) only costs its options.
  auto named = [argc, argv](const char* name) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };

  // CLI11 keeps references to these variables and writes to them during parse, so they must be
  // declared outside the blocks that add the options. The json flag serves both check and
  // assemble, of which only one can be parsed.
  std::string checkPath, user, home;
  bool json = false, showLog = false, verify = false;
  // The subcommand itself is added even when it is not named, so the general help still lists it
  // and the pointer can be asked below whether it was parsed.
  CLI::App* check = app.add_subcommand(
      "check",
      "Report what the launcher reads and would decide for the drive at PATH (a drive root or "
      "a Start.app). Read-only: starts, ends and writes nothing.");
  if (named("check")) {
    check
        ->add_option("PATH", checkPath,
                     "a drive root, a block device mounted somewhere (/dev/sdb1) or a Start.app "
                     "folder")
        ->required();
    check->add_flag("--json", json, "print the findings as JSON (for build scripts)");
    check->add_option("--user", user,
                      "the user who will start the launcher (name or uid); default: any "
                      "ordinary user");
    check->add_option("--home", home, "the home folder the decision describes (default: your own)");
    check->add_flag("--verify", verify,
                    "also read every file back from the drive and compare it with the size and "
                    "SHA-256 assemble recorded (reads the whole drive)");
    check->add_flag("--log", showLog,
                    "also print, on standard error, what the launcher's operations logged");
  }

  ListOptions listOptions;
  bool listAsJson = false;
  CLI::App* list = app.add_subcommand(
      "list",
      "List the USB disks of this machine and their volumes: device, vendor and product, "
      "serial, size, file system and label, mount points, whether a volume holds a layout of "
      "ours and whether check would pass. Read-only.");
  if (named("list")) {
    list->add_flag("--json", listAsJson, "print the list as JSON (for build scripts)");
    list->add_flag("--all", listOptions.all, "also list the disks that are not on USB, marked so");
    list->add_option("--sysroot", listOptions.sysRoot,
                     "read /proc, /sys and /run/udev below this folder (as lsblk --sysroot)");
  }

  AssembleOptions assemble;
  std::string assembleUser;
  CLI::App* assembleCommand = app.add_subcommand(
      "assemble",
      "Lay out a drive from a maker's folder (Start.app, cvn.ini, apps/, agent/, pictures/, "
      "strings/), write autorun.sh and the record folder, then check the result. Never writes "
      "outside DRIVE_ROOT, never replaces a file it did not make unless --force.");
  std::vector<std::string> tos;
  bool allUsb = false;
  std::string record;
  bool anyTarget = false;
  if (named("assemble")) {
    assembleCommand->add_option("--from", assemble.from, "the maker's folder")->required();
    // Not marked as required, since --all-usb can take its place; the assemble branch tests that
    // at least one of the two was given.
    assembleCommand->add_option("--to", tos,
                                "the drive: the root of a mounted USB drive, or its block device "
                                "(/dev/sdb1); again for each further drive, laid out side by side");
    assembleCommand->add_flag("--all-usb", allUsb,
                              "lay out every mounted USB drive that is empty or holds a layout of "
                              "ours, side by side");
    assembleCommand->add_option("--record", record,
                                "append one JSON line a drive to FILE (date, serial, device, "
                                "launcher version, the manifest's SHA-256, result); warn when a "
                                "stick in it is laid out again");
    assembleCommand->add_flag("--any-target", anyTarget,
                              "lay out a folder that is not the root of a mounted USB drive too "
                              "(other media, tests)");
    assembleCommand->add_flag("--force", assemble.force,
                              "lay out an unfit drive too, and replace files it did not make");
    assembleCommand->add_option(
        "--user", assembleUser,
        "the user who will start the launcher (name or uid): on ext4 the record folder becomes "
        "theirs; default: writable by everyone");
    assembleCommand->add_flag("--json", json, "print the final check as JSON");
  }

  // The help and version exceptions derive from ParseError, so they must be caught before it or
  // asking for help would count as a usage error. For a real mistake app.exit prints the message,
  // and its own code is dropped in favour of kExitUsage.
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

  if (list->parsed()) {
    std::vector<ListedDisk> disks = listDrives(listOptions);
    std::cout << (listAsJson ? listJson(disks) : listText(disks, listOptions.all));
    // The status says only that the listing was made; a disk that would not pass check does not
    // change it.
    return kExitFit;
  }
  if (check->parsed()) {
    // Finding the drive and checking it ask several times where things are
    // mounted: one reading of the mount table answers them all. Reading the
    // drive back (--verify) takes a while and reads the table anew.
    std::optional<host::mounts::HeldMountTables> oneMountTable;
    oneMountTable.emplace();
    CheckOptions options;
    options.home = home;
    if (!user.empty() && !lookUpUser(user, &options.runner)) {
      std::cerr << "cvn-drive check: no user \"" << user << "\"\n";
      return kExitUsage;
    }
    std::error_code ec;
    // The overload with an error code does not throw, and the code it leaves behind is needed on
    // the next line.
    bool folder = std::filesystem::is_directory(checkPath, ec);
    // A mount can show itself dead in two ways: through the error is_directory met, or, where that
    // still saw a folder, through the probe of deadMountError. An error of another kind leaves 0,
    // and findTarget then deals with the path.
    int dead = isDeadMount(ec.value()) ? ec.value() : folder ? deadMountError(checkPath) : 0;
    if (dead != 0) {
      std::cerr << "cvn-drive check: " << deadMountLine(checkPath, dead) << "\n";
      return kExitUnfit;
    }
    std::string why;
    std::optional<Target> target;
    // For something that is not a folder, such as /dev/sdb1, a target must be found, and the check
    // moves to its root. For a folder the target serves only the warning below, so a failure to
    // find one is passed over and checkPath stays as given.
    if (!folder) {
      target = findTarget(checkPath, "", &why);
      if (!target) {
        std::cerr << "cvn-drive check: " << why << "\n";
        return kExitUsage;
      }
      checkPath = target->root;
    } else {
      // A Start.app is judged by the drive that holds it.
      std::filesystem::path path(checkPath);
      // A trailing slash leaves an empty file name, so "/media/u/Start.app/" is first cut to
      // "/media/u/Start.app" and then to "/media/u". A bare "Start.app" has no parent path and
      // becomes ".".
      if (path.filename().empty()) path = path.parent_path();
      if (path.extension() == ".app") {
        path = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
      }
      target = findTarget(path.string(), "", &why);
    }
    Report report;
    // Not being a drive is only a warning here, and the check goes on; assemble refuses the same
    // target unless told otherwise.
    if (target && !target->notADrive.empty()) {
      report.add("file system", "drive", Level::kWarning,
                 target->notADrive + "; assemble refuses it without --any-target");
    }
    std::string log;
    checkDrive(checkPath, options, report, &log);
    oneMountTable.reset();
    // Reading a whole drive back takes a while: progress where someone
    // watches it.
    if (verify)
      verifyDrive(checkPath, report, !json && ::isatty(STDOUT_FILENO) ? &std::cout : nullptr,
                  options.runner.uid);
    if (showLog) std::cerr << log;
    std::cout << (json ? report.toJson() : report.toTable());
    return report.fit() ? kExitFit : kExitUnfit;
  }
  if (assembleCommand->parsed()) {
    if (!assembleUser.empty() && !lookUpUser(assembleUser, &assemble.runner)) {
      std::cerr << "cvn-drive assemble: no user \"" << assembleUser << "\"\n";
      return kExitUsage;
    }
    // Parsing accepts an assemble without a target, so that case is turned away here.
    if (tos.empty() && !allUsb) {
      std::cerr << "cvn-drive assemble: --to DRIVE or --all-usb is required\n";
      return kExitUsage;
    }
    // Every target is found and judged before anything is written.
    std::vector<FleetTarget> drives;
    // One bad target ends the whole command while every drive is still untouched, so a typing
    // error in the third --to does not leave two drives laid out.
    for (const std::string& to : tos) {
      std::string why;
      std::optional<Target> target = findTarget(to, "", &why);
      if (!target) {
        std::cerr << "cvn-drive assemble: " << why << "\n";
        return kExitUsage;
      }
      if (!target->notADrive.empty()) {
        if (!anyTarget) {
          std::cerr << "cvn-drive assemble: refused, nothing written: " << target->notADrive
                    << "; --any-target lays it out anyway\n";
          return kExitUsage;
        }
        std::cerr << "cvn-drive assemble: " << target->notADrive
                  << "; laying it out as --any-target asks\n";
      }
      drives.push_back(FleetTarget{*target, serialOf(target->device)});
    }
    if (allUsb) {
      std::vector<std::string> skipped;
      // The drives found join those named with --to, as the two options can be combined. The
      // skipped lines are filled by this call, so they can be printed only after it.
      for (FleetTarget& found : allUsbTargets("", &skipped)) drives.push_back(std::move(found));
      for (const std::string& line : skipped) {
        std::cerr << "cvn-drive assemble: --all-usb leaves " << line << "\n";
      }
    }
    // Only --all-usb can lead here: without it at least one --to was given, and each of those
    // added a drive or returned.
    if (drives.empty()) {
      std::cerr << "cvn-drive assemble: no mounted USB drive that is empty or holds a layout of "
                   "ours (cvn-drive list shows the sticks)\n";
      return kExitUsage;
    }
    for (size_t i = 0; i < drives.size(); ++i) {
      std::error_code ec;
      for (size_t j = 0; j < i; ++j) {
        // Compares the folders themselves, not their spelling, so "/media/a" and "/media/a/."
        // count as one; a drive both named and found by --all-usb is caught too. Drives are laid
        // out side by side, and two runs on one root would write over each other. An error in the
        // comparison counts as different.
        if (std::filesystem::equivalent(drives[i].target.root, drives[j].target.root, ec)) {
          std::cerr << "cvn-drive assemble: " << drives[i].target.root << " is named twice\n";
          return kExitUsage;
        }
      }
    }
    if (!record.empty()) {
      for (const FleetTarget& drive : drives) {
        // Read before this run appends its own lines, so the count covers earlier runs only. It is
        // a warning and stops nothing.
        std::vector<std::string> before = recordedBefore(record, drive.serial);
        if (before.empty()) continue;
        std::cerr << "cvn-drive assemble: warning: the stick " << drive.serial << " ("
                  << drive.target.root << ") was laid out before, " << before.size()
                  << (before.size() == 1 ? " time" : " times") << " in " << record
                  << "; the last: " << before.back() << "\n";
      }
    }
    // A single drive takes this path too when a record is asked for, because the record is written
    // from fleet results. The roots travel in fleet.drives; assemble.to is set only on the
    // single-drive path.
    if (drives.size() > 1 || !record.empty()) {
      FleetOptions fleet;
      fleet.assemble = assemble;
      fleet.drives = drives;
      fleet.record = record;
      fleet.terminal = !json && ::isatty(STDOUT_FILENO);
      std::vector<FleetResult> results;
      // A status other than 0 ends the command before any table, JSON or record is written.
      if (int status = assembleFleet(fleet, std::cout, std::cerr, &results); status != 0) {
        return status;
      }
      bool allFit = true;
      for (const FleetResult& result : results) {
        // Must stand before the continue, or drives passed over in the printing would not count.
        // Once false, allFit stays false.
        allFit = allFit && result.result == "FIT";
        // On a terminal the lines said how each went; elsewhere, and for a
        // drive that is not fit, what its worker said.
        if (fleet.terminal && result.result == "FIT") continue;
        std::cerr << "== " << result.drive.target.root << ": " << result.result << "\n"
                  << result.output;
      }
      if (json) {
        std::cout << "{\"drives\": [";
        for (size_t i = 0; i < results.size(); ++i) {
          // The separator goes before each element but the first, so two results give {"drives":
          // [a, b]} with no trailing comma.
          std::cout << (i ? ", " : "") << recordLine(results[i], "");
        }
        std::cout << "]}\n";
      } else {
        std::cout << "\n" << fleetTable(results);
      }
      // Comes after the results are printed, so they are seen even when the record cannot be
      // written. That failure alone gives the unfit status, however well the drives went.
      if (!record.empty()) {
        std::string why;
        if (!appendRecord(record, results, &why)) {
          std::cerr << "cvn-drive assemble: cannot append to the record " << record << ": " << why
                    << "\n";
          return kExitUnfit;
        }
      }
      return allFit ? kExitFit : kExitUnfit;
    }
    // Exactly one drive is left at this point: an empty list was refused and a longer one went to
    // the fleet.
    std::optional<Target> target = drives.front().target;
    assemble.to = target->root;
    Report report;
    // With --json, standard output carries the JSON alone.
    // Progress lines only where someone watches them.
    assemble.showProgress = !json && ::isatty(STDOUT_FILENO);
    int status = assembleDrive(assemble, json ? std::cerr : std::cout, std::cerr, report);
    // With no findings there is nothing to print. The status returned is the one from
    // assembleDrive, not one worked out from the report.
    if (!report.findings().empty()) {
      std::cout << (json ? report.toJson() : report.toTable());
    }
    return status;
  }
  // A successful parse has always chosen one of the three subcommands, so this only gives the
  // function a result on every path.
  return kExitUsage;
}

}  // namespace

int runCli(int argc, char** argv) {
  // Whatever goes wrong underneath (a drive pulled mid-call, memory), the
  // maker gets one line and a status, never an abort.
  try {
    return runCommand(argc, argv);
  } catch (const std::exception& e) {
    // Standard output is flushed first so that what was already printed comes out before the error
    // line.
    std::cout.flush();
    std::cerr << "cvn-drive: stopped: " << e.what() << "\n";
  } catch (...) {
    std::cout.flush();
    std::cerr << "cvn-drive: stopped by an unexpected error\n";
  }
  // Shared by both handlers, so a run that broke off is never taken for a fit drive.
  return kExitUnfit;
}

}  // namespace cvn::drive
