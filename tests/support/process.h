// Child processes for tests: a program started without a shell whose output is read through a
// pipe while it runs, with every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testutil {

class Child {
 public:
  // Starts `argv` (argv[0] looked up in PATH) with standard input from /dev/null and standard
  // output on a pipe; standard error goes to `stderr_path` when given, else into the same pipe.
  // `env` entries ("NAME=value") replace or add to the test's environment. Null when spawning
  // failed. `pipe_size`, when given, makes the output pipe that small (4096 at least), so that a
  // test that does not read fills it quickly.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env = {},
                                      const std::string& stderr_path = "", int pipe_size = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    if (pipe_size > 0 && ::fcntl(fds[0], F_SETPIPE_SZ, pipe_size) < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (stderr_path.empty()) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& x : env) {
        replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      }
      if (!replaced) env_store.push_back(entry);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, fds[0]));
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until `done(output so far)` holds (true), the output ends or `limit` passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(output_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return done(output_);
    }
    return true;
  }

  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Stops reading: the child's next writes to its output find no reader.
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Reads the rest of the output and reaps the child: its exit status, or -1 when it was killed
  // by a signal or had to be killed because `limit` passed.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ReadUntil([](const std::string&) { return false; }, limit);
    int st = 0;
    // The output may end a moment before the process does.
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = 0;
        return -1;
      }
      ::usleep(10000);
    }
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}

  // One read of at most `wait_ms`; false at the end of the output or when nothing came.
  bool ReadSome(int wait_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_;
  int out_;
  std::string output_;
};

struct ProcessResult {
  int status = -1;     // exit status; -1 when not started, killed, or past the limit
  std::string output;  // standard output and standard error together
};

// Runs `argv` to its end, at most `limit` long.
inline ProcessResult Run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::vector<std::string>& env = {}) {
  auto child = Child::Start(argv, env);
  if (!child) return ProcessResult{-1, "cannot start " + argv.front()};
  const int status = child->Wait(limit);
  return ProcessResult{status, child->output()};
}

}  // namespace tarnwick::testutil
