// The init of the board's namespaces: PID 1 of a new PID namespace, in a
// new mount namespace, as root of a new user namespace (see container.h).
//
// It is a clone(2) child of kestrel-sim, and kestrel-sim has threads when it
// starts it, so it runs on raw system calls only (launch.h). It
//   1. leads a process group of its own (when COMMAND is to have one), and
//      waits until kestrel-sim has written its id maps and handed that
//      group the terminal (kRequestGo);
//   2. builds COMMAND's view of the machine, step by step (MountStep), and
//      stops at the first step that fails, naming it;
//   3. starts COMMAND as its only child, in the same process group (so that
//      COMMAND may call setsid(), as under timeout(1)), in a user namespace
//      of its own below the init's, so that no process of the board holds
//      any right over the board's mounts or its PID namespace;
//   4. reaps whatever ends, orphans included, and passes COMMAND's wait
//      statuses (stops too) to kestrel-sim, then tells when nothing is left;
//   5. on kRequestTerminate sends SIGTERM to every process of the namespace;
//   6. ends when kestrel-sim closes its channel (or dies: the init then gets
//      SIGKILL), and the kernel ends every process still in the namespace.
// As PID 1 it gets no signal it has no handler for from inside its
// namespace, and it has none: the terminal's signals and a stop pass it by.
// It never calls setsid(), which would take the terminal from COMMAND.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "testbed/sim/launch.h"

namespace kestrel_sim {

// One step of building COMMAND's view, a system call the init makes.
struct MountStep {
  enum Op : int {
    kMount,      // mount(source, target, fstype, flags, data)
    kMakeDir,    // mkdir(target, flags as the mode)
    kMakeFile,   // an empty file at target, for a file to be bound on
    kSymlink,    // symlink(source, target)
    kPivotRoot,  // target becomes "/"; the old root is detached
    kDetach,     // umount2(target, MNT_DETACH)
    kChangeDir,  // chdir(target)
  };
  Op op;
  const char* source;
  const char* target;
  const char* fstype;
  unsigned long flags;
  const char* data;
  bool optional;  // a failure is passed over
};

// The records on the channel between the init and kestrel-sim (a
// SOCK_SEQPACKET pair): LaunchReports of these kinds.
enum InitReport : int32_t {
  kReportStepFailed = 1,  // error: errno; detail: the index of the step
  kReportStarted,         // COMMAND was started; its pid travels as SCM_CREDENTIALS
  kReportNoUserNamespace, // error: errno of giving COMMAND its user namespace
  kReportCannotRun,       // error: errno of COMMAND's exec (sent by COMMAND's process)
  kReportStatus,          // detail: a wait status of COMMAND (a stop, its exit or its signal)
  kReportEmpty,           // COMMAND has ended and nothing but the init is left
};

// What kestrel-sim asks of the init, one byte each. Closing the channel
// ends the init.
constexpr char kRequestGo = 'g';
constexpr char kRequestTerminate = 't';

struct InitSetup {
  SyscallFn raw;
  const MountStep* steps;
  size_t stepCount;
  // COMMAND's user namespace: the text of its uid_map and gid_map.
  const char* uidMap;
  size_t uidMapBytes;
  const char* gidMap;
  size_t gidMapBytes;
  bool ownGroup;  // lead a process group of its own
  const Launch* launch;
  int channel;    // the init's end
};

// Starts the init in new user, PID and mount namespaces. Returns its pid,
// with a pidfd for it in `*pidfd`, or -1 with errno set (EPERM, EINVAL,
// ENOSPC, ENOSYS: the namespaces cannot be had here).
KESTREL_RAW_CODE pid_t startInit(const InitSetup& setup, int* pidfd);

}  // namespace kestrel_sim
