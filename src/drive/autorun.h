// autorun.sh, the script at the top of a laid-out drive that starts the
// launcher wherever the drive is mounted: directly when the drive gives the
// launcher an execute bit, else through the loader its program names (FAT32
// as desktops mount it has no execute bits), and with one line that says
// what to do when the drive is mounted "noexec".
#pragma once

#include <string>

namespace cvn::drive {

// The text of autorun.sh for a launcher bundle named `bundleName` whose
// program `Contents/MacOS/Start` names `interpreter` as its loader
// (PT_INTERP); an empty `interpreter` leaves the script only the direct
// start.
std::string autorunScript(const std::string& bundleName, const std::string& interpreter);

// The loader (PT_INTERP) that the ELF program at `path` names; empty when
// the file cannot be read as ELF or names none.
std::string programInterpreter(const std::string& path);

}  // namespace cvn::drive
