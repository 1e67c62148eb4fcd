// A server on 127.0.0.1 port 0 for the tests that drive it with real clients, and a runner for
// those clients (no shell: argument lists through posix_spawnp).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "sftpd/sftpd.h"
#include "sftpd/test_util.h"

// Spawns client programs with captured output, and runs an SFTP server inside the test process for
// them to talk to. Child starts a program, and a background thread gathers its output until end of
// file; Wait reaps the process, joins that thread and returns both results. ServerTest builds
// users, host key and optional guard in StartServer, listens, reads back the chosen port, then
// serves on its own thread. StopServer has to end Serve before that thread can be joined and its
// error read. The folders and the log capture belong to the fixture, so they carry over when a
// test restarts the server.
extern char** environ;

namespace tarnwick::sftpd::testing {

// ---- Client processes ----

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string output;  // standard output and standard error together
};

// A child process whose standard output and error are collected in the background.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {},
        const std::string& input = {}) {
    int out[2];
    int in[2];
    // Close-on-exec keeps these ends out of every spawned program; the dup2 actions below give the
    // child its three standard streams, whose copies lack the flag. If a client inherited the
    // write end of its own input, it would never see end of input.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    for (const auto& e : env_add) env_store.push_back(e);
    // Pointers are taken only once env_store is full: growing the vector moves its strings, and
    // short ones keep their characters inside the object.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp returns the error number itself rather than setting errno, hence the test of
    // rc.
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      // With pid_ at -1, Signal, Wait and the destructor skip the process, and Wait reports exit
      // code -1 with the message below. It also matters because kill with pid -1 addresses every
      // process the caller may signal.
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      output_ = "spawn " + argv[0] + " failed";
      return;
    }
    // Input is small (a batch of commands at most): written at once, then closed.
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    // The descriptor is captured by value because the out array is gone when the constructor
    // returns. The loop ends at end of file, which needs this process's copy of out[1] closed, as
    // done above.
    reader_ = std::jthread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // Locked only after read returns, so Output never waits behind a read that is blocked on a
        // quiet client.
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(10));
    }
  }
  // The reader thread holds this, so the object must stay at one address; tests that keep many
  // children store them through unique_ptr.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    // Once reaped, the pid may be given to an unrelated process, so it is no longer signalled.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Waits for the exit, killing the child when `limit` passes first.
  RunResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    RunResult r;
    if (pid_ > 0 && !reaped_) {
      const auto until = std::chrono::steady_clock::now() + limit;
      int status = 0;
      // waitpid has no time limit of its own, so the exit is polled every 5 ms against a steady
      // clock.
      for (;;) {
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          // Marks the time limit, so the result is -1 whatever status the killed child left.
          status = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      reaped_ = true;
      // An exit with 255 gives 255; a death by SIGKILL fails WIFEXITED and gives -1. The value is
      // stored, so a second Wait returns the same result.
      exit_code_ = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }
    // Joined before the output is copied, since text may still be in the pipe after the process
    // has exited.
    if (reader_.joinable()) reader_.join();
    r.exit_code = exit_code_;
    r.output = Output();
    return r;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::mutex mu_;
  std::string output_;
  // Declared last so that it is destroyed, and joined, before the mutex and string it uses.
  std::jthread reader_;
};

inline RunResult RunClient(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env_add = {},
                           const std::string& input = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  Child c(argv, env_add, input);
  return c.Wait(limit);
}

// The options every OpenSSH client needs against a throwaway server.
inline std::vector<std::string> SshOptions(const std::string& port) {
  // The capital -P is the port option of sftp; ssh takes -p, so tests that run ssh spell out their
  // own list.
  return {"-oStrictHostKeyChecking=no",
          "-oUserKnownHostsFile=/dev/null",
          "-oPubkeyAuthentication=no",
          "-oLogLevel=ERROR",
          "-P",
          port};
}

// ---- The server ----

struct Account {
  std::string name = "alice";
  std::string password = "secret";
  std::string home;               // empty: the name
  std::string perms = "rwdl";     // letters of read, write, delete, list
  std::vector<std::string> keys;  // authorized_keys lines
};

struct ServerSetup {
  std::vector<Account> accounts = {Account{}};
  int64_t idle_minutes = 0;
  Timing times;
  // With a guard when set.
  std::optional<config::SecurityConfig> security;
  // Replaces the password comparison (to count it).
  auth::CompareFunc compare;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    data_ = tmp_.path() + "/data";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { StopServer(); }

  // Can be called again within a test: a running server is stopped first, and the same data_
  // folder lets the host key be loaded again. A failed ASSERT leaves only this function, not the
  // calling test.
  void StartServer(ServerSetup setup = {}) {
    StopServer();
    std::vector<config::UserConfig> users;
    for (const Account& a : setup.accounts) {
      config::UserConfig u;
      u.Username = a.name;
      // A low bcrypt cost keeps the many logins of these tests quick.
      auto hash = auth::HashPassword(a.password, auth::kMinCost);
      ASSERT_TRUE(hash);
      u.PasswordHash = *hash;
      u.Home = a.home;
      std::vector<std::string> words;
      // Letters become words in this fixed order, so "lr" gives read, list; other letters are
      // ignored.
      if (a.perms.find('r') != std::string::npos) words.push_back("read");
      if (a.perms.find('w') != std::string::npos) words.push_back("write");
      if (a.perms.find('d') != std::string::npos) words.push_back("delete");
      if (a.perms.find('l') != std::string::npos) words.push_back("list");
      u.Permissions = words;
      u.PublicKeys = a.keys;
      users.push_back(u);
    }
    auto store = setup.compare ? auth::NewStore(users, setup.compare) : auth::NewStore(users);
    ASSERT_TRUE(store) << store.error().message();
    auto key = keys::HostKey(data_, "");
    ASSERT_TRUE(key) << key.error().message();

    Logger log = log_.logger();
    if (setup.security) guard_ = guard::Guard::New(log, *setup.security);
    config::ServerConfig cfg;
    cfg.Protocol = "sftp";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    cfg.IdleTimeoutMinutes = setup.idle_minutes;
    Options opts{.Config = cfg,
                 .Access = {.RootDir = root_,
                            .Users = std::make_shared<const auth::Store>(std::move(*store)),
                            .Guard = guard_},
                 .HostKey = *key,
                 .Log = log,
                 .Times = setup.times,
                 .ListingBudget = nullptr};  // the process's
    host_key_ = key->AuthorizedKey();
    server_ = Server::New(std::move(opts));
    ASSERT_FALSE(server_->Listen());
    const std::string addr = server_->Addr();
    port_ = addr.substr(addr.rfind(':') + 1);
    // Listening is already done, so a client may connect as soon as StartServer returns, even
    // before this thread runs.
    serve_ = std::jthread([this] { serve_err_ = server_->Serve(); });
  }

  void StopServer() {
    if (!server_) return;
    EXPECT_FALSE(server_->Stop());
    // The join makes it sound to read serve_err_, which the serving thread writes without a lock.
    serve_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.message();
    server_.reset();
  }

  // Runs OpenSSH's sftp in batch mode with the password from sshpass.
  RunResult Sftp(const std::string& batch, const std::string& user = "alice",
                 const std::string& password = "secret",
                 const std::vector<std::string>& extra_options = {}) {
    const std::string batch_file = tmp_.path() + "/batch.txt";
    WriteHostFile(batch_file, batch);
    // BatchMode=no must precede -b, which turns batch mode on and with it password prompts off;
    // OpenSSH keeps the first value it gets for an option.
    std::vector<std::string> argv = {"sshpass", "-p", password, "sftp", "-oBatchMode=no"};
    for (const auto& o : SshOptions(port_)) argv.push_back(o);
    for (const auto& o : extra_options) argv.push_back(o);
    argv.insert(argv.end(), {"-b", batch_file, user + "@127.0.0.1"});
    return RunClient(argv);
  }

  std::string Url(const std::string& path) const { return "sftp://127.0.0.1:" + port_ + path; }

  // The home folder of `name` on disk.
  std::string Home(const std::string& name = "alice") const { return root_ + "/" + name; }

  bool WaitForEvent(std::string_view name, size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return log_.WaitFor(name, count, limit).size() >= count;
  }

  TempDir tmp_;
  std::string root_;
  std::string data_;
  // Not cleared between servers: the load test expects 51 uploads, 1 from its warm-up server and
  // 50 from the next.
  LogCapture log_;
  std::shared_ptr<guard::Guard> guard_;
  std::unique_ptr<Server> server_;
  std::string port_;
  std::string host_key_;
  std::jthread serve_;
  Error serve_err_;
};

}  // namespace tarnwick::sftpd::testing
