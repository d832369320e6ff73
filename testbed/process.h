// Programs run on the simulated board as child processes, with their
// standard streams as pipes to the test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

using Millis = std::chrono::milliseconds;

// The end of a program run on the board.
struct RunResult {
  int status = -1;       // exit status when the program exited, else -1
  int termSignal = 0;    // the signal that ended it, else 0
  bool timedOut = false; // it was killed for running past its time limit
  std::string out;       // everything it wrote to standard output
  std::string err;       // everything it wrote to standard error
  bool exited() const { return termSignal == 0 && !timedOut && status >= 0; }
};

// A child process on the board, started with Board::start. Its standard
// input, output and error are pipes to this object. The destructor kills
// (SIGKILL) and reaps a process still running.
class Process {
 public:
  // Starts argv (argv[0] a path) with exactly the environment `env`
  // ("NAME=value" entries), off the board unless `env` names the preloads
  // and a bench. Returns nullptr (errno set) when it cannot be started.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env);
  // This process's environment without the board: LD_PRELOAD and umockdev's
  // variables left out. For running a program the way a user would.
  static std::vector<std::string> environmentOffBoard();

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Writes to the program's standard input. False when it is closed or the
  // program stopped reading.
  bool writeStdin(std::string_view bytes);
  void closeStdin();
  // Waits until the program's standard output contains `text` (counting
  // everything it wrote so far). True when it does; false on timeout or when
  // the program ended without writing it.
  bool waitForOutput(std::string_view text, Millis timeout = Millis(5000));
  // Output collected so far.
  std::string out();
  std::string err();
  // Sends `signal` to the program.
  void kill(int signal);
  // Closes standard input, waits for the end (killing the program with
  // SIGKILL after `timeout`) and returns everything it wrote, including
  // what its own children wrote until half a second after it ended.
  RunResult wait(Millis timeout = Millis(10000));

 private:
  friend class Board;
  Process() = default;
  bool pump(Millis timeout);  // reads available output; false once both pipes are at EOF
  int pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string pendingIn_;  // standard input not yet taken by the program
  bool closeInAfterPending_ = false;
  std::string out_, err_;
  bool reaped_ = false;
  int waitStatus_ = 0;
};

}  // namespace testbed
