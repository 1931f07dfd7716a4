#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace vortan::testing {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child between fork and exec, where only async-signal-safe calls may be made: the pipes
// onto standard input and output, then the program. The child is killed when this process ends,
// however it ends: a test that a sanitizer or a signal stops must not leave a relay or a chain
// running, which would hold the test runner's output pipe open for ever. The death signal follows
// the thread that forked, so a child started from a thread that ends early dies with that thread.
[[noreturn]] void fail_in_child(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t put = ::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_in_child(char* const* argv, int input, int output, int report, pid_t parent) {
  if (input >= 0 && ::dup2(input, STDIN_FILENO) < 0) fail_in_child(report);
  if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) fail_in_child(report);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report);
  // The parent may have ended before the death signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  ::execvp(argv[0], argv);
  fail_in_child(report);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, Pipes pipes) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int report[2] = {-1, -1};  // the child's errno when it cannot run the program; closed by a successful exec
  const auto close_all = [&] {
    for (int* fd : {&input[0], &input[1], &output[0], &output[1], &report[0], &report[1]}) close_fd(*fd);
  };
  if ((pipes.input && ::pipe2(input, O_CLOEXEC) != 0) || (pipes.output && ::pipe2(output, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    close_all();
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid_ == 0) run_in_child(pointers.data(), input[0], output[1], report[1], parent);
  close_fd(input[0]);
  close_fd(output[1]);
  close_fd(report[1]);
  input_ = input[1];
  output_ = output[0];
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    close_fd(input_);
    close_fd(output_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    throw std::system_error(error, std::generic_category(), "cannot run " + argv[0]);
  }
}

Child::~Child() {
  close_fd(input_);
  kill();
  close_fd(output_);
}

std::string Child::read_line(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) return std::exchange(pending_, {});
    int wait_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the child printed no line in time");
      wait_ms = static_cast<int>(left.count());
    }
    pollfd waiting{output_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_fd(output_);
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string Child::read_all() {
  std::string all = std::exchange(pending_, {});
  char buffer[4096];
  while (output_ >= 0) {
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  close_fd(output_);
  return all;
}

void Child::write_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t put = ::write(input_, line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw std::system_error(errno, std::generic_category(), "write to the child");
    written += static_cast<std::size_t>(put);
  }
}

void Child::close_input() { close_fd(input_); }

void Child::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused child must run to see the SIGTERM
  const auto until = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ProgramResult run_program(const std::vector<std::string>& argv) {
  Child child(argv);
  ProgramResult result;
  result.output = child.read_all();
  result.exit_code = child.wait();
  return result;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  }
  throw std::runtime_error("no resident size for process " + std::to_string(pid));
}

}  // namespace vortan::testing
