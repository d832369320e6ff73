// The release kestrel-hal names (--version): the project's version, which
// the CMake build checks against this line, so that the in-tree build,
// which has no project version, names the same.
#pragma once

#define KESTREL_VERSION "0.1.0"
