#include "testbed/sim/container.h"

#include "testbed/sim/proc_table.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrel_sim {

namespace {

constexpr int kCapSetgid = 6;
constexpr int kCapSetuid = 7;

// The ordinary nodes of /dev, bound from this machine's: they reach no
// device (tty is the caller's own terminal).
constexpr const char* kOrdinaryNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
// The top-level directories the board replaces.
constexpr const char* kReplaced[] = {"dev", "proc", "sys"};

// Raw calls for the kernel's /proc (umockdev serves paths under "/proc/"
// from the bench).
int writeProcFile(const std::string& path, const std::string& text) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd < 0) return errno;
  const long n = syscall(SYS_write, fd, text.data(), text.size());
  const int error = n == static_cast<long>(text.size()) ? 0 : n < 0 ? errno : EIO;
  syscall(SYS_close, fd);
  return error;
}

std::string readProcFile(const char* path) {
  std::string text;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return text;
  char buffer[4096];
  for (long n; (n = syscall(SYS_read, fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  syscall(SYS_close, fd);
  return text;
}

// Whether this process holds capability `cap` (the kernel's CapEff).
bool holds(int cap) {
  std::istringstream status(readProcFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      return (std::strtoull(line.c_str() + 7, nullptr, 16) >> cap) & 1;
    }
  }
  return false;
}

// Each range of ids this process's namespace maps ("inside outside count"
// lines), as a map of those ids to themselves.
std::string identityOf(const char* mapFile) {
  std::istringstream lines(readProcFile(mapFile));
  std::string out;
  unsigned long inside = 0, outside = 0, count = 0;
  while (lines >> inside >> outside >> count) {
    out += std::to_string(inside) + " " + std::to_string(inside) + " " + std::to_string(count) + "\n";
  }
  return out;
}

bool under(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

IdMaps identityMaps() {
  IdMaps maps;
  if (holds(kCapSetuid) && holds(kCapSetgid)) {
    maps.uid = identityOf("/proc/self/uid_map");
    maps.gid = identityOf("/proc/self/gid_map");
  }
  if (maps.uid.empty() || maps.gid.empty()) {
    maps.uid = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    maps.gid = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    maps.denySetgroups = true;
  }
  return maps;
}

bool privateTerminals(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // From here on the calling thread is in a mount namespace of its own: a
  // failure leaves this machine's terminals in it, as without privileges.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
      mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=0620,gid=5") != 0) {
    *why = std::string("mount devpts on /dev/pts: ") + strerror(errno);
    return false;
  }
  if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("bind /dev/pts/ptmx on /dev/ptmx: ") + strerror(errno);
    umount2("/dev/pts", MNT_DETACH);
    return false;
  }
  return true;
}

// --- the view ---------------------------------------------------------------

const char* BoardView::keep(std::string text) {
  strings_.push_back(std::move(text));
  return strings_.back().c_str();
}

void BoardView::add(MountStep step, std::string description) {
  steps_.push_back(step);
  descriptions_.push_back(std::move(description));
}

void BoardView::mount(const std::string& source, const std::string& target, const char* fstype,
                      unsigned long flags, const char* data) {
  std::string words;
  if (fstype != nullptr) {
    words = std::string("mount ") + fstype + " on " + target;
  } else if (flags & MS_REMOUNT) {
    words = "make " + target + " read-only";
  } else if (flags & MS_SLAVE) {
    words = "keep the mounts below " + target + " from showing on this machine";
  } else {
    words = "bind " + source + " on " + target;
  }
  add({MountStep::kMount, source.empty() ? nullptr : keep(source), keep(target), fstype, flags,
       data, false},
      words);
}

void BoardView::bind(const std::string& source, const std::string& target, bool recursive) {
  mount(source, target, nullptr, MS_BIND | (recursive ? MS_REC : 0));
}

void BoardView::bindReadOnly(const std::string& source, const std::string& target) {
  // A bind whose own flags then say read-only.
  bind(source, target, true);
  mount("", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

void BoardView::makeDir(const std::string& target, unsigned mode) {
  add({MountStep::kMakeDir, nullptr, keep(target), nullptr, mode, nullptr, false},
      "make the directory " + target);
}

void BoardView::makeFile(const std::string& target) {
  add({MountStep::kMakeFile, nullptr, keep(target), nullptr, 0, nullptr, false},
      "make the file " + target);
}

void BoardView::symlink(const std::string& linkTarget, const std::string& path) {
  add({MountStep::kSymlink, keep(linkTarget), keep(path), nullptr, 0, nullptr, false},
      "link " + path + " to " + linkTarget);
}

// The board's own entries under `from` (a directory of the bench) as they
// are: directories made, links copied, files bound. umockdev's own records
// (names starting with a dot) stay out.
void BoardView::copyTree(const std::string& from, const std::string& to) {
  for (const std::string& name : realEntries(from)) {
    if (name[0] == '.') continue;
    const std::string source = from + "/" + name, target = to + "/" + name;
    struct stat st;
    if (!realLstat(source, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      makeDir(target);
      copyTree(source, target);
    } else if (S_ISLNK(st.st_mode)) {
      symlink(realReadlink(source), target);
    } else if (S_ISREG(st.st_mode)) {
      makeFile(target);
      bind(source, target, false);
    }
  }
}

std::optional<BoardView> BoardView::plan(const std::string& bench, std::string* why) {
  for (const char* replaced : kReplaced) {
    if (under(bench, std::string("/") + replaced)) {
      *why = "the board's directory " + bench + " lies under /" + replaced;
      return std::nullopt;
    }
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    *why = std::string("getcwd: ") + strerror(errno);
    return std::nullopt;
  }
  // The new root is made at a place of the bench, and stays empty there.
  const std::string root = bench + "/root";
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "mkdir " + root + ": " + strerror(errno);
    return std::nullopt;
  }
  BoardView v;
  // Nothing mounted here may show on this machine.
  v.mount("", "/", nullptr, MS_REC | MS_SLAVE);
  v.mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

  // This machine's files, as they are.
  for (const std::string& name : realEntries("/")) {
    if (std::find(std::begin(kReplaced), std::end(kReplaced), name) != std::end(kReplaced)) continue;
    const std::string source = "/" + name, target = root + "/" + name;
    struct stat st;
    if (!realLstat(source, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      v.makeDir(target);
      v.bind(source, target, true);
    } else if (S_ISLNK(st.st_mode)) {
      v.symlink(realReadlink(source), target);
    } else {
      v.makeFile(target);
      v.bind(source, target, false);
    }
  }

  // /dev: the ordinary nodes, a devpts (the board's terminals: see
  // privateTerminals), a fresh shm, the fd links, and the board's nodes.
  const std::string dev = root + "/dev";
  v.makeDir(dev);
  v.mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
  for (const char* node : kOrdinaryNodes) {
    v.makeFile(dev + "/" + node);
    v.bind(std::string("/dev/") + node, dev + "/" + node, false);
  }
  v.makeDir(dev + "/pts");
  v.bind("/dev/pts", dev + "/pts", false);
  v.makeFile(dev + "/ptmx");
  v.bind("/dev/ptmx", dev + "/ptmx", false);
  v.makeDir(dev + "/shm", 01777);
  v.mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  v.symlink("/proc/self/fd", dev + "/fd");
  v.symlink("/proc/self/fd/0", dev + "/stdin");
  v.symlink("/proc/self/fd/1", dev + "/stdout");
  v.symlink("/proc/self/fd/2", dev + "/stderr");
  v.copyTree(bench + "/dev", dev);

  // /sys: the bench's, which holds the board's attributes alone.
  v.makeDir(root + "/sys");
  v.bind(bench + "/sys", root + "/sys", true);

  // /proc: the namespace's own. The board's files (the kernel command line,
  // the I2C bus list) over it where this kernel has the same entry, read-only
  // as the kernel's are; the kernel's own settings and device lists
  // read-only, since in the identity map a root command would write them
  // as this machine's root.
  const std::string proc = root + "/proc";
  v.makeDir(proc);
  v.mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  std::vector<std::string> boardEntries;
  for (const std::string& name : realEntries(bench + "/proc")) {
    struct stat board, kernel;
    if (!realLstat(bench + "/proc/" + name, &board) || !realLstat("/proc/" + name, &kernel) ||
        S_ISDIR(board.st_mode) != S_ISDIR(kernel.st_mode)) {
      continue;  // served by the preload alone
    }
    v.bindReadOnly(bench + "/proc/" + name, proc + "/" + name);
    boardEntries.push_back(name);
  }
  for (const std::string& name : realEntries("/proc")) {
    if (isdigit(static_cast<unsigned char>(name[0])) ||
        std::find(boardEntries.begin(), boardEntries.end(), name) != boardEntries.end()) {
      continue;
    }
    struct stat st;
    if (!realLstat("/proc/" + name, &st) || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0222) != 0) v.bindReadOnly(proc + "/" + name, proc + "/" + name);
  }

  v.add({MountStep::kPivotRoot, nullptr, v.keep(root), nullptr, 0, nullptr, false},
        "make " + root + " the root");
  // The copy of the new root that a bind of the bench's parent holds.
  v.add({MountStep::kDetach, nullptr, v.keep(root), nullptr, 0, nullptr, true},
        "detach " + root);
  v.mount("", "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV);
  v.add({MountStep::kChangeDir, nullptr, v.keep(cwd), nullptr, 0, nullptr, false},
        std::string("enter ") + cwd);
  return v;
}

// --- the init, seen from here ------------------------------------------------

std::unique_ptr<Container> Container::start(const BoardView& view, const Launch& launch,
                                            bool ownGroup, std::string* why) {
  std::unique_ptr<Container> c(new Container);
  c->maps_ = identityMaps();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    *why = std::string("socketpair: ") + strerror(errno);
    return nullptr;
  }
  c->channel_ = ends[0];
  const int on = 1;
  setsockopt(c->channel_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const InitSetup setup{libcSyscall(),
                        view.steps().data(),
                        view.steps().size(),
                        c->maps_.uid.c_str(),
                        c->maps_.uid.size(),
                        c->maps_.gid.c_str(),
                        c->maps_.gid.size(),
                        ownGroup,
                        &launch,
                        ends[1]};
  const pid_t pid = startInit(setup, &c->pidfd_);
  const int cloneError = errno;
  close(ends[1]);
  if (pid < 0) {
    *why = std::string("clone: ") + strerror(cloneError);
    return nullptr;
  }
  c->init_ = pid;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  int error = 0;
  std::string file;
  for (const auto& [name, text] :
       {std::pair<const char*, std::string>{"setgroups", c->maps_.denySetgroups ? "deny" : ""},
        {"uid_map", c->maps_.uid},
        {"gid_map", c->maps_.gid}}) {
    if (text.empty()) continue;
    file = proc + name;
    if ((error = writeProcFile(file, text)) != 0) break;
  }
  if (error != 0) {
    *why = "writing " + file + ": " + strerror(error);
    return nullptr;  // the destructor ends the init
  }
  return c;
}

Container::~Container() {
  if (init_ > 0) {
    kill();
    finish();
  }
  if (channel_ >= 0) close(channel_);
  if (pidfd_ >= 0) close(pidfd_);
}

bool Container::go() { return send(channel_, &kRequestGo, 1, MSG_NOSIGNAL) == 1; }

bool Container::terminate() { return send(channel_, &kRequestTerminate, 1, MSG_NOSIGNAL) == 1; }

bool Container::receive(LaunchReport* report, pid_t* sender, bool* ended) {
  iovec io{report, sizeof *report};
  union {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(ucred))];
  } control;
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  const ssize_t n = recvmsg(channel_, &message, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) *ended = true;
    return false;
  }
  if (n == 0) {
    *ended = true;
    return false;
  }
  if (n != static_cast<ssize_t>(sizeof *report)) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred who;
      memcpy(&who, CMSG_DATA(c), sizeof who);
      *sender = who.pid;
    }
  }
  return true;
}

void Container::kill() {
  if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

void Container::finish() {
  if (channel_ >= 0) {
    close(channel_);
    channel_ = -1;
  }
  while (init_ > 0 && waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
  }
  init_ = -1;
}

}  // namespace kestrel_sim
