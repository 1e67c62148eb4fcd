// Helpers for the FTP engine tests: a self-signed certificate, a recording driver, a server
// running on loopback, a runner for the real clients (curl, lftp), and checks on bytes, trees,
// threads and descriptors. The file system is in fake_fs.h, the raw client in raw_client.h.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "ftpd/engine/engine.h"
#include "ftpengine/fake_fs.h"
#include "ftpengine/raw_client.h"
#include "support/host_files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

namespace tarnwick::ftpd::engine::testing {

namespace fs = std::filesystem;
// The engine's TLS comes from the tls module; these tests (and tls_test.cc) use it unqualified.
using tls::NewTLSListener;
using tls::TLSConfig;
using tls::TLSConn;

// ---- certificate ----

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed ECDSA P-256 certificate for "localhost".
inline TestCert MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 version numbers count from zero, so 2 makes this a v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The validity window opens 3600 seconds in the past, so the certificate already counts as valid
  // when a test uses it straight after making it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Subject and issuer are the same name and the key signs its own certificate, which is what
  // makes it self-signed. Signing has to stay last, because the signature covers the fields set
  // above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  // Runs a PEM writer against a memory BIO. The data pointer refers to the BIO's own buffer, so
  // the bytes are copied into a string before BIO_free.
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
  // The null cipher and passphrase leave the key unencrypted, so it can be loaded without a
  // password.
  c.key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  // The certificate holds its own reference to the key since X509_set_pubkey, so both objects are
  // freed here, and the returned strings depend on neither.
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// The certificate is created once per process, on the first call, and later calls build a new
// TLSConfig from the same PEM text. Calling MakeSelfSigned directly gives a different key pair
// instead. If the PEM is rejected, the test is marked as failed and the caller gets null.
inline std::shared_ptr<const TLSConfig> TestTLSConfig() {
  static const TestCert cert = MakeSelfSigned();
  auto config = TLSConfig::FromPEM(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config ? *config : nullptr;
}

// ---- files ----

using testutil::TempDir;

// WriteHostFile, creating the folders on the way.
inline void WriteFile(const std::string& path, const std::string& data) {
  // Folders that already exist are not an error here, so several files can be written into the
  // same one.
  fs::create_directories(fs::path(path).parent_path());
  testutil::WriteHostFile(path, data);
}

using testutil::ReadHostFile;

using testutil::Pattern;

// ---- external programs ----

using testutil::ProcessResult;

// Runs `argv` (no shell) with extra environment entries, killing it after `timeout`.
inline ProcessResult RunProgram(const std::vector<std::string>& argv,
                                std::chrono::seconds timeout = std::chrono::seconds(60),
                                const std::vector<std::string>& env_extra = {}) {
  return testutil::Run(argv, timeout, env_extra);
}

// ---- driver ----

struct DriverOptions {
  std::string root;
  TLSRequirement tls_required = TLSRequirement::kClearOrEncrypted;
  std::shared_ptr<const TLSConfig> tls;  // null: "TLS is not enabled on this server"
  int idle_timeout = 0;
  int login_timeout = 0;
  int connection_timeout = 0;
  std::string public_host;
  std::optional<PortRange> passive_range;
  int64_t max_size = 0;  // upload limit of the test file system
};

// Serves fixed settings from DriverOptions, accepts a single user and password, and counts
// connections. The engine calls the overrides, while the test reads the results through the
// accessors.
class TestDriver final : public Driver {
 public:
  explicit TestDriver(DriverOptions o) : opts_(std::move(o)), rec_(std::make_shared<Recorder>()) {}

  Result<Settings> GetSettings() override {
    Settings s;
    // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide. The
    // chosen port is found through TestServer::addr() or port().
    s.ListenAddr = "127.0.0.1:0";
    s.Banner = "tarnwick";
    s.IdleTimeout = opts_.idle_timeout;
    s.LoginTimeout = opts_.login_timeout;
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
    // A wrong user and a wrong password give the same error, so the message doesn't tell which one
    // was at fault.
    if (user != kUser || pass != kPassword) {
      return Fail(Error("invalid username or password"));
    }
    // A successful login gets a new TestFS, but they share one Recorder, so a test sees the
    // records of its sessions in one place.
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
  // Returns a copy taken under the lock, in the order of the ClientConnected calls, so the caller
  // can go through it while clients still connect.
  std::vector<uint32_t> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  Recorder& recorder() { return *rec_; }

 private:
  const DriverOptions opts_;
  std::shared_ptr<Recorder> rec_;
  // Guards the two counters and ids_, which server callbacks change while the test thread reads
  // them. opts_ is const and rec_ is never reassigned, so those are used without it.
  std::mutex mu_;
  int connected_ = 0;
  int disconnected_ = 0;
  std::vector<uint32_t> ids_;
};

// ---- a server on loopback ----

class TestServer {
 public:
  explicit TestServer(DriverOptions o) : driver_(std::move(o)), server_(driver_, log_.logger()) {
    // Listening happens here, before the serving thread starts, so the address is known once the
    // constructor returns and a client can dial at once.
    Error e = server_.Listen();
    EXPECT_FALSE(e) << e.message();
    serve_ = std::jthread([this] { serve_err_ = server_.Serve(); });
  }
  ~TestServer() { Stop(); }

  // May be called early by a test and again by the destructor; the second call does nothing. The
  // flag is a plain bool, so calls must not come from two threads at once.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Error e = server_.Stop();
    EXPECT_FALSE(e) << e.message();
    // The join comes after server_.Stop(), since Serve would otherwise keep the thread running. It
    // also comes before serve_err_ is read, because that thread writes it without a lock.
    serve_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.message();
  }

  std::string addr() const { return server_.Addr(); }
  uint16_t port() const { return SplitHostPort(server_.Addr())->port; }
  Server& server() { return server_; }
  TestDriver& driver() { return driver_; }
  testutil::LogCapture& log() { return log_; }

 private:
  // Declaration order matters: the server is built from the logger and the driver, so both come
  // before it and are destroyed after it.
  testutil::LogCapture log_;
  TestDriver driver_;
  Server server_;
  Error serve_err_;
  std::jthread serve_;
  bool stopped_ = false;
};

// Connects to `port` on 127.0.0.1 from the source address 127.0.0.2.
inline UniqueFd ConnectFromOtherAddress(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

// The data port announced in a 227 reply; 0 when there is none.
inline uint16_t PasvPort(const FtpReply& r) {
  int h[6];
  const size_t open = r.text.find('(');
  if (r.code != 227 || open == std::string::npos ||
      std::sscanf(r.text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4],
                  &h[5]) != 6) {
    return 0;
  }
  // The last two numbers are the high and low byte of the port: "(127,0,0,1,195,80)" gives 195 *
  // 256 + 80 = 50000.
  return static_cast<uint16_t>(h[4] * 256 + h[5]);
}

// Equality of two byte strings, reported by size and first difference instead of by content.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the offset is the shorter length: "abc" against "abcd"
  // reports 3.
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
    // The 8 skips the length of "Threads:", and atoi passes over the whitespace before the number.
    // Without such a line the result is -1.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Open descriptors of this process.
inline int FdCount() {
  int n = 0;
  // The iterator's own descriptor is counted too. That adds the same one to every call, so compare
  // two counts rather than rely on the absolute value.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every regular file below `root` with its contents, by relative path.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders are entered as well, with the marker "<dir>" in place of contents, so an empty or
    // missing folder shows up in a comparison.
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
  // The first loop walks the wanted paths and finds missing or differing ones; only this second
  // pass can find paths that exist in got alone.
  for (const auto& [path, data] : got) {
    if (!want.contains(path)) diff += " extra:" + path;
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

}  // namespace tarnwick::ftpd::engine::testing
