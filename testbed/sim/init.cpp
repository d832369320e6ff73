#include "testbed/sim/init.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel_sim {

namespace {

// Every function here runs in the init or in COMMAND's process before its
// exec: raw system calls only (see launch.h).

// The init's channel, moved to this number so that every other descriptor
// kestrel-sim had (the board's ends of its devices above all) can go.
constexpr int kChannelFd = 3;
constexpr long kKernelSigsetBytes = 8;
constexpr int kExitFailed = 125;
const unsigned long long kChildSignal = 1ULL << (SIGCHLD - 1);

KESTREL_RAW_CODE void tell(SyscallFn raw, int32_t kind, int32_t error, int32_t detail) {
  const LaunchReport report{kind, error, detail};
  raw(SYS_sendto, static_cast<long>(kChannelFd), &report, static_cast<long>(sizeof report),
      static_cast<long>(MSG_NOSIGNAL), nullptr, 0L);
}

// kReportStarted, with COMMAND's pid as the kernel's credentials record: the
// kernel gives it to kestrel-sim as kestrel-sim's own PID namespace sees it.
KESTREL_RAW_CODE void sendStarted(SyscallFn raw, pid_t command) {
  LaunchReport report{kReportStarted, 0, 0};
  iovec io;
  io.iov_base = &report;
  io.iov_len = sizeof report;
  union {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(ucred))];
  } control;
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  message.msg_flags = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred* who = reinterpret_cast<ucred*>(CMSG_DATA(c));
  who->pid = command;
  who->uid = static_cast<uid_t>(raw(SYS_getuid));
  who->gid = static_cast<gid_t>(raw(SYS_getgid));
  raw(SYS_sendmsg, static_cast<long>(kChannelFd), &message, static_cast<long>(MSG_NOSIGNAL));
}

// "/proc/PID/NAME" into `out` (64 bytes).
KESTREL_RAW_CODE void procPath(pid_t pid, const char* name, char* out) {
  char digits[16];
  int n = 0;
  for (unsigned long v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  const char prefix[] = "/proc/";
  int at = 0;
  for (int i = 0; prefix[i] != '\0'; ++i) out[at++] = prefix[i];
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '/';
  for (int i = 0; name[i] != '\0' && at < 63; ++i) out[at++] = name[i];
  out[at] = '\0';
}

// Writes `text` whole to the file `path`; 0 or the errno.
KESTREL_RAW_CODE int writeFile(SyscallFn raw, const char* path, const char* text, size_t bytes) {
  const long fd = raw(SYS_openat, static_cast<long>(AT_FDCWD), path,
                      static_cast<long>(O_WRONLY | O_CLOEXEC));
  if (fd < 0) return errno;
  const long n = raw(SYS_write, fd, text, static_cast<long>(bytes));
  const int error = n == static_cast<long>(bytes) ? 0 : n < 0 ? errno : EIO;
  raw(SYS_close, fd);
  return error;
}

// Runs one step; 0 or the errno.
KESTREL_RAW_CODE int runStep(SyscallFn raw, const MountStep& s) {
  long rc = 0;
  switch (s.op) {
    case MountStep::kMount:
      rc = raw(SYS_mount, s.source, s.target, s.fstype, s.flags, s.data);
      break;
    case MountStep::kMakeDir:
      rc = raw(SYS_mkdirat, static_cast<long>(AT_FDCWD), s.target, s.flags);
      if (rc != 0 && errno == EEXIST) rc = 0;
      break;
    case MountStep::kMakeFile:
      rc = raw(SYS_openat, static_cast<long>(AT_FDCWD), s.target,
               static_cast<long>(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC), 0600L);
      if (rc >= 0) rc = raw(SYS_close, rc);
      break;
    case MountStep::kSymlink:
      rc = raw(SYS_symlinkat, s.source, static_cast<long>(AT_FDCWD), s.target);
      break;
    case MountStep::kPivotRoot:
      // pivot_root(2)'s own recipe: the old root is stacked on the new one
      // at ".", then detached with everything mounted below it.
      rc = raw(SYS_chdir, s.target);
      if (rc == 0) rc = raw(SYS_pivot_root, ".", ".");
      if (rc == 0) rc = raw(SYS_umount2, ".", static_cast<long>(MNT_DETACH));
      if (rc == 0) rc = raw(SYS_chdir, "/");
      break;
    case MountStep::kDetach:
      rc = raw(SYS_umount2, s.target, static_cast<long>(MNT_DETACH));
      break;
    case MountStep::kChangeDir:
      rc = raw(SYS_chdir, s.target);
      break;
  }
  return rc < 0 ? errno : 0;
}

// COMMAND's process: a user namespace of its own, mapped by the init, then
// COMMAND itself.
[[noreturn]] KESTREL_RAW_CODE void becomeCommand(const InitSetup& s, int sync) {
  SyscallFn raw = s.raw;
  if (raw(SYS_unshare, static_cast<long>(CLONE_NEWUSER)) != 0) {
    tell(raw, kReportNoUserNamespace, errno, 0);
    raw(SYS_exit_group, static_cast<long>(kExitFailed));
  }
  char byte = 'u';
  raw(SYS_write, static_cast<long>(sync), &byte, 1L);
  if (raw(SYS_read, static_cast<long>(sync), &byte, 1L) != 1) {
    raw(SYS_exit_group, static_cast<long>(kExitFailed));
  }
  raw(SYS_close, static_cast<long>(sync));
  s.launch->exec(raw, kChannelFd, kReportCannotRun);
}

// Starts COMMAND; its pid in the namespace, or -1 (reported).
KESTREL_RAW_CODE pid_t startCommand(const InitSetup& s) {
  SyscallFn raw = s.raw;
  int sync[2];
  if (raw(SYS_socketpair, static_cast<long>(AF_UNIX), static_cast<long>(SOCK_STREAM | SOCK_CLOEXEC),
          0L, sync) != 0) {
    tell(raw, kReportNoUserNamespace, errno, 0);
    return -1;
  }
  const long pid = raw(SYS_clone, static_cast<long>(SIGCHLD), 0L, nullptr, nullptr, 0L);
  if (pid == 0) {
    raw(SYS_close, static_cast<long>(sync[0]));
    becomeCommand(s, sync[1]);
  }
  const int cloneError = errno;
  raw(SYS_close, static_cast<long>(sync[1]));
  if (pid < 0) {
    raw(SYS_close, static_cast<long>(sync[0]));
    tell(raw, kReportNoUserNamespace, cloneError, 0);
    return -1;
  }
  // Its ids: the init may map what its own namespace has (setgroups
  // follows the init's namespace, which the child's inherits).
  char byte = 0;
  int error = 0;
  if (raw(SYS_read, static_cast<long>(sync[0]), &byte, 1L) == 1) {
    char path[64];
    procPath(static_cast<pid_t>(pid), "uid_map", path);
    error = writeFile(raw, path, s.uidMap, s.uidMapBytes);
    if (error == 0) {
      procPath(static_cast<pid_t>(pid), "gid_map", path);
      error = writeFile(raw, path, s.gidMap, s.gidMapBytes);
    }
    if (error == 0) {
      raw(SYS_write, static_cast<long>(sync[0]), &byte, 1L);
    } else {
      tell(raw, kReportNoUserNamespace, error, 0);
    }
  }
  // Closed without the byte, the child exits.
  raw(SYS_close, static_cast<long>(sync[0]));
  sendStarted(raw, static_cast<pid_t>(pid));
  return static_cast<pid_t>(pid);
}

[[noreturn]] KESTREL_RAW_CODE void runInit(const InitSetup& s) {
  SyscallFn raw = s.raw;
  // Should kestrel-sim die without closing the channel, the init (and with
  // it the whole namespace) goes too.
  raw(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L);
  resetSignals(raw);
  raw(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &kChildSignal, nullptr,
      kKernelSigsetBytes);
  if (s.channel != kChannelFd) {
    raw(SYS_dup3, static_cast<long>(s.channel), static_cast<long>(kChannelFd),
        static_cast<long>(O_CLOEXEC));
    if (s.channel < kChannelFd) raw(SYS_close, static_cast<long>(s.channel));
  }
  raw(SYS_close_range, static_cast<long>(kChannelFd + 1), static_cast<long>(~0U), 0L);
  if (s.ownGroup) raw(SYS_setpgid, 0L, 0L);

  char request = 0;
  if (raw(SYS_read, static_cast<long>(kChannelFd), &request, 1L) != 1 || request != kRequestGo) {
    raw(SYS_exit_group, static_cast<long>(kExitFailed));
  }
  for (size_t i = 0; i < s.stepCount; ++i) {
    const int error = runStep(raw, s.steps[i]);
    if (error != 0 && !s.steps[i].optional) {
      tell(raw, kReportStepFailed, error, static_cast<int32_t>(i));
      raw(SYS_exit_group, static_cast<long>(kExitFailed));
    }
  }
  const long children = raw(SYS_signalfd4, -1L, &kChildSignal, kKernelSigsetBytes,
                            static_cast<long>(SFD_CLOEXEC | SFD_NONBLOCK));
  const pid_t command = startCommand(s);
  bool commandEnded = command < 0, emptyTold = false;
  for (;;) {
    // Reap whatever has ended; the first "no child" after COMMAND's end
    // means that the namespace holds the init alone (orphans come to it).
    for (;;) {
      int status = 0;
      const long done = raw(SYS_wait4, -1L, &status, static_cast<long>(WNOHANG | WUNTRACED | __WALL),
                            nullptr);
      if (done > 0) {
        if (done == command) {
          tell(raw, kReportStatus, 0, status);
          if (!WIFSTOPPED(status)) commandEnded = true;
        }
        continue;
      }
      if (done < 0 && errno == ECHILD && commandEnded && !emptyTold) {
        tell(raw, kReportEmpty, 0, 0);
        emptyTold = true;
      }
      break;
    }
    pollfd watched[2];
    watched[0].fd = kChannelFd;
    watched[0].events = POLLIN;
    watched[0].revents = 0;
    watched[1].fd = static_cast<int>(children);
    watched[1].events = POLLIN;
    watched[1].revents = 0;
    raw(SYS_ppoll, watched, children >= 0 ? 2L : 1L, nullptr, nullptr, kKernelSigsetBytes);
    if (watched[1].revents != 0) {
      signalfd_siginfo info;
      while (raw(SYS_read, children, &info, static_cast<long>(sizeof info)) > 0) {
      }
    }
    if (watched[0].revents != 0) {
      const long n = raw(SYS_read, static_cast<long>(kChannelFd), &request, 1L);
      if (n <= 0) raw(SYS_exit_group, 0L);  // the board is done with us
      // Every process of the namespace but the init itself.
      if (request == kRequestTerminate) raw(SYS_kill, -1L, static_cast<long>(SIGTERM));
    }
  }
}

}  // namespace

KESTREL_RAW_CODE pid_t startInit(const InitSetup& setup, int* pidfd) {
  int fd = -1;
  const long pid = setup.raw(
      SYS_clone,
      static_cast<long>(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_PIDFD | SIGCHLD), 0L,
      &fd, nullptr, 0L);
  if (pid == 0) runInit(setup);
  if (pid > 0) *pidfd = fd;
  return static_cast<pid_t>(pid);
}

}  // namespace kestrel_sim
