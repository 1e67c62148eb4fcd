// Real clients against the engine on loopback: curl (FTP passive and active, explicit and
// implicit FTPS) and lftp (mirroring trees both ways over FTP and explicit FTPS).
#include "ftpengine/test_util.h"

namespace tarnwick::ftpd::engine::testing {
namespace {

using namespace std::chrono_literals;

enum class Mode { kPlain, kExplicit, kImplicit };

std::string ModeName(Mode m) {
  switch (m) {
    case Mode::kPlain:
      return "Plain";
    case Mode::kExplicit:
      return "Explicit";
    case Mode::kImplicit:
      return "Implicit";
  }
  return "";
}

DriverOptions OptionsFor(Mode m, const std::string& root) {
  DriverOptions o;
  o.root = root;
  if (m != Mode::kPlain) o.tls = TestTLSConfig();
  if (m == Mode::kExplicit) o.tls_required = TLSRequirement::kMandatoryEncryption;
  if (m == Mode::kImplicit) o.tls_required = TLSRequirement::kImplicitEncryption;
  return o;
}

struct CurlCase {
  Mode mode;
  bool active;
};

class CurlTest : public ::testing::TestWithParam<CurlCase> {
 protected:
  void SetUp() override {
    server_root_ = dir_.path() + "/srv";
    local_ = dir_.path() + "/local";
    fs::create_directories(server_root_);
    fs::create_directories(local_);
    srv_ = std::make_unique<TestServer>(OptionsFor(GetParam().mode, server_root_));
  }

  std::string Url(const std::string& path) const {
    const std::string scheme = GetParam().mode == Mode::kImplicit ? "ftps" : "ftp";
    return scheme + "://127.0.0.1:" + std::to_string(srv_->port()) + path;
  }

  // curl with the account, the mode's TLS options and `args`; fails the test on a non-zero exit
  // unless `expect_ok` is false.
  ProcessResult Curl(std::vector<std::string> args, bool expect_ok = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-u",
                                     std::string(kUser) + ":" + std::string(kPassword)};
    if (GetParam().mode != Mode::kPlain) argv.push_back("-k");
    if (GetParam().mode == Mode::kExplicit) argv.push_back("--ssl-reqd");
    if (GetParam().active) {
      argv.push_back("-P");
      argv.push_back("127.0.0.1");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProgram(argv, 90s);
    if (expect_ok) {
      EXPECT_EQ(r.status, 0) << r.output;
    }
    return r;
  }

  TempDir dir_;
  std::string server_root_;
  std::string local_;
  std::unique_ptr<TestServer> srv_;
};

TEST_P(CurlTest, UploadDownloadResumeAppend) {
  const std::string big = Pattern(3 << 20, 7);
  WriteFile(local_ + "/up.bin", big);
  Curl({"-T", local_ + "/up.bin", Url("/up.bin")});
  EXPECT_TRUE(SameBytes(ReadHostFile(server_root_ + "/up.bin"), big));

  Curl({"-o", local_ + "/down.bin", Url("/up.bin")});
  EXPECT_TRUE(SameBytes(ReadHostFile(local_ + "/down.bin"), big));

  // Resumed download: the local file holds the first part.
  WriteFile(local_ + "/part.bin", big.substr(0, 1000000));
  Curl({"-C", "-", "-o", local_ + "/part.bin", Url("/up.bin")});
  EXPECT_TRUE(SameBytes(ReadHostFile(local_ + "/part.bin"), big));

  // Resumed upload: the server holds the first part.
  WriteFile(server_root_ + "/resume.bin", big.substr(0, 1234567));
  WriteFile(local_ + "/resume.bin", big);
  Curl({"-C", "-", "-T", local_ + "/resume.bin", Url("/resume.bin")});
  EXPECT_TRUE(SameBytes(ReadHostFile(server_root_ + "/resume.bin"), big));

  WriteFile(local_ + "/tail.txt", "tail\n");
  WriteFile(server_root_ + "/log.txt", "head\n");
  Curl({"--append", "-T", local_ + "/tail.txt", Url("/log.txt")});
  EXPECT_EQ(ReadHostFile(server_root_ + "/log.txt"), "head\ntail\n");

  // An empty file both ways.
  WriteFile(local_ + "/empty", "");
  Curl({"-T", local_ + "/empty", Url("/empty")});
  Curl({"-o", local_ + "/empty.back", Url("/empty")});
  EXPECT_TRUE(fs::exists(server_root_ + "/empty"));
  EXPECT_EQ(ReadHostFile(local_ + "/empty.back"), "");

  ProcessResult missing = Curl({"-o", local_ + "/x", Url("/missing.bin")}, false);
  EXPECT_EQ(missing.status, 78) << missing.output;  // "remote file not found", from our 550
}

TEST_P(CurlTest, Listings) {
  WriteFile(server_root_ + "/dir/b.txt", "bb");
  WriteFile(server_root_ + "/dir/a.txt", "a");
  fs::create_directories(server_root_ + "/dir/sub");
  // Listings travel as ASCII, which curl turns into local line ends.
  ProcessResult names = Curl({"-l", Url("/dir/")});
  EXPECT_EQ(names.output, "a.txt\nb.txt\nsub\n");
  ProcessResult long_list = Curl({Url("/dir/")});
  EXPECT_NE(long_list.output.find("-rw-"), std::string::npos) << long_list.output;
  EXPECT_NE(long_list.output.find(" 2 "), std::string::npos) << long_list.output;
  EXPECT_NE(long_list.output.find("b.txt\n"), std::string::npos) << long_list.output;
  EXPECT_NE(long_list.output.find("\ndrwx"), std::string::npos) << long_list.output;
  ProcessResult mlsd = Curl({"-X", "MLSD", Url("/dir/")});
  EXPECT_NE(mlsd.output.find("type=dir;"), std::string::npos) << mlsd.output;
  EXPECT_NE(mlsd.output.find("size=2;"), std::string::npos) << mlsd.output;
}

TEST_P(CurlTest, QuoteCommands) {
  WriteFile(server_root_ + "/old.txt", "x");
  WriteFile(server_root_ + "/gone.txt", "y");
  WriteFile(server_root_ + "/stamp.txt", "z");
  Curl({"-Q", "MKD newdir", "-Q", "RNFR old.txt", "-Q", "RNTO newdir/new.txt", "-Q",
        "DELE gone.txt", "-Q", "MFMT 20210304050607 stamp.txt", Url("/")});
  EXPECT_TRUE(fs::is_directory(server_root_ + "/newdir"));
  EXPECT_EQ(ReadHostFile(server_root_ + "/newdir/new.txt"), "x");
  EXPECT_FALSE(fs::exists(server_root_ + "/old.txt"));
  EXPECT_FALSE(fs::exists(server_root_ + "/gone.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((server_root_ + "/stamp.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);  // 2021-03-04T05:06:07Z
  // A refused quote command fails the run with the server's reply.
  ProcessResult bad = Curl({"-Q", "DELE nothing.txt", Url("/")}, false);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("550"), std::string::npos) << bad.output;
}

// curl takes each TLS 1.3 session ticket for one resumption only. Unless the server hands it a
// new one after every resumed data connection, only its first file resumes; every later one
// costs both sides a full handshake, and a server that insists on resumption refuses it.
TEST(CurlSessions, EveryDataConnectionResumesTheSession) {
  TempDir dir;
  const std::string root = dir.path() + "/srv";
  fs::create_directories(root);
  TestServer srv(OptionsFor(Mode::kExplicit, root));
  std::string files;
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir.path() + "/f" + std::to_string(i) + ".txt";
    WriteFile(path, "file " + std::to_string(i));
    files += (i == 0 ? "" : ",") + path;
  }
  ProcessResult r =
      RunProgram({"curl", "-sS", "-v", "--max-time", "60", "-k", "--ssl-reqd", "-u",
                  std::string(kUser) + ":" + std::string(kPassword), "-T", "{" + files + "}",
                  "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/"},
                 90s);
  ASSERT_EQ(r.status, 0) << r.output;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadHostFile(root + "/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  }
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = r.output.find(what); at != std::string::npos;
         at = r.output.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  // A resumed handshake carries no certificate: the only one is the control connection's.
  EXPECT_EQ(count("SSL re-using session ID"), size_t{kFiles}) << r.output;
  EXPECT_EQ(count("TLS handshake, Certificate (11)"), 1u) << r.output;
}

// Python's ftplib ends each protected transfer with a TLS shutdown both ways. Since Python 3.11.4
// it no longer ignores a connection that closes without a close_notify: the upload then fails on
// the client's side although the file arrived.
TEST(FtplibSessions, StrictShutdownAfterUploadDownloadAndListing) {
  TempDir dir;
  const std::string root = dir.path() + "/srv";
  fs::create_directories(root);
  TestServer srv(OptionsFor(Mode::kExplicit, root));
  const std::string script = R"(
import ftplib, io, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
class Client(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size
f = Client(context=ctx, timeout=30)
f.connect("127.0.0.1", int(sys.argv[1]))
f.login(sys.argv[2], sys.argv[3])
f.prot_p()
for i in range(3):
    f.storbinary("STOR up%d.txt" % i, io.BytesIO(b"upload %d" % i))
got = io.BytesIO()
f.retrbinary("RETR up1.txt", got.write)
assert got.getvalue() == b"upload 1", got.getvalue()
assert sorted(f.nlst()) == ["up0.txt", "up1.txt", "up2.txt"], f.nlst()
f.quit()
print("done")
)";
  ProcessResult r = RunProgram({"/usr/bin/python3", "-c", script, std::to_string(srv.port()),
                                std::string(kUser), std::string(kPassword)},
                               60s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "done\n");
  EXPECT_EQ(ReadHostFile(root + "/up2.txt"), "upload 2");
}

// Active mode over explicit FTPS is left out: curl 7.88 fails it on its own side before any
// data connection (curl/curl#10666, "sa_addr inet_ntop() failed"); lftp covers it below.
INSTANTIATE_TEST_SUITE_P(Clients, CurlTest,
                         ::testing::Values(CurlCase{Mode::kPlain, false},
                                           CurlCase{Mode::kPlain, true},
                                           CurlCase{Mode::kExplicit, false},
                                           CurlCase{Mode::kImplicit, false}),
                         [](const auto& info) {
                           return ModeName(info.param.mode) +
                                  (info.param.active ? "Active" : "Passive");
                         });

// ---- lftp ----

struct LftpCase {
  Mode mode;
  bool active;
};

class LftpTest : public ::testing::TestWithParam<LftpCase> {};

TEST_P(LftpTest, MirrorUpAndDown) {
  TempDir dir;
  const std::string server_root = dir.path() + "/srv";
  const std::string src = dir.path() + "/src";
  const std::string back = dir.path() + "/back";
  fs::create_directories(server_root);
  WriteFile(src + "/top.txt", "top level\n");
  WriteFile(src + "/empty.txt", "");
  WriteFile(src + "/a/one.bin", Pattern(200000, 1));
  WriteFile(src + "/a/b/two.bin", Pattern(1 << 20, 2));
  WriteFile(src + "/a/b/c/three name.txt", "spaces in the name\n");
  fs::create_directories(src + "/emptydir");
  for (int i = 0; i < 20; ++i) WriteFile(src + "/many/f" + std::to_string(i), Pattern(4096, i));

  TestServer srv(OptionsFor(GetParam().mode, server_root));
  std::string script =
      "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; "
      "set net:reconnect-interval-base 1; ";
  script += GetParam().active ? "set ftp:passive-mode false; " : "set ftp:passive-mode true; ";
  if (GetParam().mode == Mode::kExplicit) {
    script +=
        "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true; "
        "set ssl:verify-certificate no; ";
  } else {
    script += "set ftp:ssl-allow false; ";
  }
  script += "open -u '" + std::string(kUser) + "," + std::string(kPassword) + "' -p " +
            std::to_string(srv.port()) + " ftp://127.0.0.1; ";
  script += "mirror -R --no-perms '" + src + "' /up; ";
  script += "mirror --no-perms /up '" + back + "'; ";
  ProcessResult r = RunProgram({"lftp", "-c", script}, 120s, {"HOME=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(SameTree(Tree(server_root + "/up"), Tree(src)));
  EXPECT_TRUE(SameTree(Tree(back), Tree(src)));
}

INSTANTIATE_TEST_SUITE_P(Clients, LftpTest,
                         ::testing::Values(LftpCase{Mode::kPlain, false},
                                           LftpCase{Mode::kPlain, true},
                                           LftpCase{Mode::kExplicit, false},
                                           LftpCase{Mode::kExplicit, true}),
                         [](const auto& info) {
                           return ModeName(info.param.mode) +
                                  (info.param.active ? "Active" : "Passive");
                         });

}  // namespace
}  // namespace tarnwick::ftpd::engine::testing
