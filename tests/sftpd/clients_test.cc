// Real clients against the server on loopback: OpenSSH's sftp, curl and Python's paramiko.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sftpd/server_fixture.h"

namespace tarnwick::sftpd {
namespace {

using testing::HostExists;
using testutil::Pattern;
using testing::ReadHostFile;
using testing::RunClient;
using testing::WriteHostFile;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SftpClientsTest : public testing::ServerTest {};

TEST_F(SftpClientsTest, OpenSshPutGetListRenameRemoveMkdir) {
  StartServer();
  const std::string local = tmp_.path() + "/local.bin";
  const std::string back = tmp_.path() + "/back.bin";
  const std::string data = Pattern(3 << 20, 1);
  WriteHostFile(local, data);

  // One client session runs the whole script, and the log counts below follow from it: two mkdir,
  // two put, one get and one rename, while rmdir and rm together make the two "delete" entries. A
  // command added here changes those counts.
  auto r = Sftp(
      "mkdir docs\n"
      "put " +
      local +
      " docs/file.bin\n"
      "ls -l docs\n"
      "rename docs/file.bin docs/renamed.bin\n"
      "get docs/renamed.bin " +
      back +
      "\n"
      "mkdir gone\n"
      "rmdir gone\n"
      "put " +
      local +
      " extra.bin\n"
      "rm extra.bin\n");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The bytes have gone up, through a rename and back down, so this one comparison covers both
  // directions.
  EXPECT_EQ(ReadHostFile(back), data);
  EXPECT_EQ(ReadHostFile(Home() + "/docs/renamed.bin"), data);
  EXPECT_FALSE(HostExists(Home() + "/docs/file.bin"));
  EXPECT_FALSE(HostExists(Home() + "/gone"));
  EXPECT_FALSE(HostExists(Home() + "/extra.bin"));
  // "ls -l" shows the long name.
  EXPECT_NE(r.output.find("-rw-r--r--"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("file.bin"), std::string::npos) << r.output;

  // The client can exit before the server has finished logging. Without this wait the checks on
  // the last message and on the counts would race with the server.
  ASSERT_TRUE(WaitForEvent("disconnect"));
  const auto messages = log_.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "connect");
  EXPECT_EQ(messages.back(), "disconnect");
  auto login = log_.Named("login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].Text("proto"), "sftp");
  EXPECT_EQ(login[0].Text("user"), "alice");
  EXPECT_NE(login[0].Text("remote").find("127.0.0.1:"), std::string::npos);
  auto uploads = log_.Named("upload");
  // The second upload is extra.bin: it was stored in full before rm deleted it, so it still
  // counts.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Text("path"), "/docs/file.bin");
  EXPECT_EQ(uploads[0].Text("bytes"), std::to_string(data.size()));
  EXPECT_EQ(uploads[0].Text("user"), "alice");
  EXPECT_EQ(log_.Count("download"), 1u);
  EXPECT_EQ(log_.Count("rename"), 1u);
  EXPECT_EQ(log_.Count("mkdir"), 2u);
  EXPECT_EQ(log_.Count("delete"), 2u);
}

TEST_F(SftpClientsTest, OpenSshResumes) {
  StartServer();
  const std::string data = Pattern(2 << 20, 2);
  const std::string local = tmp_.path() + "/full.bin";
  WriteHostFile(local, data);
  // Half of the file is on the server already; reput sends the rest.
  std::filesystem::create_directories(Home());
  // The server holds the first 1 MiB of 2 MiB. The resumed upload has to write from offset 1048576
  // on without cutting off what is there, or the final comparison fails.
  WriteHostFile(Home() + "/up.bin", data.substr(0, 1 << 20));
  // Half of another is here already; reget fetches the rest.
  WriteHostFile(Home() + "/down.bin", data);
  const std::string partial = tmp_.path() + "/partial.bin";
  // 700000 is not a multiple of 32 KiB, so the download resumes at an uneven offset and has
  // 2097152 - 700000 = 1397152 bytes left to fetch.
  WriteHostFile(partial, data.substr(0, 700000));

  auto r = Sftp("reput " + local + " up.bin\nreget down.bin " + partial + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/up.bin"), data);
  EXPECT_EQ(ReadHostFile(partial), data);
}

// The client renegotiates keys every MiB: transfers go on across each key exchange.
TEST_F(SftpClientsTest, OpenSshAcrossRekeys) {
  StartServer();
  // 8 MiB in each direction against a limit of 1 MiB makes the keys change several times during
  // the upload and again during the download.
  const std::string data = Pattern(8 << 20, 4);
  const std::string local = tmp_.path() + "/rekey.bin";
  const std::string back = tmp_.path() + "/rekey-back.bin";
  WriteHostFile(local, data);
  // The user and password are spelled out because the extra client options come after them in the
  // parameter list.
  auto r = Sftp("put " + local + " rekey.bin\nget rekey.bin " + back + "\n", "alice", "secret",
                {"-oRekeyLimit=1M"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/rekey.bin"), data);
  EXPECT_EQ(ReadHostFile(back), data);
}

TEST_F(SftpClientsTest, WithoutDeleteNoOverwrite) {
  testing::ServerSetup setup;
  // Read, write and list, without delete. Replacing a file destroys its old content, so it needs
  // the delete permission as well as write.
  setup.accounts[0].perms = "rwl";
  StartServer(setup);
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/keep.txt", "original");
  const std::string local = tmp_.path() + "/new.txt";
  WriteHostFile(local, "replacement");

  auto r = Sftp("put " + local + " keep.txt\n");
  EXPECT_NE(r.exit_code, 0) << r.output;
  // Leaves out the first letter, so the check passes whether the client writes it as a capital or
  // not.
  EXPECT_NE(r.output.find("ermission denied"), std::string::npos) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/keep.txt"), "original");
  // A new name is fine.
  r = Sftp("put " + local + " fresh.txt\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/fresh.txt"), "replacement");
  auto denied = log_.Named("denied");
  ASSERT_FALSE(denied.empty());
  // The refusal comes at the open, before any data is written, which is why the old content
  // survives.
  EXPECT_EQ(denied[0].Text("op"), "open");
  EXPECT_EQ(denied[0].Text("path"), "/keep.txt");
}

// The guard's upload limit reaches the file system: the write that crosses it fails, and the
// created file is removed.
TEST_F(SftpClientsTest, UploadLimitFromTheGuard) {
  testing::ServerSetup setup;
  config::SecurityConfig security;
  security.MaxUploadMB = 1;
  setup.security = security;
  StartServer(setup);
  const std::string big = tmp_.path() + "/big.bin";
  const std::string fits = tmp_.path() + "/fits.bin";
  // The limit of 1 MiB is inclusive: 1048577 bytes are one too many, while the 1048576 bytes of
  // the other file must pass.
  WriteHostFile(big, Pattern((1 << 20) + 1, 5));
  WriteHostFile(fits, Pattern(1 << 20, 6));
  auto r = Sftp("put " + big + " big.bin\n");
  EXPECT_NE(r.exit_code, 0) << r.output;
  // OpenSSH's client shows its own text for status 4, not the message.
  EXPECT_NE(r.output.find("Failure"), std::string::npos) << r.output;
  EXPECT_FALSE(HostExists(Home() + "/big.bin"));
  r = Sftp("put " + fits + " fits.bin\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadHostFile(Home() + "/fits.bin").size(), size_t{1} << 20);
  // Two runs of the client are two connections, so the log is complete only after the second
  // disconnect.
  ASSERT_TRUE(WaitForEvent("disconnect", 2));
  auto failed = log_.Named("upload_failed");
  // One entry for two uploads: the file of exactly 1 MiB must not be logged as failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("path"), "/big.bin");
  EXPECT_EQ(failed[0].Text("error"), "file is larger than the upload limit");
}

TEST_F(SftpClientsTest, CurlUploadAndDownload) {
  StartServer();
  const std::string data = Pattern(1 << 20, 3);
  const std::string local = tmp_.path() + "/c.bin";
  const std::string back = tmp_.path() + "/c-back.bin";
  WriteHostFile(local, data);
  // The server's host key is unknown to curl, hence --insecure. The folder /sub does not exist
  // yet, and --ftp-create-dirs makes curl create it before the upload.
  auto up = RunClient({"curl", "-sS", "--insecure", "-u", "alice:secret", "--ftp-create-dirs", "-T",
                       local, Url("/sub/c.bin")});
  ASSERT_EQ(up.exit_code, 0) << up.output;
  EXPECT_EQ(ReadHostFile(Home() + "/sub/c.bin"), data);
  auto down =
      RunClient({"curl", "-sS", "--insecure", "-u", "alice:secret", "-o", back, Url("/sub/c.bin")});
  ASSERT_EQ(down.exit_code, 0) << down.output;
  EXPECT_EQ(ReadHostFile(back), data);
  // A missing file is an error to curl.
  auto missing = RunClient(
      {"curl", "-sS", "--insecure", "-u", "alice:secret", "-o", back, Url("/nothing-here")});
  // The login is the same as in the runs that worked, so the path is what makes curl fail.
  EXPECT_NE(missing.exit_code, 0);
}

// Replies are paced to what the client's window adjusts show it has read. A client that grants
// more window only once most of it is used (paramiko, told to wait for 90% of a 4 MiB window)
// must still get the whole file, not wait for ever behind the pacing.
TEST_F(SftpClientsTest, ClientThatAdjustsItsWindowLateStillGetsEverything) {
  StartServer();
  std::filesystem::create_directories(Home());
  // The size is chosen against the window in the script. The threshold is 9/10 of 4194304, or
  // 3774873 bytes, and the file has 3145728. The client therefore reaches the end of the file
  // without granting more window, and a server that waited for an adjustment would stall.
  const std::string data = Pattern(3 << 20, 7);
  WriteHostFile(Home() + "/late.bin", data);
  const std::string script = tmp_.path() + "/late.py";
  // The port comes in as the first argument and the target file as the second. The threshold is
  // set before the file is opened, so it holds for the whole download; prefetch asks for all of
  // the file up front, which keeps many replies outstanding at once.
  WriteHostFile(script, R"(
import sys, paramiko
t = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
t.connect(username="alice", password="secret")
window = 4 << 20
s = paramiko.SFTPClient.from_transport(t, window_size=window)
s.sock.in_window_threshold = window * 9 // 10
with s.open("/late.bin") as f, open(sys.argv[2], "wb") as out:
    f.prefetch()
    out.write(f.read())
s.close()
t.close()
)");
  const std::string back = tmp_.path() + "/late-back.bin";
  auto r = RunClient({"/usr/bin/python3", script, port_, back}, {}, {}, std::chrono::seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Compares inside EXPECT_TRUE so that a difference does not print two strings of 3 MiB.
  EXPECT_TRUE(ReadHostFile(back) == data) << "the copy differs";
}

// Python's paramiko sends what the other two cannot: posix-rename, setstat, symlink.
TEST_F(SftpClientsTest, ParamikoPosixRenameSetstatSymlink) {
  StartServer();
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/a.txt", "aaa");
  WriteHostFile(Home() + "/b.txt", "bbb");
  const std::string script = tmp_.path() + "/client.py";
  // The steps depend on each other. The plain rename has to fail and leave /b.txt in place,
  // because posix_rename then moves that same file. The times are set after the truncation, which
  // would itself change the modification time. Errors expected by the test are caught and printed,
  // so any other exception ends the script with a failing exit code.
  WriteHostFile(script, R"(
import sys, paramiko
t = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
t.connect(username="alice", password="secret")
s = paramiko.SFTPClient.from_transport(t)
try:
    s.rename("/b.txt", "/a.txt")
    print("rename: ok")
except IOError as e:
    print("rename: error", e)
s.posix_rename("/b.txt", "/a.txt")
print("posix_rename: ok")
s.truncate("/a.txt", 2)
s.chmod("/a.txt", 0o600)
s.utime("/a.txt", (1500000000, 1500000000))
print("setstat: ok")
try:
    s.symlink("/a.txt", "/link")
    print("symlink: ok")
except IOError as e:
    print("symlink: error", e)
print("home:", s.normalize("."))
s.close()
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("rename: error"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("posix_rename: ok"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("setstat: ok"), std::string::npos) << r.output;
  // The text after "error" is the server's own message, so this also checks that the reason
  // reaches the client.
  EXPECT_NE(r.output.find("symlink: error operation unsupported"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("home: /"), std::string::npos) << r.output;
  // "bbb" cut to two bytes: the content shows that /b.txt replaced /a.txt and that the truncation
  // came after it.
  EXPECT_EQ(ReadHostFile(Home() + "/a.txt"), "bb");
  EXPECT_FALSE(HostExists(Home() + "/b.txt"));
  EXPECT_FALSE(HostExists(Home() + "/link"));
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The server must apply the client's time as it was sent, and nothing later in the session may
  // touch the file again.
  EXPECT_EQ(st.st_mtime, 1500000000);
}

}  // namespace
}  // namespace tarnwick::sftpd
