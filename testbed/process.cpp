// Programs run on the board: child processes that inherit the preloads and
// the bench of this process through its environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "testbed/process.h"

// Starts a program with its three standard streams on pipes and moves the data without threads:
// pump() does one round of poll, read and write, and the public calls drive it. Input waits in
// pendingIn_ until the pipe takes it, and output gathers in out_ and err_. Nothing moves between
// calls, so a program that writes a lot stalls until the next one. A descriptor of -1 means
// closed, and reaped_ records that the pid has been collected and must not be signalled again.
extern char** environ;

namespace testbed {

namespace {

constexpr size_t kReadChunkBytes = 4096;
constexpr Millis kReapPoll{5};
constexpr Millis kGrandchildGrace{500};

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Matches at position 0 only: "UMOCKDEV_DIR=/x" is dropped, while "MY_LD_PRELOAD=x" stays.
std::vector<std::string> Process::environmentOffBoard() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("UMOCKDEV_", 0) == 0) continue;
    env.push_back(entry);
  }
  return env;
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env) {
  if (argv.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 actions below
  // give the child copies on 0, 1 and 2 without that flag.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of the bench reaches the program: a terminal's board end
  // held open by a child would hide a hang-up from it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The child's ends are closed here whether or not the spawn worked. An open out[1] or err[1] in
  // this process would keep pump() from ever seeing end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number, so it is put into errno after the closes, which could
    // change errno themselves.
    errno = rc;
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->in_ = in[1];
  p->outFd_ = out[0];
  p->errFd_ = err[0];
  // With a full pipe a write takes what fits or fails with EAGAIN, so pump() can go on draining
  // output instead of blocking.
  fcntl(p->in_, F_SETFL, O_NONBLOCK);
  // A program that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return p;
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &waitStatus_, 0);
  }
  closeFd(in_);
  closeFd(outFd_);
  closeFd(errFd_);
}

bool Process::writeStdin(std::string_view bytes) {
  if (in_ < 0) return false;
  pendingIn_.append(bytes.data(), bytes.size());
  pump(Millis(0));
  // True means the bytes were accepted, not that the program has them: some may still sit in
  // pendingIn_.
  return in_ >= 0;
}

void Process::closeStdin() {
  closeInAfterPending_ = true;
  pump(Millis(0));
}

// Reads at most one chunk per stream in each call, so 10000 waiting bytes take at least three
// calls. A timeout or a failed poll also returns true, as the streams are still open.
bool Process::pump(Millis timeout) {
  if (in_ >= 0 && pendingIn_.empty() && closeInAfterPending_) closeFd(in_);
  pollfd fds[3];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (in_ >= 0 && !pendingIn_.empty()) fds[n++] = {in_, POLLOUT, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // A hang-up sets revents too; the read then returns 0 and the stream is closed.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_) {
      const ssize_t w = ::write(in_, pendingIn_.data(), pendingIn_.size());
      if (w > 0) {
        pendingIn_.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        pendingIn_.clear();  // the program closed its end
        closeFd(in_);
      }
      if (in_ >= 0 && pendingIn_.empty() && closeInAfterPending_) closeFd(in_);
      continue;
    }
    char buf[kReadChunkBytes];
    const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    if (r > 0) {
      sink.append(buf, static_cast<size_t>(r));
    } else if (fds[i].fd == outFd_) {
      closeFd(outFd_);
    } else {
      closeFd(errFd_);
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool Process::waitForOutput(std::string_view text, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired.
    if (left.count() <= 0) return false;
    if (!pump(std::min(left, Millis(50))) && out_.find(text) == std::string::npos) return false;
  }
  return true;
}

std::string Process::out() {
  pump(Millis(0));
  return out_;
}

std::string Process::err() {
  pump(Millis(0));
  return err_;
}

void Process::kill(int signal) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

RunResult Process::wait(Millis timeout) {
  RunResult r;
  closeInAfterPending_ = true;
  const auto deadline = Clock::now() + timeout;
  // Output first: a program blocked on a full pipe never ends otherwise.
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (!pump(std::min(left, Millis(50)))) break;
    if (!reaped_ && waitpid(pid_, &waitStatus_, WNOHANG) == pid_) reaped_ = true;
    // A grandchild may hold the pipes open after the program ended: what
    // it writes soon after still counts, the rest is not waited for.
    if (reaped_) {
      // With a 10 s limit, a program ending at 2 s gets until 2.5 s, one ending at 9.8 s only
      // until 10 s.
      const auto enough = std::min(deadline, Clock::now() + kGrandchildGrace);
      while (Clock::now() < enough && pump(Millis(20))) {
      }
      break;
    }
  }
  // Reached unreaped when the time ran out or the program closed both outputs but still runs;
  // WNOHANG keeps the deadline in force.
  while (!reaped_) {
    if (waitpid(pid_, &waitStatus_, WNOHANG) == pid_) {
      reaped_ = true;
    } else if (Clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &waitStatus_, 0);
      reaped_ = true;
    } else {
      std::this_thread::sleep_for(kReapPoll);
    }
  }
  pump(Millis(0));
  r.out = out_;
  r.err = err_;
  if (r.timedOut) {
    r.termSignal = SIGKILL;
  } else if (WIFEXITED(waitStatus_)) {
    r.status = WEXITSTATUS(waitStatus_);
  } else if (WIFSIGNALED(waitStatus_)) {
    r.termSignal = WTERMSIG(waitStatus_);
  }
  return r;
}

}  // namespace testbed
