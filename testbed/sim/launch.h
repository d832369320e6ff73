// The last steps before COMMAND runs, shared by its two starts (in the
// board's namespaces, and without them): every signal at its default
// action and none blocked, descriptors 0 to 2 only, then exec.
//
// These run in a child of kestrel-sim, which has threads (the board's): any
// lock the C library or a sanitizer runtime holds may be held for ever in
// the child, so they use raw system calls only, through the C library's own
// syscall() (the board's shim puts one of its own in front of it), allocate
// nothing and are not instrumented by the sanitizers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel_sim {

using SyscallFn = long (*)(long, ...);

// The C library's own syscall(), past the board's preloads.
SyscallFn libcSyscall();

// What a child reports when COMMAND cannot be run: the errno of the exec
// (ENOENT: not found in any directory of PATH). Fixed size, one write.
struct LaunchReport {
  int32_t kind;    // the channel's own record kind (see init.h); 0 on a plain pipe
  int32_t error;
  int32_t detail;
};

// COMMAND ready to run, every string made before the fork.
class Launch {
 public:
  // `command` with argv[0] looked up as execvp does (every directory of
  // PATH, in order; "/bin:/usr/bin" without PATH).
  explicit Launch(const std::vector<std::string>& command);
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  const std::string& name() const { return name_; }

  // In the child: resets every signal (1 to 64, the C library's own two
  // included) to its default action, unblocks them all, marks descriptors
  // 3 and up close-on-exec and runs COMMAND. When no exec succeeds, writes
  // a LaunchReport of `reportKind` to `reportFd` and exits with 126.
  [[noreturn]] void exec(SyscallFn raw, int reportFd, int32_t reportKind) const;

 private:
  std::string name_;
  std::vector<std::string> args_, paths_;
  std::vector<char*> argv_;
  std::vector<const char*> pathPointers_;
  // The same as plain arrays, which the child reads without calling into
  // the C++ library.
  char* const* argvArray_ = nullptr;
  const char* const* pathArray_ = nullptr;
  size_t pathCount_ = 0;
};

// Raw helpers for such children.
#define KESTREL_RAW_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
KESTREL_RAW_CODE void resetSignals(SyscallFn raw);

}  // namespace kestrel_sim
