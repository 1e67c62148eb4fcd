// Signing in with public keys, driven by real clients: OpenSSH's sftp, paramiko, rclone and
// sshfs. Keys are made by ssh-keygen for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sftpd/internal/ssh.h"
#include "sftpd/server_fixture.h"

namespace tarnwick::sftpd {
namespace {

using testing::ReadHostFile;
using testing::RunClient;
using testing::RunResult;
using testing::WriteHostFile;
using testutil::Pattern;

// A key pair: the private key file and its authorized_keys line.
struct ClientKey {
  std::string file;
  std::string line;
};

class SftpKeysTest : public testing::ServerTest {
 protected:
  ClientKey MakeKey(const std::string& name, std::vector<std::string> type) {
    const std::string file = tmp_.path() + "/" + name;
    std::vector<std::string> argv = {"ssh-keygen", "-q",           "-N", "",
                                     "-C",         name + "@host", "-f", file};
    argv.insert(argv.end(), type.begin(), type.end());
    auto r = RunClient(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string line = ReadHostFile(file + ".pub");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return {file, line};
  }

  // Starts the server with alice (password "secret") and bob ("hidden"), each with their keys,
  // and with a guard that bans at the first wrong password.
  void StartWithKeys(std::vector<std::string> alice, std::vector<std::string> bob = {}) {
    testing::ServerSetup setup;
    setup.accounts[0].keys = std::move(alice);
    testing::Account b;
    b.name = "bob";
    b.password = "hidden";
    b.keys = std::move(bob);
    setup.accounts.push_back(b);
    config::SecurityConfig security;
    security.MaxLoginFailures = 1;
    security.BanMinutes = 5;
    setup.security = security;
    StartServer(setup);
  }

  // OpenSSH's sftp with one key and nothing else: no agent, no other key, no password.
  RunResult SftpWithKey(const std::string& key, const std::string& batch,
                        const std::string& user = "alice",
                        const std::vector<std::string>& options = {}) {
    const std::string batch_file = tmp_.path() + "/key-batch.txt";
    WriteHostFile(batch_file, batch);
    std::vector<std::string> argv = {"sftp",
                                     "-F",
                                     "/dev/null",
                                     "-oBatchMode=yes",
                                     "-oStrictHostKeyChecking=no",
                                     "-oUserKnownHostsFile=/dev/null",
                                     "-oIdentitiesOnly=yes",
                                     "-oIdentityAgent=none",
                                     "-oPasswordAuthentication=no",
                                     "-oKbdInteractiveAuthentication=no",
                                     "-oLogLevel=ERROR",
                                     "-i",
                                     key,
                                     "-P",
                                     port_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-b", batch_file, user + "@127.0.0.1"});
    return RunClient(argv);
  }

  // A paramiko script; `port`, `alice_key` (the listed key) and `other_key` (not listed) are
  // set from the arguments.
  RunResult Paramiko(const std::string& body, const ClientKey& alice, const ClientKey& other) {
    const std::string path = tmp_.path() + "/keys.py";
    WriteHostFile(path,
                  "import logging, sys, paramiko\n"
                  "port = int(sys.argv[1])\n"
                  "alice_key, other_key = sys.argv[2], sys.argv[3]\n"
                  "def transport():\n"
                  "    t = paramiko.Transport(('127.0.0.1', port))\n"
                  "    t.start_client(timeout=20)\n"
                  "    return t\n" +
                      body);
    return RunClient({"/usr/bin/python3", path, port_, alice.file, other.file});
  }

  size_t LoginsBy(std::string_view method) {
    size_t n = 0;
    for (const auto& e : log_.Named("login")) n += e.Text("method") == method ? 1 : 0;
    return n;
  }
};

// Every accepted key type signs in with OpenSSH's client, RSA with either SHA-2 signature.
TEST_F(SftpKeysTest, OpenSshSignsInWithEveryKeyType) {
  struct Case {
    std::string name;
    std::vector<std::string> keygen;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"ed25519", {"-t", "ed25519"}, {}},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, {}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, {}},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, {}},
      {"rsa", {"-t", "rsa", "-b", "3072"}, {}},
      {"rsa256", {"-t", "rsa", "-b", "2048"}, {"-oPubkeyAcceptedAlgorithms=rsa-sha2-256"}},
  };
  std::vector<ClientKey> keys;
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    keys.push_back(MakeKey(c.name, c.keygen));
    lines.push_back(keys.back().line);
  }
  StartWithKeys(lines);
  const std::string local = tmp_.path() + "/local.bin";
  const std::string data = Pattern(100000, 9);
  WriteHostFile(local, data);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = cases[i].name;
    auto r = SftpWithKey(keys[i].file, "put " + local + " " + name + ".bin\n", "alice",
                         cases[i].options);
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.output;
    EXPECT_EQ(ReadHostFile(Home() + "/" + name + ".bin"), data) << name;
  }
  ASSERT_TRUE(WaitForEvent("disconnect", cases.size()));
  auto logins = log_.Named("login");
  ASSERT_EQ(logins.size(), cases.size());
  for (const auto& login : logins) {
    EXPECT_EQ(login.Text("user"), "alice");
    EXPECT_EQ(login.Text("method"), "publickey");
    EXPECT_EQ(login.Text("proto"), "sftp");
  }
  EXPECT_TRUE(log_.Named("login_failed").empty());
}

// Bob's key does not open alice's account. Offering a key is no wrong password: the address,
// banned at the first wrong password here, stays welcome, and alice's key and password and bob's
// key still work.
TEST_F(SftpKeysTest, KeyOfAnotherAccountIsRefusedAndNotCounted) {
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  const ClientKey bob = MakeKey("bob", {"-t", "ecdsa"});
  StartWithKeys({alice.line}, {bob.line});

  auto r = SftpWithKey(bob.file, "ls\n", "alice");
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_NE(r.output.find("Permission denied (publickey,password)"), std::string::npos) << r.output;
  r = SftpWithKey(alice.file, "ls\n", "bob");
  EXPECT_EQ(r.exit_code, 255) << r.output;
  r = SftpWithKey(alice.file, "ls\n", "nobody");
  EXPECT_EQ(r.exit_code, 255) << r.output;

  r = SftpWithKey(alice.file, "mkdir by-key\n", "alice");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = SftpWithKey(bob.file, "mkdir by-key\n", "bob");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The password of an account with keys still works over SFTP.
  r = Sftp("mkdir by-password\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(testing::HostExists(Home("alice") + "/by-key"));
  EXPECT_TRUE(testing::HostExists(Home("bob") + "/by-key"));
  EXPECT_TRUE(testing::HostExists(Home("alice") + "/by-password"));

  ASSERT_TRUE(WaitForEvent("disconnect", 6));
  EXPECT_TRUE(log_.Named("login_failed").empty());
  EXPECT_EQ(log_.Count("blocked"), 0u);
  EXPECT_EQ(LoginsBy("publickey"), 2u);
  EXPECT_EQ(LoginsBy("password"), 1u);
}

// paramiko signs in with a key, sending the signed request without offering the key first (a key
// that is not listed is refused that way too).
TEST_F(SftpKeysTest, ParamikoSignsInWithAKey) {
  const ClientKey alice = MakeKey("alice", {"-t", "rsa", "-b", "2048"});
  const ClientKey other = MakeKey("other", {"-t", "rsa", "-b", "2048"});
  StartWithKeys({alice.line});
  auto r = Paramiko(R"(
t = transport()
try:
    t.auth_publickey("alice", paramiko.RSAKey.from_private_key_file(other_key))
    print("other: accepted")
except paramiko.AuthenticationException:
    print("other: refused")
t.auth_publickey("alice", paramiko.RSAKey.from_private_key_file(alice_key))
print("server-sig-algs:", t.server_extensions.get("server-sig-algs"))
s = paramiko.SFTPClient.from_transport(t)
with s.open("/from-paramiko.txt", "w") as f:
    f.write("signed in with a key")
print("listing:", s.listdir("/"))
t.close()
)",
                    alice, other);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("other: refused"), std::string::npos) << r.output;
  // Signatures with SHA-1 ("ssh-rsa") are not offered.
  EXPECT_NE(r.output.find("server-sig-algs: b'ssh-ed25519,ecdsa-sha2-nistp256,"
                          "ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256'"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("listing: ['from-paramiko.txt']"), std::string::npos) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/from-paramiko.txt"), "signed in with a key");
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_EQ(LoginsBy("publickey"), 1u);
  EXPECT_TRUE(log_.Named("login_failed").empty());
}

// A signature that does not verify (alice's public key, signed with another private key) counts
// as a wrong password: logged, counted by the guard (which bans at the first here), and the
// connection ends at once rather than at the handshake deadline, which libssh would otherwise
// leave the client waiting for.
TEST_F(SftpKeysTest, BadSignatureCountsAsAWrongPassword) {
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  const ClientKey other = MakeKey("other", {"-t", "ed25519"});
  StartWithKeys({alice.line});
  auto r = Paramiko(R"(
logging.basicConfig(level=logging.INFO, stream=sys.stdout)
listed = paramiko.Ed25519Key.from_private_key_file(alice_key)
forged = paramiko.Ed25519Key.from_private_key_file(other_key)
forged.asbytes = listed.asbytes
t = transport()
try:
    t.auth_publickey("alice", forged)
    print("forged: accepted")
except (paramiko.AuthenticationException, paramiko.SSHException, EOFError) as e:
    print("forged: refused")
)",
                    alice, other);
  EXPECT_NE(r.output.find("forged: refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the key signature does not verify"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto failed = log_.Named("login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("user"), "alice");
  EXPECT_FALSE(failed[0].Has("reason"));
  EXPECT_EQ(log_.Count("blocked"), 1u);
  EXPECT_TRUE(log_.Named("login").empty());
}

// RSA signatures with SHA-1 are refused, and not held against the address: a client that signs
// with "ssh-rsa" is told why. server-sig-algs does not offer it (see ParamikoSignsInWithAKey), so
// paramiko is made to insist.
TEST_F(SftpKeysTest, Sha1RsaSignatureIsRefusedWithoutCounting) {
  const ClientKey alice = MakeKey("alice", {"-t", "rsa", "-b", "2048"});
  StartWithKeys({alice.line});
  auto r = Paramiko(R"(
logging.basicConfig(level=logging.INFO, stream=sys.stdout)
t = transport()
paramiko.auth_handler.AuthHandler._finalize_pubkey_algorithm = lambda self, key_type: "ssh-rsa"
try:
    t.auth_publickey("alice", paramiko.RSAKey.from_private_key_file(alice_key))
    print("ssh-rsa: accepted")
except (paramiko.AuthenticationException, paramiko.SSHException, EOFError):
    print("ssh-rsa: refused")
)",
                    alice, alice);
  EXPECT_NE(r.output.find("ssh-rsa: refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("SHA-1 (ssh-rsa) are not accepted"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(log_.Named("login_failed").empty());
  EXPECT_EQ(log_.Count("blocked"), 0u);
}

// Once the address is banned (a wrong password, the first of this connection), even a listed
// key is refused without being looked at, as a password would be.
TEST_F(SftpKeysTest, BannedAddressGetsNoKeyCheck) {
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  StartWithKeys({alice.line});
  auto r = Paramiko(R"(
t = transport()
try:
    t.auth_password("alice", "wrong")
except paramiko.AuthenticationException:
    print("password: refused")
try:
    t.auth_publickey("alice", paramiko.Ed25519Key.from_private_key_file(alice_key))
    print("key: accepted")
except paramiko.AuthenticationException:
    print("key: refused")
t.close()
)",
                    alice, alice);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("password: refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("key: refused"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto failed = log_.Named("login_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_FALSE(failed[0].Has("reason"));
  EXPECT_EQ(failed[1].Text("reason"), "address is blocked");
  EXPECT_EQ(log_.Count("blocked"), 1u);
  EXPECT_TRUE(log_.Named("login").empty());
}

// Keys that are not listed are no failures, but a client may not offer them for ever: the
// eleventh refusal ends the connection, and nothing is held against the address.
TEST_F(SftpKeysTest, EndlessKeyOffersEndTheConnection) {
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  const ClientKey other = MakeKey("other", {"-t", "ed25519"});
  StartWithKeys({alice.line});
  auto r = Paramiko(R"(
logging.basicConfig(level=logging.INFO, stream=sys.stdout)
key = paramiko.Ed25519Key.from_private_key_file(other_key)
t = transport()
refused = 0
try:
    for i in range(20):
        try:
            t.auth_publickey("alice", key)
        except paramiko.AuthenticationException:
            refused += 1
except (paramiko.SSHException, EOFError):
    pass
print("refused:", refused)
)",
                    alice, other);
  // Ten refusals, then the disconnect, which paramiko reports as the eleventh.
  EXPECT_NE(r.output.find("refused: 11\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("too many authentication failures"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(log_.Named("login_failed").empty());
  EXPECT_EQ(log_.Count("blocked"), 0u);
}

// The watch relies on libssh keeping its log level, callback and user data per thread: a watch
// in one connection's thread must neither see nor switch off another's.
TEST(KeyRequestWatchTest, LibsshLogSettingsArePerThread) {
  KeyRequestWatch watch;
  EXPECT_EQ(ssh_get_log_level(), SSH_LOG_PACKET);
  EXPECT_EQ(ssh_get_log_userdata(), &watch);
  std::jthread other([] {
    EXPECT_EQ(ssh_get_log_level(), SSH_LOG_NOLOG);
    EXPECT_EQ(ssh_get_log_userdata(), nullptr);
    { KeyRequestWatch inner; }
  });
  other.join();
  EXPECT_EQ(ssh_get_log_level(), SSH_LOG_PACKET);
  EXPECT_EQ(ssh_get_log_userdata(), &watch);
}

// rclone's SFTP backend, configured with "key_file" as a backup job would be.
TEST_F(SftpKeysTest, RcloneWithKeyFile) {
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  StartWithKeys({alice.line});
  const std::string conf = tmp_.path() + "/rclone.conf";
  WriteHostFile(conf, "[quill]\ntype = sftp\nhost = 127.0.0.1\nport = " + port_ +
                          "\nuser = alice\nkey_file = " + alice.file +
                          "\nshell_type = none\nmd5sum_command = none\nsha1sum_command = none\n");
  const std::string src = tmp_.path() + "/backup";
  std::filesystem::create_directories(src + "/sub");
  const std::string data = Pattern(300000, 11);
  WriteHostFile(src + "/sub/data.bin", data);
  WriteHostFile(src + "/notes.txt", "notes");
  const std::vector<std::string> env = {"RCLONE_CONFIG=" + conf, "HOME=" + tmp_.path()};
  auto r = RunClient({"rclone", "copy", src, "quill:backup"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/backup/sub/data.bin"), data);
  EXPECT_EQ(ReadHostFile(Home() + "/backup/notes.txt"), "notes");
  r = RunClient({"rclone", "lsf", "-R", "quill:backup"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("sub/data.bin"), std::string::npos) << r.output;
  EXPECT_GE(LoginsBy("publickey"), 2u);
  EXPECT_TRUE(log_.Named("login_failed").empty());
}

// Why FUSE cannot mount here, or empty when it can try.
std::string NoFuse() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return "";
}

// sshfs mounts the home with a key; files written through the mount arrive, files on the server
// are read through it.
TEST_F(SftpKeysTest, SshfsMountsWithAKey) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << "FUSE: " << why;
  const ClientKey alice = MakeKey("alice", {"-t", "ed25519"});
  StartWithKeys({alice.line});
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/on-server.txt", "from the server");
  const std::string mnt = tmp_.path() + "/mnt";
  std::filesystem::create_directories(mnt);
  auto r = RunClient({"sshfs", "-p", port_, "-o", "IdentityFile=" + alice.file, "-o",
                      "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                      "-o", "UserKnownHostsFile=/dev/null", "-o", "PasswordAuthentication=no", "-F",
                      "/dev/null", "alice@127.0.0.1:/", mnt});
  // fusermount3 reports why the kernel would not mount (no permission in a container, say).
  if (r.exit_code != 0 && r.output.find("fusermount") != std::string::npos) {
    GTEST_SKIP() << "FUSE cannot mount here: " << r.output;
  }
  ASSERT_EQ(r.exit_code, 0) << r.output;
  struct Unmount {
    std::string dir;
    ~Unmount() { RunClient({"fusermount3", "-u", "-z", dir}); }
  } unmount{mnt};
  EXPECT_EQ(ReadHostFile(mnt + "/on-server.txt"), "from the server");
  const std::string data = Pattern(200000, 12);
  WriteHostFile(mnt + "/through-mount.bin", data);
  auto u = RunClient({"fusermount3", "-u", mnt});
  EXPECT_EQ(u.exit_code, 0) << u.output;
  EXPECT_EQ(ReadHostFile(Home() + "/through-mount.bin"), data);
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_EQ(LoginsBy("publickey"), 1u);
}

}  // namespace
}  // namespace tarnwick::sftpd
