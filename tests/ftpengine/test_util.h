// Helpers for the FTP engine tests: a self-signed certificate, a file system on a temporary
// folder, a recording driver, a server running on loopback, a raw control-connection client and
// a runner for the real clients (curl, lftp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/tls.h"
#include "support/host_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarnwick::ftpd::engine::testing {

namespace fs = std::filesystem;

// ---- certificate ----

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed ECDSA P-256 certificate for "localhost".
inline TestCert MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

inline std::shared_ptr<const TLSConfig> TestTLSConfig() {
  static const TestCert cert = MakeSelfSigned();
  auto config = TLSConfig::FromPEM(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config ? *config : nullptr;
}

// ---- files ----

using testutil::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

using testutil::ReadHostFile;

// Deterministic bytes, different for each seed.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- file system on a folder ----

struct Recorder {
  std::mutex mu;
  std::vector<std::string> transfer_errors;  // "<path>: <error>"
  std::vector<std::string> closed;           // paths of closed files
  void Add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lock(mu);
    v.push_back(std::move(s));
  }
  std::vector<std::string> Get(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }
};

inline Error OsError(std::string_view op, std::string_view name) {
  return Error::FromErrno(errno, std::string(op) + " " + std::string(name));
}

class TestFile final : public File {
 public:
  TestFile(UniqueFd fd, std::string name, int64_t max_size, std::shared_ptr<Recorder> rec)
      : fd_(std::move(fd)), name_(std::move(name)), max_size_(max_size), rec_(std::move(rec)) {}
  ~TestFile() override {
    if (fd_.valid()) Close();
  }
  Result<size_t> Read(std::span<std::byte> buf) override {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return Fail(OsError("read", name_));
    return static_cast<size_t>(n);
  }
  Result<size_t> Write(std::span<const std::byte> data) override {
    const off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (max_size_ > 0 && pos + static_cast<int64_t>(data.size()) > max_size_) {
      return Fail(Error("write " + name_ + ": file is larger than the upload limit"));
    }
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) return Fail(OsError("write", name_));
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Downloads on plain connections take this way; TLS ones, and uploads (WriteFromPipe is left
  // to the engine's copying default here), read and write.
  Result<size_t> SendTo(int out_fd, size_t max) override {
    const ssize_t n = ::sendfile(out_fd, fd_.get(), nullptr, max);
    if (n < 0 && errno == EINVAL) return File::SendTo(out_fd, max);
    if (n < 0) return Fail(OsError("read", name_));
    return static_cast<size_t>(n);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    const off_t r = ::lseek(fd_.get(), offset, whence);
    if (r < 0) return Fail(OsError("seek", name_));
    return static_cast<int64_t>(r);
  }
  void TransferError(const Error& err) override {
    rec_->Add(rec_->transfer_errors, name_ + ": " + err.message());
  }
  Error Close() override {
    fd_.Reset();
    rec_->Add(rec_->closed, name_);
    return Error();
  }

 private:
  UniqueFd fd_;
  const std::string name_;
  const int64_t max_size_;
  const std::shared_ptr<Recorder> rec_;
};

// Client paths map below `root`; the engine hands over absolute, cleaned paths only.
class TestFS final : public ClientFS {
 public:
  TestFS(std::string root, int64_t max_size, std::shared_ptr<Recorder> rec)
      : root_(std::move(root)), max_size_(max_size), rec_(std::move(rec)) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    return OpenFile(name, O_RDONLY, 0);
  }
  Result<std::unique_ptr<File>> Create(std::string_view name) override {
    return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  }
  Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                         uint32_t mode) override {
    UniqueFd fd(::open(Local(name).c_str(), flags | O_CLOEXEC, mode & 0666));
    if (!fd.valid()) return Fail(OsError("open", name));
    return std::unique_ptr<File>(
        std::make_unique<TestFile>(std::move(fd), std::string(name), max_size_, rec_));
  }
  Result<FileInfo> Stat(std::string_view name) override {
    struct stat st {};
    if (::stat(Local(name).c_str(), &st) != 0) return Fail(OsError("stat", name));
    return Info(BaseName(name), st);
  }
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override {
    const std::string dir = Local(name);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(OsError("readdir", name));
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::lstat((dir + "/" + n).c_str(), &st) == 0) out.push_back(Info(n, st));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
    return out;
  }
  Error Mkdir(std::string_view name, uint32_t mode) override {
    if (::mkdir(Local(name).c_str(), mode) != 0) return OsError("mkdir", name);
    return Error();
  }
  Error Remove(std::string_view name) override {
    const std::string p = Local(name);
    if (::unlink(p.c_str()) == 0) return Error();
    if ((errno == EISDIR || errno == EPERM) && ::rmdir(p.c_str()) == 0) return Error();
    return OsError("remove", name);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    if (::rename(Local(from).c_str(), Local(to).c_str()) != 0) return OsError("rename", from);
    return Error();
  }
  Error Chtimes(std::string_view name, Time atime, Time mtime) override {
    timespec ts[2] = {{atime.Unix(), atime.Nanosecond()}, {mtime.Unix(), mtime.Nanosecond()}};
    if (::utimensat(AT_FDCWD, Local(name).c_str(), ts, 0) != 0) return OsError("chtimes", name);
    return Error();
  }

 private:
  std::string Local(std::string_view name) const { return root_ + CleanPath(name); }
  static FileInfo Info(std::string name, const struct stat& st) {
    FileInfo fi;
    fi.Name = std::move(name);
    fi.Size = st.st_size;
    fi.Mode = st.st_mode;
    fi.ModTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return fi;
  }

  const std::string root_;
  const int64_t max_size_;
  const std::shared_ptr<Recorder> rec_;
};

// ---- driver ----

struct DriverOptions {
  std::string root;
  TLSRequirement tls_required = TLSRequirement::kClearOrEncrypted;
  std::shared_ptr<const TLSConfig> tls;  // null: "TLS is not enabled on this server"
  int idle_timeout = 0;
  int connection_timeout = 0;
  std::string public_host;
  std::optional<PortRange> passive_range;
  int64_t max_size = 0;  // upload limit of the test file system
};

inline constexpr std::string_view kUser = "test";
inline constexpr std::string_view kPassword = "secret pass";

class TestDriver final : public Driver {
 public:
  explicit TestDriver(DriverOptions o) : opts_(std::move(o)), rec_(std::make_shared<Recorder>()) {}

  Result<Settings> GetSettings() override {
    Settings s;
    s.ListenAddr = "127.0.0.1:0";
    s.Banner = "tarnwick";
    s.IdleTimeout = opts_.idle_timeout;
    s.ConnectionTimeout = opts_.connection_timeout;
    s.PublicHost = opts_.public_host;
    s.PassiveTransferPortRange = opts_.passive_range;
    s.TLSRequired = opts_.tls_required;
    return s;
  }
  Result<std::shared_ptr<const TLSConfig>> GetTLSConfig() override {
    if (!opts_.tls) return Fail(Error("TLS is not enabled on this server"));
    return opts_.tls;
  }
  Result<std::string> ClientConnected(ClientContext& cc) override {
    std::lock_guard lock(mu_);
    ids_.push_back(cc.ID());
    ++connected_;
    return std::string("Welcome");
  }
  void ClientDisconnected(ClientContext&) override {
    std::lock_guard lock(mu_);
    ++disconnected_;
  }
  Result<std::shared_ptr<ClientFS>> AuthUser(ClientContext&, std::string_view user,
                                             std::string_view pass) override {
    if (user != kUser || pass != kPassword) {
      return Fail(Error("invalid username or password"));
    }
    return std::shared_ptr<ClientFS>(std::make_shared<TestFS>(opts_.root, opts_.max_size, rec_));
  }

  int connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  int disconnected() {
    std::lock_guard lock(mu_);
    return disconnected_;
  }
  std::vector<uint32_t> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  Recorder& recorder() { return *rec_; }

 private:
  const DriverOptions opts_;
  std::shared_ptr<Recorder> rec_;
  std::mutex mu_;
  int connected_ = 0;
  int disconnected_ = 0;
  std::vector<uint32_t> ids_;
};

// ---- a server on loopback ----

class TestServer {
 public:
  explicit TestServer(DriverOptions o) : driver_(std::move(o)), server_(driver_, log_.logger()) {
    Error e = server_.Listen();
    EXPECT_FALSE(e) << e.message();
    serve_ = std::jthread([this] { serve_err_ = server_.Serve(); });
  }
  ~TestServer() { Stop(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Error e = server_.Stop();
    EXPECT_FALSE(e) << e.message();
    serve_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.message();
  }

  std::string addr() const { return server_.Addr(); }
  uint16_t port() const { return SplitHostPort(server_.Addr())->port; }
  Server& server() { return server_; }
  TestDriver& driver() { return driver_; }
  testutil::LogCapture& log() { return log_; }

 private:
  testutil::LogCapture log_;
  TestDriver driver_;
  Server server_;
  Error serve_err_;
  std::jthread serve_;
  bool stopped_ = false;
};

// ---- raw control connection ----

struct FtpReply {
  int code = -1;     // -1: connection ended or failed
  std::string text;  // all lines, each ending in "\r\n"
};

class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = DialTCP(addr, std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn_ = std::move(*c);
  }

  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  bool ok() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }

  // The client side of a TLS handshake on the control connection (after "234"), with OpenSSL on
  // a duplicate of the socket. Certificates are not checked.
  bool StartTLS() {
    auto fd = conn_->DupFd();
    if (!fd) return false;
    tls_fd_ = std::move(*fd);
    const timeval tv{10, 0};
    ::setsockopt(tls_fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(tls_fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tls_fd_.get());
    return SSL_connect(ssl_) == 1;
  }

  void SendRaw(std::string_view bytes) {
    if (ssl_ != nullptr) {
      size_t n = 0;
      (void)SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
      return;
    }
    if (conn_) (void)conn_->Write(bytes);
  }
  void Send(std::string_view line) { SendRaw(std::string(line) + "\r\n"); }

  // One reply, waiting at most `wait`.
  FtpReply Read(std::chrono::seconds wait = std::chrono::seconds(10)) {
    FtpReply r;
    if (!conn_) return r;
    conn_->SetReadDeadline(DeadlineAfter(wait));
    std::string first;
    if (!Line(first) || first.size() < 4) return r;
    r.text = first + "\r\n";
    const std::string code = first.substr(0, 3);
    if (first[3] == '-') {
      for (;;) {
        std::string l;
        if (!Line(l)) return r;
        r.text += l + "\r\n";
        if (l.size() >= 4 && l.compare(0, 3, code) == 0 && l[3] == ' ') break;
      }
    }
    r.code = std::atoi(code.c_str());
    return r;
  }
  FtpReply Cmd(std::string_view line) {
    Send(line);
    return Read();
  }
  // True when the server closed the connection (EOF) within `wait`.
  bool Closed(std::chrono::seconds wait = std::chrono::seconds(10)) {
    if (ssl_ != nullptr) {
      std::string l;
      while (Line(l)) {
      }
      return true;
    }
    conn_->SetReadDeadline(DeadlineAfter(wait));
    char c;
    for (;;) {
      auto n = conn_->Read(std::span<char>(&c, 1));
      if (!n) return !n.error().Is(ErrorKind::kTimeout);
      if (*n == 0) return true;
    }
  }
  bool Login() {
    return Cmd("USER " + std::string(kUser)).code == 331 &&
           Cmd("PASS " + std::string(kPassword)).code == 230;
  }
  // PASV, then connects to the announced port.
  std::unique_ptr<Conn> Passive() {
    FtpReply r = Cmd("PASV");
    const size_t open = r.text.find('(');
    if (r.code != 227 || open == std::string::npos) return nullptr;
    int h[6] = {};
    if (std::sscanf(r.text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3],
                    &h[4], &h[5]) != 6) {
      return nullptr;
    }
    const std::string host = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." +
                             std::to_string(h[2]) + "." + std::to_string(h[3]);
    auto c = DialTCP(JoinHostPort(host, static_cast<uint16_t>(h[4] * 256 + h[5])),
                     std::chrono::seconds(5));
    return c ? std::move(*c) : nullptr;
  }

 private:
  bool Line(std::string& out) {
    for (;;) {
      const size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      if (ssl_ != nullptr) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) return false;
        buf_.append(tmp, n);
        continue;
      }
      auto n = conn_->Read(tmp);
      if (!n || *n == 0) return false;
      buf_.append(tmp, *n);
    }
  }

  std::unique_ptr<Conn> conn_;
  std::string buf_;
  UniqueFd tls_fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads a data connection to its end (bounded by `wait`).
inline std::string ReadToEnd(Conn& c, std::chrono::seconds wait = std::chrono::seconds(10)) {
  c.SetReadDeadline(DeadlineAfter(wait));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// ---- external programs ----

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string output;  // standard output and standard error together
};

// Runs `argv` (no shell) with extra environment entries, killing it after `timeout`.
inline ProcessResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::vector<std::string>& env_extra = {}) {
  ProcessResult res;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : env_extra) env_store.push_back(e);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    res.output = "spawn failed";
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) res.status = WEXITSTATUS(status);
  if (killed) res.output += "\n[killed after timeout]";
  return res;
}

// Equality of two byte strings, reported by size and first difference instead of by content.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at offset " << i;
}

// Threads of this process.
inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Open descriptors of this process.
inline int FdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every regular file below `root` with its contents, by relative path.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : ReadHostFile(e.path().string());
  }
  return out;
}

// Equality of two trees from Tree(), reported by path.
inline ::testing::AssertionResult SameTree(const std::map<std::string, std::string>& got,
                                           const std::map<std::string, std::string>& want) {
  std::string diff;
  for (const auto& [path, data] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      diff += " missing:" + path;
    } else if (it->second != data) {
      diff += " differs:" + path;
    }
  }
  for (const auto& [path, data] : got) {
    if (!want.contains(path)) diff += " extra:" + path;
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

}  // namespace tarnwick::ftpd::engine::testing
