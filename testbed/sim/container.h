// The board's namespaces: COMMAND runs in a PID namespace whose PID 1 is
// an init of ours (init.h), in a mount namespace where /dev, /sys and /proc
// are the board's, and in a user namespace where its rights count only for
// what is its own.
//
// - PID namespace: COMMAND and everything it starts see and signal only each
//   other; when the init ends, the kernel ends every process still there,
//   however fast they fork. Nothing the board starts outlives it.
// - Mount namespace: a new root, holding this machine's top-level
//   directories as they are (programs, libraries, the user's folders, /tmp:
//   whatever a command writes there stays), but /dev a fresh tmpfs with the
//   ordinary nodes and the board's, /sys the bench's sys/, /proc the
//   namespace's own with the board's files (the kernel command line) bound
//   over it and the kernel's own settings read-only. This machine's /dev,
//   /sys and /proc are not in the namespace at all, so a program without
//   the board's preload (a static one, or one run with the environment
//   cleared) finds the board, never a device of this machine.
// - User namespaces: the init is root of a user namespace of its own, and
//   COMMAND runs in a second one below it. Each maps the ids kestrel-sim
//   has to themselves, so files keep their owners; but a capability counts
//   only in the namespace that holds it, and the board's mounts and its
//   PID namespace belong to the init's: even root in COMMAND can neither
//   mount, nor make a device node, nor reach this machine's kernel settings.
//
// The network is this machine's: kestrel-hal's gpsd service stays
// reachable from the host's clients.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/sim/init.h"
#include "testbed/sim/launch.h"

namespace kestrel_sim {

// The user namespaces' id maps (the text of uid_map and gid_map): every id
// kestrel-sim's own namespace has, each to itself, when it holds
// CAP_SETUID and CAP_SETGID (root); else its own uid and gid alone, with
// setgroups(2) denied, as the kernel requires of an unprivileged map.
struct IdMaps {
  std::string uid, gid;
  bool denySetgroups = false;
};
IdMaps identityMaps();

// Gives the calling thread (and the threads it starts) a mount namespace of
// its own, in which /dev/pts and /dev/ptmx are a new instance of devpts:
// umockdev's pseudo-terminals for the board's devices, made after this, are
// then the board's own, and the board's /dev holds that instance instead
// of this machine's terminals. False, with `*why` and nothing changed when
// not permitted (a user without privileges): the board then binds this
// machine's devpts, whose terminals such a user may reach anyway.
bool privateTerminals(std::string* why);

// The steps that build COMMAND's view of the machine, run by the init.
class BoardView {
 public:
  // For the bench at `bench`, COMMAND to start in the current directory.
  // Empty (with `*why`) when the bench would not be visible in the view.
  static std::optional<BoardView> plan(const std::string& bench, std::string* why);

  const std::vector<MountStep>& steps() const { return steps_; }
  // What step `index` does, in words ("mount proc on /proc").
  const std::string& describe(size_t index) const { return descriptions_.at(index); }

 private:
  BoardView() = default;
  const char* keep(std::string text);
  void add(MountStep step, std::string description);
  void mount(const std::string& source, const std::string& target, const char* fstype,
             unsigned long flags, const char* data = nullptr);
  void bind(const std::string& source, const std::string& target, bool recursive);
  void bindReadOnly(const std::string& source, const std::string& target);
  void makeDir(const std::string& target, unsigned mode = 0755);
  void makeFile(const std::string& target);
  void symlink(const std::string& linkTarget, const std::string& path);
  void copyTree(const std::string& from, const std::string& to);

  std::deque<std::string> strings_;  // the steps' strings; a deque keeps their addresses
  std::vector<MountStep> steps_;
  std::vector<std::string> descriptions_;
};

// A running init and its namespaces, seen from kestrel-sim.
class Container {
 public:
  // Starts the init for `view` and `launch` (which must outlive it): new
  // namespaces, their id maps written. Null, with `*why`, when they cannot
  // be had.
  static std::unique_ptr<Container> start(const BoardView& view, const Launch& launch,
                                          bool ownGroup, std::string* why);
  // Ends the namespace (SIGKILL to the init) if it is still there, and
  // reaps the init.
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The init's pid, and the process group it leads when it has its own.
  pid_t init() const { return init_; }
  // Readable when the init reports; hung up when it has ended.
  int channel() const { return channel_; }

  // Lets the init build the view and start COMMAND.
  bool go();
  // SIGTERM to every process of the namespace.
  bool terminate();
  // Reads the next report without waiting. False when there is none yet;
  // `*ended` is set when the init has gone. `*sender` gets the pid a
  // credentials record names (kReportStarted), in kestrel-sim's terms.
  bool receive(LaunchReport* report, pid_t* sender, bool* ended);
  // SIGKILL to the init: the kernel ends every process of the namespace.
  void kill();
  // Closes the channel (the init ends by itself) and waits for the init.
  void finish();

 private:
  Container() = default;
  pid_t init_ = -1;
  int pidfd_ = -1;
  int channel_ = -1;
  IdMaps maps_;
};

}  // namespace kestrel_sim
