// Running one program without a shell: posix_spawn with pipes, one poll loop for output, input,
// exit, time limit and cancellation.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/log.h"
#include "hooks/internal.h"

namespace tarnwick::hooks {
namespace {

using Steady = std::chrono::steady_clock;

// Bounds the pause between two exit checks where the kernel gives no pidfd to wait on.
constexpr std::chrono::milliseconds kReapPollInterval{10};

// A started child, owned until it has been reaped: an abandoned one is killed and reaped, so
// no path leaves a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Sends SIGKILL to the program itself (not to programs it started).
  void Kill() const {
    if (!reaped_) kill(pid_, SIGKILL);
  }

  // Reaps the child if it has ended. `lost` is set when its status could not be read.
  bool TryReap(int& status, bool& lost) {
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    lost = r != pid_;  // ECHILD: reaped elsewhere (SIGCHLD ignored); the status is gone
    return true;
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Result<std::pair<UniqueFd, UniqueFd>> Pipe(std::string_view what) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno(what));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Errno("setting up a pipe");
  return Error();
}

// The calling thread blocks SIGPIPE, so a write to a closed pipe leaves one pending on it; take
// it away so that it cannot be delivered later.
void DiscardPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

int PollTimeout(Steady::time_point now, std::optional<Steady::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

std::string SignalText(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  std::string text = "terminated by signal " + std::to_string(sig);
  if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

}  // namespace

ProgramOutcome RunProgram(const ProgramSpec& spec, int cancel_fd) {
  ProgramOutcome out;
  auto output_pipe = Pipe("creating the output pipe");
  if (!output_pipe) {
    out.error = output_pipe.error();
    return out;
  }
  auto [out_r, out_w] = std::move(*output_pipe);
  UniqueFd in_r;
  UniqueFd in_w;
  if (spec.stdin_data) {
    auto input_pipe = Pipe("creating the input pipe");
    if (!input_pipe) {
      out.error = input_pipe.error();
      return out;
    }
    std::tie(in_r, in_w) = std::move(*input_pipe);
  } else {
    in_r = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.valid()) {
      out.error = Errno("/dev/null");
      return out;
    }
  }

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), STDERR_FILENO);
  // The worker thread blocks SIGPIPE, and the mask is inherited: the program gets a clean one.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const auto deadline = Steady::now() + spec.time_limit;
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, spec.path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    out.error = Error::FromErrno(rc, spec.path);
    return out;
  }
  Child child(pid);
  out_w.Reset();  // from here on only the program (and what it starts) holds the write end
  in_r.Reset();
  if (Error e = SetNonBlocking(out_r.get())) out.error = e;
  if (in_w.valid()) {
    if (Error e = SetNonBlocking(in_w.get())) out.error = e;
  }
  // Readable when the program ends; without it (old kernels) the exit is polled.
  // (glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.)
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : "";
  if (in_w.valid() && input.empty()) in_w.Reset();
  bool reaped = false;
  bool lost = false;
  int status = 0;
  bool cancel_seen = cancel_fd < 0;
  ProgramOutcome::End killed = ProgramOutcome::End::kNotStarted;  // or kTimedOut, kCancelled
  std::optional<Steady::time_point> output_deadline;
  std::array<char, 16384> buf;

  for (;;) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int i_out = add(out_r.get(), POLLIN);
    const int i_in = add(in_w.get(), POLLOUT);
    const int i_pid = reaped ? -1 : add(pidfd.get(), POLLIN);
    const int i_cancel = cancel_seen ? -1 : add(cancel_fd, POLLIN);

    auto now = Steady::now();
    std::optional<Steady::time_point> wake;
    if (reaped) {
      wake = output_deadline;
    } else if (killed == ProgramOutcome::End::kNotStarted) {
      wake = deadline;
    }
    if (!reaped && !pidfd.valid()) {
      wake = std::min(wake.value_or(now + kReapPollInterval), now + kReapPollInterval);
    }
    if (poll(fds.data(), n, PollTimeout(now, wake)) < 0) {
      if (errno == EINTR) continue;
      out.error = Errno("waiting for the program");
      child.Kill();  // and reaped by `child` on the way out
      break;
    }
    auto ready = [&](int i) { return i >= 0 && fds[static_cast<size_t>(i)].revents != 0; };
    now = Steady::now();

    if (ready(i_cancel)) {
      cancel_seen = true;
      if (!reaped && killed == ProgramOutcome::End::kNotStarted) {
        child.Kill();
        killed = ProgramOutcome::End::kCancelled;
      }
    }
    if (!reaped && killed == ProgramOutcome::End::kNotStarted && now >= deadline) {
      child.Kill();
      killed = ProgramOutcome::End::kTimedOut;
    }
    if (!reaped && (ready(i_pid) || !pidfd.valid())) {
      if (child.TryReap(status, lost)) {
        reaped = true;
        output_deadline = now + spec.output_wait;
        in_w.Reset();  // nobody is left to read it
      }
    }
    if (reaped && cancel_seen && cancel_fd >= 0) output_deadline = now;  // closing: no waiting

    if (ready(i_in) && in_w.valid()) {
      const ssize_t w = write(in_w.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) in_w.Reset();  // end of input
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) DiscardPendingSigpipe();
        in_w.Reset();  // the program does not read its input: that is its business
      }
    }
    // One read per turn, so that a program writing without pause cannot keep this loop from
    // its time limit.
    if (out_r.valid() && (ready(i_out) || reaped)) {
      const ssize_t r = read(out_r.get(), buf.data(), buf.size());
      if (r > 0) {
        out.output.Write(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0) {
        out_r.Reset();  // end of output
      } else if (errno != EAGAIN && errno != EINTR) {
        if (!out.error) out.error = Errno("reading the output");
        out_r.Reset();
      }
    }

    if (reaped && !out_r.valid()) break;
    if (reaped && now >= *output_deadline) {
      out.output_timed_out = true;
      break;  // out_r closes: whoever still holds the pipe gets SIGPIPE or EOF of its own
    }
  }

  if (killed != ProgramOutcome::End::kNotStarted) {
    out.end = killed;
  } else if (!reaped) {
    out.end = ProgramOutcome::End::kAbnormal;  // the wait itself failed; `error` says how
  } else if (!lost && WIFEXITED(status)) {
    out.end = ProgramOutcome::End::kExited;
    out.exit_code = WEXITSTATUS(status);
  } else {
    out.end = ProgramOutcome::End::kAbnormal;
    if (!out.error) {
      out.error =
          lost ? Error("the program's exit status was lost") : Error(SignalText(WTERMSIG(status)));
    }
  }
  if (out.output_timed_out && !out.error) {
    out.error = Error("output still open " + Value(Duration(spec.output_wait)).Text() +
                      " after the program ended");
  }
  return out;
}

}  // namespace tarnwick::hooks
