#include "testbed/sim/launch.h"

#include <dlfcn.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kestrel_sim {

namespace {

// The kernel's signals, 1 to 64, and its sigset_t: 64 bits. The C library
// keeps two of them (32 and 33 in glibc) for itself: sigaction() refuses
// them and posix_spawn() leaves them as they were, so a command started by
// a parent that ignored them would ignore them too.
constexpr int kKernelSignals = 64;
constexpr long kKernelSigsetBytes = 8;

// The kernel's struct sigaction all zero: SIG_DFL, no flags, empty mask.
// Static, so that no code runs to build it in the child.
const unsigned long kDefaultAction[4] = {0, 0, 0, 0};
const unsigned long long kNoSignals = 0;

}  // namespace

SyscallFn libcSyscall() {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* fn = libc != nullptr ? dlsym(libc, "syscall") : nullptr;
  return fn != nullptr ? reinterpret_cast<SyscallFn>(fn) : &syscall;
}

Launch::Launch(const std::vector<std::string>& command) : name_(command.at(0)), args_(command) {
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  if (name_.find('/') != std::string::npos) {
    paths_.push_back(name_);
  } else {
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
      const size_t colon = dirs.find(':', start);
      const std::string dir =
          dirs.substr(start, colon == std::string::npos ? colon : colon - start);
      paths_.push_back((dir.empty() ? "." : dir) + "/" + name_);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& p : paths_) pathPointers_.push_back(p.c_str());
  argvArray_ = argv_.data();
  pathArray_ = pathPointers_.data();
  pathCount_ = pathPointers_.size();
}

KESTREL_RAW_CODE void resetSignals(SyscallFn raw) {
  for (int s = 1; s <= kKernelSignals; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    raw(SYS_rt_sigaction, static_cast<long>(s), kDefaultAction, nullptr, kKernelSigsetBytes);
  }
  raw(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &kNoSignals, nullptr,
      kKernelSigsetBytes);
}

KESTREL_RAW_CODE void Launch::exec(SyscallFn raw, int reportFd, int32_t reportKind) const {
  resetSignals(raw);
  // Standard input, output and error only: a terminal's board end held
  // open by the command would hide a hang-up from it.
  raw(SYS_close_range, 3L, static_cast<long>(~0U), static_cast<long>(CLOSE_RANGE_CLOEXEC));
  int error = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < pathCount_; ++i) {
    raw(SYS_execve, pathArray_[i], argvArray_, environ);
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  // As execvp: a file found but not runnable outweighs the directories
  // where it was missing.
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  const LaunchReport report{reportKind, error, 0};
  raw(SYS_write, static_cast<long>(reportFd), &report, static_cast<long>(sizeof report));
  raw(SYS_exit_group, 126L);
  __builtin_unreachable();
}

}  // namespace kestrel_sim
