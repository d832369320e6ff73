/*
 * Runs one program to its end while a single poll loop feeds its input and collects its output, so
 * that a full pipe in one direction does not stop the other. runTool() prepares arguments,
 * environment, terminal and pipes before the fork, and startChild() puts the chosen descriptors in
 * place and executes the program. The parent closes its copies of the child's ends, loops until
 * both output pipes have ended or time is up, and then reaps the child. When the set-up fails, the
 * result keeps its status of -1.
 */
#include "tests/nvstash/tool_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace nvstash_test {
namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, the second time perhaps after it was given to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps the spare pipe ends out of the program. If it inherited the write end of
  // its own input, it would never see the end of that input.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Everything after fork uses only calls that are safe in the child of a
// threaded process.
[[noreturn]] void startChild(char** argv, char** envp, const ToolOptions& options, int in_fd,
                             int out_fd, int err_fd, int terminal_fd) {
  struct sigaction dfl {};
  // An ignored signal stays ignored across exec, and runTool() ignores SIGPIPE, so the default is
  // put back for the program.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  // Must come before TIOCSCTTY, which only a session leader without a controlling terminal may
  // use.
  setsid();
  if (terminal_fd >= 0 && ioctl(terminal_fd, TIOCSCTTY, 0) != 0) {
    _exit(126);
  }
  auto place = [](int from, int to) {
    // dup2 gives the copy no close-on-exec flag, but does nothing when both numbers are equal, so
    // there the flag has to be cleared by hand.
    if (from == to) {
      fcntl(to, F_SETFD, 0);  // keep it across exec
    } else if (dup2(from, to) < 0) {
      _exit(126);
    }
  };
  if (options.in == Stream::kClosed) close(STDIN_FILENO); else place(in_fd, STDIN_FILENO);
  if (options.out == Stream::kClosed) close(STDOUT_FILENO); else place(out_fd, STDOUT_FILENO);
  place(err_fd, STDERR_FILENO);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   const ToolOptions& options) {
  ToolResult result;
  // Writing to a program that has closed its input then fails with EPIPE instead of killing the
  // test. The setting stays in force after the return.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arg_text{path};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of arg_text, so that vector must be complete before this
  // loop and unchanged until the fork.
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd master, slave;
  if (options.terminal || options.in == Stream::kTerminal || options.out == Stream::kTerminal) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
      result.err = "pseudo-terminal unavailable";
      return result;
    }
    // Through the master, not by its /dev/pts path, which the board's
    // preload would look up in the bench.
    slave.reset(ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
      result.err = "pseudo-terminal slave unavailable";
      return result;
    }
    // What the user types is there before the program looks.
    if (!options.typed.empty() &&
        write(master.get(), options.typed.data(), options.typed.size()) !=
            static_cast<ssize_t>(options.typed.size())) {
      result.err = "could not type on the terminal";
      return result;
    }
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.in == Stream::kPipe && !makePipe(in_read, in_write)) return result;
  if (options.out == Stream::kPipe && !makePipe(out_read, out_write)) return result;
  int out_capacity = 0;
  // Needs kPipe as the output: otherwise out_read is -1, fcntl fails and the program is not
  // started.
  if (options.whenOutputFull) {
    out_capacity = fcntl(out_read.get(), F_SETPIPE_SZ, 1);  // rounded up to one page
    if (out_capacity <= 0) return result;
  }
  if (!makePipe(err_read, err_write)) return result;

  const int in_fd = options.in == Stream::kPipe ? in_read.get()
                    : options.in == Stream::kTerminal ? slave.get()
                                                      : options.stdinFd;
  const int out_fd = options.out == Stream::kPipe ? out_write.get()
                     : options.out == Stream::kTerminal ? slave.get()
                                                        : options.stdoutFd;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    startChild(argv.data(), envp.data(), options, in_fd, out_fd, err_write.get(),
               options.terminal ? slave.get() : -1);
  }
  // While the parent held a write end of the output pipes, reading them would never report end of
  // file and the loop would run into the timeout.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  slave.reset();

  size_t written = 0;
  bool echo_open = true;
  bool input_done = false;
  bool output_held = static_cast<bool>(options.whenOutputFull);
  // A blocking write of more text than the pipe has room for would stall the loop. This way a part
  // is taken, `written` advances and the rest follows in later rounds.
  if (in_write.get() >= 0) fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    const bool feeding = in_write.get() >= 0;
    if (feeding) fds[n++] = {in_write.get(), POLLOUT, 0};
    if (output_held) {
      int queued = 0;
      // Held output is not polled, so a program that writes less than the capacity stays in this
      // state until the timeout. Clearing the flag first makes the callback run once.
      if (ioctl(out_read.get(), FIONREAD, &queued) == 0 && queued >= out_capacity) {
        output_held = false;
        options.whenOutputFull();
      }
    }
    if (out_read.get() >= 0 && !output_held) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_read.get() >= 0) fds[n++] = {err_read.get(), POLLIN, 0};
    // The end of both outputs finishes the loop, even if input is still unsent.
    if (out_read.get() < 0 && err_read.get() < 0) break;
    // The terminal's echo is read and dropped so that it never fills up.
    if (master.get() >= 0 && echo_open) fds[n++] = {master.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The waitpid below still reaps the killed program, so `signal` normally shows SIGKILL
      // beside timedOut.
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // While the output is held, look at the pipe again every millisecond.
    const int wait_ms = output_held ? 1 : static_cast<int>(left.count());
    if (poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_write.get()) {
        if (written < options.stdinText.size()) {
          const ssize_t w = write(in_write.get(), options.stdinText.data() + written,
                                  options.stdinText.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN) in_write.reset();
        }
        // With an empty stdinText this holds at the first wake-up, so the callbacks run then too.
        // After a failed write some text is left over and neither runs.
        if (written == options.stdinText.size()) {
          if (options.afterInput && !input_done) options.afterInput();
          input_done = true;
          in_write.reset();
          if (options.afterInputClosed) options.afterInputClosed(pid);
        }
        continue;
      }
      char buffer[4096];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (fds[i].fd == master.get()) {
        // No slave descriptor open just now (the program has only its
        // controlling terminal). The master stays open until the program is
        // reaped: closing it would hang the terminal up under the program.
        if (r <= 0) echo_open = false;
        continue;
      }
      std::string& sink = fds[i].fd == out_read.get() ? result.out : result.err;
      // End of file, or an error other than EINTR, closes the pipe and so takes it out of the next
      // round's poll list.
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (fds[i].fd == out_read.get() ? out_read : err_read).reset();
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace nvstash_test
