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
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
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

std::string SignalText(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  std::string text = "terminated by signal " + std::to_string(sig);
  if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// A started program with the parent's ends of its pipes.
struct Started {
  std::unique_ptr<Child> child;
  UniqueFd out_r;  // its standard output and standard error
  UniqueFd in_w;   // its standard input, when there is input to give
  UniqueFd pidfd;  // readable once it has ended; invalid where the kernel has none
};

// Starts the program of `spec`, with its input and output on fresh pipes.
tarnwick::Result<Started> Spawn(const ProgramSpec& spec) {
  auto output_pipe = OpenPipe(0, "creating the output pipe");
  if (!output_pipe) return Fail(output_pipe.error());
  UniqueFd out_r = std::move(output_pipe->read);
  UniqueFd out_w = std::move(output_pipe->write);
  UniqueFd in_r;
  UniqueFd in_w;
  if (spec.stdin_data) {
    auto input_pipe = OpenPipe(0, "creating the input pipe");
    if (!input_pipe) return Fail(input_pipe.error());
    in_r = std::move(input_pipe->read);
    in_w = std::move(input_pipe->write);
  } else {
    in_r = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.valid()) return Fail(Errno("/dev/null"));
  }

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), STDERR_FILENO);
  // SECURITY: a command gets its standard streams and nothing else. Close-on-exec covers only
  // what this program opened with the flag; what libraries left without it, and what this
  // program itself inherited from its parent, would reach every command (and stay open as long
  // as a command runs: a client's connection, a listener, a peer's socket).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return Fail(Error::FromErrno(rc, "preparing to start " + spec.path));
  }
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

  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, spec.path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return Fail(Error::FromErrno(rc, spec.path));
  Started st;
  st.child = std::make_unique<Child>(pid);
  st.out_r = std::move(out_r);
  st.in_w = std::move(in_w);
  // Readable when the program ends; without it (old kernels) the exit is polled.
  // (glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.)
  st.pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return st;
  // out_w and in_r close here: from now on only the program (and what it starts) holds them.
}

// Watches one started program to its end: feeds its input, collects its output, kills it at
// the time limit or on cancel, reaps it, and then waits a bounded time for its output to end.
// Each step below does one of these; Turn only waits and dispatches.
class ProgramRun {
 public:
  ProgramRun(const ProgramSpec& spec, int cancel_fd, Started st, Steady::time_point deadline)
      : spec_(spec),
        cancel_fd_(cancel_fd),
        st_(std::move(st)),
        deadline_(deadline),
        input_(spec.stdin_data ? std::string_view(*spec.stdin_data) : ""),
        cancel_seen_(cancel_fd < 0) {}

  ProgramOutcome Finish() && {
    if (Error e = SetNonBlocking(st_.out_r.get(), "setting up a pipe")) out_.error = e;
    if (st_.in_w.valid()) {
      if (Error e = SetNonBlocking(st_.in_w.get(), "setting up a pipe")) out_.error = e;
    }
    if (st_.in_w.valid() && input_.empty()) st_.in_w.Reset();
    while (Turn()) {
    }
    return Outcome();
  }

 private:
  // One wait and what became ready; false once the run is over.
  bool Turn() {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int i_out = add(st_.out_r.get(), POLLIN);
    const int i_in = add(st_.in_w.get(), POLLOUT);
    const int i_pid = reaped_ ? -1 : add(st_.pidfd.get(), POLLIN);
    const int i_cancel = cancel_seen_ ? -1 : add(cancel_fd_, POLLIN);

    if (poll(fds.data(), n, PollTimeout(Steady::now(), Wake())) < 0) {
      if (errno == EINTR) return true;
      out_.error = Errno("waiting for the program");
      st_.child->Kill();  // and reaped by the Child on the way out
      return false;
    }
    auto ready = [&](int i) { return i >= 0 && fds[static_cast<size_t>(i)].revents != 0; };
    const auto now = Steady::now();
    if (ready(i_cancel)) Cancel();
    if (!reaped_ && killed_ == ProgramOutcome::End::kNotStarted && now >= deadline_) {
      Kill(ProgramOutcome::End::kTimedOut);
    }
    if (!reaped_ && (ready(i_pid) || !st_.pidfd.valid())) Reap(now);
    if (reaped_ && cancel_seen_ && cancel_fd_ >= 0) output_deadline_ = now;  // closing: no wait
    if (ready(i_in) && st_.in_w.valid()) FeedInput();
    // One read per turn, so that a program writing without pause cannot keep this loop from
    // its time limit.
    if (st_.out_r.valid() && (ready(i_out) || reaped_)) ReadOutput();

    if (reaped_ && !st_.out_r.valid()) return false;
    if (reaped_ && now >= *output_deadline_) {
      out_.output_timed_out = true;
      return false;  // out_r closes: whoever still holds the pipe gets SIGPIPE or EOF of its own
    }
    return true;
  }

  // When the next wait must end: the time limit while the program runs (unless it was killed
  // already), the output deadline once it has been reaped; at most kReapPollInterval away
  // where no pidfd tells of the exit.
  std::optional<Steady::time_point> Wake() const {
    const auto now = Steady::now();
    std::optional<Steady::time_point> wake;
    if (reaped_) {
      wake = output_deadline_;
    } else if (killed_ == ProgramOutcome::End::kNotStarted) {
      wake = deadline_;
    }
    if (!reaped_ && !st_.pidfd.valid()) {
      wake = std::min(wake.value_or(now + kReapPollInterval), now + kReapPollInterval);
    }
    return wake;
  }

  void Cancel() {
    cancel_seen_ = true;
    if (!reaped_ && killed_ == ProgramOutcome::End::kNotStarted) {
      Kill(ProgramOutcome::End::kCancelled);
    }
  }

  void Kill(ProgramOutcome::End why) {
    st_.child->Kill();
    killed_ = why;
  }

  void Reap(Steady::time_point now) {
    if (!st_.child->TryReap(status_, lost_)) return;
    reaped_ = true;
    output_deadline_ = now + spec_.output_wait;
    st_.in_w.Reset();  // nobody is left to read it
  }

  void FeedInput() {
    const ssize_t w = write(st_.in_w.get(), input_.data(), input_.size());
    if (w > 0) {
      input_.remove_prefix(static_cast<size_t>(w));
      if (input_.empty()) st_.in_w.Reset();  // end of input
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EPIPE) DiscardPendingSigpipe();
      st_.in_w.Reset();  // the program does not read its input: that is its business
    }
  }

  void ReadOutput() {
    const ssize_t r = read(st_.out_r.get(), buf_.data(), buf_.size());
    if (r > 0) {
      out_.output.Write(std::string_view(buf_.data(), static_cast<size_t>(r)));
    } else if (r == 0) {
      st_.out_r.Reset();  // end of output
    } else if (errno != EAGAIN && errno != EINTR) {
      if (!out_.error) out_.error = Errno("reading the output");
      st_.out_r.Reset();
    }
  }

  // How the run ended, from what the loop saw.
  ProgramOutcome Outcome() {
    if (killed_ != ProgramOutcome::End::kNotStarted) {
      out_.end = killed_;
    } else if (!reaped_) {
      out_.end = ProgramOutcome::End::kAbnormal;  // the wait itself failed; `error` says how
    } else if (!lost_ && WIFEXITED(status_)) {
      out_.end = ProgramOutcome::End::kExited;
      out_.exit_code = WEXITSTATUS(status_);
    } else {
      out_.end = ProgramOutcome::End::kAbnormal;
      if (!out_.error) {
        out_.error = lost_ ? Error("the program's exit status was lost")
                           : Error(SignalText(WTERMSIG(status_)));
      }
    }
    if (out_.output_timed_out && !out_.error) {
      out_.error = Error("output still open " + Value(Duration(spec_.output_wait)).Text() +
                         " after the program ended");
    }
    return std::move(out_);
  }

  const ProgramSpec& spec_;
  const int cancel_fd_;
  Started st_;
  const Steady::time_point deadline_;
  std::string_view input_;
  bool cancel_seen_;
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
  ProgramOutcome::End killed_ = ProgramOutcome::End::kNotStarted;  // or kTimedOut, kCancelled
  std::optional<Steady::time_point> output_deadline_;
  std::array<char, 16384> buf_;
  ProgramOutcome out_;
};

}  // namespace

ProgramOutcome RunProgram(const ProgramSpec& spec, int cancel_fd) {
  const auto deadline = Steady::now() + spec.time_limit;
  auto started = Spawn(spec);
  if (!started) {
    ProgramOutcome out;
    out.error = started.error();
    return out;
  }
  return ProgramRun(spec, cancel_fd, std::move(*started), deadline).Finish();
}

}  // namespace tarnwick::hooks
