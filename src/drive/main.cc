// cvn-drive: the maker's tool for launcher drives.
//   cvn-drive check PATH                         is this drive fit to ship?
//   cvn-drive assemble --from FOLDER --to ROOT   lay a drive out, then check it
// Exit status: 0 fit, 1 unfit, 2 usage error.
#include "drive/cli.h"

int main(int argc, char** argv) { return cvn::drive::runCli(argc, argv); }
