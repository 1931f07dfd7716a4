// Child processes for tests: started from an argument vector (no shell), a program without a
// slash found on PATH, with pipes on standard input and output as asked; standard error stays the
// test's, so a failing child explains itself there. A child still running when its handle goes is
// killed and reaped, and a child is killed when the thread that started it ends, or this process,
// however it ends (a sanitizer's report, a signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vortan::testing {

struct Pipes {
  bool input = false;   // a pipe on the child's standard input, held by this process only
  bool output = true;   // a pipe on the child's standard output
};

class Child {
 public:
  // Throws std::system_error when the pipes cannot be made or the program cannot be started.
  Child(const std::vector<std::string>& argv, Pipes pipes = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // One line of standard output without its newline, waiting at most until `deadline` (throws
  // std::runtime_error then); "" once the output has ended. Only one thread reads.
  std::string read_line(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The rest of standard output, to its end.
  std::string read_all();
  // Writes the text and a newline to the child's standard input. Throws std::system_error when the
  // child has closed it.
  void write_line(const std::string& text);
  // Closes this end of the standard input pipe: the child reads end of input.
  void close_input();
  void signal(int number) const;
  // Waits for the child's end: its exit code, or -1 when it did not exit normally.
  int wait();
  // SIGTERM, then SIGKILL when the child has not ended within `grace`; waits for its end.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL and wait.
  void kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;  // output read past the last line
};

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;
};

// Runs a program to its end and collects its standard output.
ProgramResult run_program(const std::vector<std::string>& argv);

// The resident memory of a process (VmRSS in /proc), this one's when `pid` is 0. Throws
// std::runtime_error when /proc does not know it.
std::size_t resident_bytes(pid_t pid = 0);

}  // namespace vortan::testing
