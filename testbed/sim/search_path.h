// Where kestrel-sim looks for COMMAND, and the PATH it gives COMMAND: the
// installed tree first, so that the board's programs run by their bare
// names, as on the board.
#pragma once

#include <string>

namespace kestrel_sim {

// The installed tree kestrel-sim runs from: the directory above the bin/
// it is in ("" when it cannot be told).
std::string installedTree();

// The PATH on the board: `tree`'s bin (the development kestrel-hal, which
// takes --prop and --log-level), system/bin (i2c-nvstash, tiltwatch) and
// system/xbin (the board's own kestrel-hal), then `userPath`; a user PATH
// that is unset or empty is the C library's default, /bin:/usr/bin. With
// no tree, `userPath` alone.
std::string boardSearchPath(const std::string& tree, const char* userPath);

}  // namespace kestrel_sim
