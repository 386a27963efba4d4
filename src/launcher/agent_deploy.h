// The MountWatch agent deployment: the checks that keep its removals away
// from the home folder and from each other's install targets, and the
// bounds of the loop that ends running agents. The deployment itself is
// AppDelegate::handleMountWatch, its steps and copyLauncher2PC.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace cvn::agent_deploy {

// A running agent that outlives SIGKILL (one stuck in the kernel) must not
// hold the deployment for ever: the loop that ends agents gives up after this
// much time on the host's clock, however many agents it ended, and starts the
// new agent anyway. An agent already sent SIGKILL that still shows is looked
// at again after a pause, not signalled again.
inline constexpr std::chrono::milliseconds kKillLoopTimeLimit{2000};
inline constexpr std::chrono::milliseconds kKillLoopPause{10};

// A second launcher started at once waits this long on the host's clock for
// the first one's deployment to end, looking again after each pause, and
// then decides afresh; past it, it deploys nothing.
inline constexpr std::chrono::milliseconds kLockWaitLimit{20000};
inline constexpr std::chrono::milliseconds kLockPause{50};

// The files of ours: the lock held by the deployment under way, and the
// mark beside the list that a property list newer than the installed agent
// is in place while the agent is not yet replaced.
//
// The lock is one per home folder, in it, whatever the session's
// environment says: a start from the desktop and one from su, ssh or cron
// for the same home take the same lock. It lies there only while a
// deployment holds it.
std::string lockPath(const std::string &home);
std::string pendingMarkPath(const std::string &listPath);
// What an install of `name` puts beside it while it runs: the new copy
// before it is renamed into place, and the old one moved aside.
inline constexpr std::string_view kNewTag = ".cvn-new-";
inline constexpr std::string_view kOldTag = ".cvn-old-";

// A fresh place beside an installed item for what is to be renamed over it
// (or for the item moved aside): the temporary item made next to `target`
// with `tag`, and the path the new item takes there.
enum class Staging {
  kInFolder,  // a temporary folder holding the item under the target's name
  kAsFile,    // the temporary file's own name, left free for a copy to make
};
struct Staged {
  std::string temporary;  // removed again when the item is not renamed away
  std::string itemPath;
};
std::optional<Staged> stageBeside(host::Files &files, const std::string &target,
                                  std::string_view tag, Staging staging, std::string *error);

// The lines a copy over an installed item writes when its start fails, each
// followed by the reason.
struct CopyLines {
  std::string tag;          // "in handleMountWatch(), "
  std::string removeError;  // "remove MountWatch app error: "
  std::string copyError;    // "copy MountWatch app error: "
};
// What such a copy starts from: the bundle's resource, the home folder, and
// where the copy is made before it is renamed into place.
struct CopyStart {
  std::optional<std::string> source;
  std::string home;
  Staged staged;
};

// Removes, in `folder`, only what a deployment of `name` cut off half-way
// can have left there: the temporaries the host made beside `name` with
// kNewTag and kOldTag, and what the host's writer left of a list rewritten
// inside a new copy, of the mark (pendingMarkPath) or of the record of the
// folders made (folderRecordPath) (host::Files::isWriteLeftover). Nothing
// else is touched, and nothing that is or holds `home`. The paths removed.
std::vector<std::string> clearLeftovers(host::Files &files, const std::string &folder,
                                        const std::string &name, const std::string &home);

// The deployment's four settings as read.
struct Settings {
  std::optional<std::string> appPath, appName, infoPath, infoName;
};

// Where the deployment installs, for one home folder.
struct Targets {
  std::string home;
  std::string listFolder, listName, listFile;
  std::string appFolder, appName, appFile;
};

// One deployment under way: where it installs and what its steps hand on.
struct Deployment {
  Targets targets;
  // The folders made for the list before the lock was taken, recorded
  // under it.
  std::vector<std::string> madeListFolders;
  std::unique_ptr<host::FileLock> lock;  // held until the deployment ends
  std::string pendingMark;               // pendingMarkPath of the list
  bool agentPending = false;             // a start cut off left the installed agent due
  bool listUpdated = false;              // a newer list replaced the installed one
  bool replaceAgent = false;             // the installed agent is to be replaced
};

// The targets in `home`, or nullopt, with the reason handed to `refuse`,
// when a setting is missing or not a single file name, or the targets
// conflict (installTargetsConflict).
std::optional<Targets> targetsFor(host::Files &files, const Settings &settings,
                                  const std::string &home,
                                  const std::function<void(const std::string &)> &refuse);

// The record of the folders the deployment made in the home folder, beside
// the list: ".<list name>.cvn-folders", one path relative to the home a
// line. `Start --remove-agent` removes those that are empty by then.
std::string folderRecordPath(const std::string &listPath);
// The folders the record names, relative to the home, each one that no path
// built from it can lead out of the home ("." and ".." are refused); empty
// when the record is missing, unreadable, or may have been written by
// someone else (host::Files::isPrivateFile).
std::vector<std::string> readFolderRecord(host::Files &files, const std::string &recordPath);
// The folders of `path` (itself included) that are absent now, outermost
// first: what creating it with its intermediate folders makes.
std::vector<std::string> missingFolders(host::Files &files, const std::string &path);

// Ends every running agent of the user (see kKillLoopTimeLimit); its own
// lines begin with `tag`. How many were sent SIGKILL, and whether none is
// left running.
struct EndedAgents {
  int ended = 0;
  bool allGone = true;
};
EndedAgents endRunningAgents(host::Host &host, const std::string &tag);

// Whether removing `outer` would take `inner` with it: `outer` is `inner`
// itself or a folder above it, compared component by component with links
// followed (except a link in `outer`'s last place, which a removal takes
// away itself), as host::Files::comparablePath resolves them.
bool holdsPath(host::Files &files, const std::string &outer, const std::string &inner);

// Removes an installed item (a file or a whole bundle folder) before it is
// replaced; refuses, with the reason in `error`, when that would take the
// home folder with it.
bool removeInstalledItem(host::Files &files, const std::string &path, const std::string &home,
                         std::string *error);

// Why the two install targets cannot be deployed safely, or nullopt when
// they can: neither may be the home folder or a folder above it, and
// neither may be or hold the other, since installing one removes what lies
// at its path.
std::optional<std::string> installTargetsConflict(host::Files &files, const std::string &home,
                                                  const std::string &listPath,
                                                  const std::string &agentPath);

}  // namespace cvn::agent_deploy
