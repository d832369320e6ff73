/*
 * Cuts the last two components off the running executable's link to find its tree, then puts that
 * tree's program directories ahead of the user's PATH.
 */
#include "testbed/sim/search_path.h"

#include <limits.h>
#include <unistd.h>

namespace kestrel_sim {

namespace {

constexpr char kDefaultPath[] = "/bin:/usr/bin";
constexpr const char* kTreeDirs[] = {"bin", "system/bin", "system/xbin"};

}  // namespace

std::string installedTree() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  // /opt/k/bin/kestrel-sim becomes /opt/k/bin, then /opt/k; /bin/kestrel-sim ends up empty, which
  // means the root.
  for (int up = 0; up < 2; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.resize(slash);
  }
  return path.empty() ? "/" : path;
}

std::string boardSearchPath(const std::string& tree, const char* userPath) {
  std::string path;
  if (!tree.empty()) {
    // Emptied for the root, so that entries start with one slash, not two.
    const std::string root = tree == "/" ? "" : tree;
    for (const char* dir : kTreeDirs) path += root + "/" + dir + ":";
  }
  path += userPath != nullptr && userPath[0] != '\0' ? userPath : kDefaultPath;
  return path;
}

}  // namespace kestrel_sim
