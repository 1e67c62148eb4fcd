// Peers on a slow line, over every file protocol of the set: a download read slowly but steadily
// arrives whole however long the server's send queue takes to drain, and one that stops being
// read ends once nothing has moved for the idle limit. The line is a relay on loopback
// (support/slow_link.h) between a real client and the server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/net.h"
#include "ftpengine/raw_client.h"
#include "server/test_util.h"
#include "support/host_files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/slow_link.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using ftpd::engine::testing::FtpReply;
using ftpd::engine::testing::RawClient;
using testing::kPassword;
using testing::LoopbackSrv;
using testutil::SlowLink;

// The idle limit of every protocol in these tests. A slow transfer lasts several of them.
constexpr std::chrono::milliseconds kIdle = 1s;
// The file: larger than the send queue a loopback connection grows (about 4 MiB of buffer), so
// that the server has to wait for the peer to drain it.
constexpr size_t kFileSize = 5 << 20;
// The slow part of the line: 10 KB/s for the first 32 KiB (over three idle limits), then full
// speed. At that pace a writer waiting for a full send queue to become writable waits far longer
// than the idle limit, and an SFTP client that asks for the next 32 KiB only once one has
// arrived sends nothing for longer than it either; yet bytes move all the time.
constexpr SlowLink::Options kSlowStart{.slice = 1 << 10, .period = 100ms, .slow_bytes = 32 << 10};
// A reader that paces itself as curl --limit-rate does: a burst, then a pause longer than the
// idle limit, four times over (about 11 KB/s on average), then full speed.
constexpr SlowLink::Options kPaced{.slice = 16 << 10, .period = 1500ms, .slow_bytes = 64 << 10};
// A peer that takes 16 KiB and then nothing more.
constexpr SlowLink::Options kStops{.slice = 1 << 10, .period = 100ms, .stall_after = 16 << 10};

struct SlowRow {
  std::string protocol;
  std::string tls_mode;
};

void PrintTo(const SlowRow& row, std::ostream* os) { *os << row.protocol << " " << row.tls_mode; }

std::string RowName(const ::testing::TestParamInfo<SlowRow>& info) {
  return info.param.protocol + (info.param.tls_mode.empty() ? "" : "_" + info.param.tls_mode);
}

// What one download through the line gave.
struct Download {
  std::string data;    // what the client received
  std::string ending;  // FTP: the transfer's final reply; SFTP: the client's output
  bool ok = false;     // the client reported success
};

class SlowPeersTest : public testing::RealServersTest,
                      public ::testing::WithParamInterface<SlowRow> {
 protected:
  void SetUp() override {
    RealServersTest::SetUp();
    ASSERT_EQ(::mkdir(Path("share/alice").c_str(), 0755), 0);
    file_ = testutil::Pattern(kFileSize, 7);
    testutil::WriteHostFile(Path("share/alice/big.bin"), file_);
    config::ServerConfig srv =
        LoopbackSrv(GetParam().protocol, testutil::FreePort(), GetParam().tls_mode);
    srv.IdleTimeoutMinutes = 1;  // kIdle, through Limits
    cfg.Servers = {srv};
    Limits limits;
    limits.FtpData = kIdle;
    limits.Sftp.IdleMinute = kIdle;
    limits.Sftp.KeepaliveEvery = kIdle / 4;
    limits.Sftp.KeepaliveMissed = 4;
    auto set = Start(true, DefaultBuilders(limits));
    ASSERT_TRUE(set) << set.error().message();
    set_ = std::move(*set);
  }

  void TearDown() override {
    if (set_) {
      EXPECT_FALSE(set_->Stop());
    }
  }

  Download Fetch(const SlowLink::Options& line) {
    return GetParam().protocol == "sftp" ? FetchSftp(line) : FetchFtp(line);
  }

  // RETR over FTP or explicit FTPS (PROT P), the data connection through the line; the client
  // reads it to its end in a thread of its own, as fast as the line lets it.
  Download FetchFtp(const SlowLink::Options& line) {
    Download d;
    const bool tls = GetParam().protocol == "ftps";
    RawClient cl(set_->Addr(0));
    if (!cl.ok() || cl.Read().code != 220) return d;
    if (tls && (cl.Cmd("AUTH TLS").code != 234 || !cl.StartTLS() || cl.Cmd("PBSZ 0").code != 200 ||
                cl.Cmd("PROT P").code != 200)) {
      ADD_FAILURE() << "no TLS on the control connection";
      return d;
    }
    if (cl.Cmd("USER alice").code != 331 || cl.Cmd("PASS " + std::string(kPassword)).code != 230) {
      ADD_FAILURE() << "login failed";
      return d;
    }
    const FtpReply epsv = cl.Cmd("EPSV");
    const size_t bars = epsv.text.find("(|||");
    if (epsv.code != 229 || bars == std::string::npos) {
      ADD_FAILURE() << epsv.text;
      return d;
    }
    const int port = std::atoi(epsv.text.c_str() + bars + 4);
    auto link = std::make_unique<SlowLink>("127.0.0.1:" + std::to_string(port), line);
    auto data = DialTCP(link->Addr(), 5s);
    if (!data) {
      ADD_FAILURE() << data.error().message();
      return d;
    }
    if (FtpReply r = cl.Cmd("RETR big.bin"); r.code != 150) {
      ADD_FAILURE() << r.text;
      return d;
    }
    std::jthread reader([&] { d.data = ReadData(**data, tls); });
    const FtpReply end = cl.Read(60s);
    d.ending = end.text;
    d.ok = end.code == 226;
    // A transfer the server ended leaves the line stalled: closing it ends the reader.
    if (!d.ok) link.reset();
    reader.join();
    return d;
  }

  // The data connection to its end (or the line's), plain or as a TLS client.
  static std::string ReadData(Conn& c, bool tls) {
    if (!tls) return testutil::ReadToEnd(c, 60s);
    std::string out;
    auto fd = c.DupFd();
    if (!fd) return out;
    const timeval tv{60, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd->get());
    if (SSL_connect(ssl) == 1) {
      char buf[65536];
      size_t n = 0;
      while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) out.append(buf, n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
  }

  // OpenSSH's sftp through the line ("get"), which keeps many reads in flight: the server's queue
  // is as full as the client's window lets it be.
  Download FetchSftp(const SlowLink::Options& line) {
    Download d;
    SlowLink link(set_->Addr(0), line);
    const std::string port = link.Addr().substr(link.Addr().rfind(':') + 1);
    const std::string local = Path("got.bin");
    const std::string batch = Write("batch", "get big.bin " + local + "\n");
    auto child =
        testutil::Child::Start({"sshpass", "-p", std::string(kPassword), "sftp", "-oBatchMode=no",
                                "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                                "-oPubkeyAuthentication=no", "-oLogLevel=ERROR", "-P", port, "-b",
                                batch, "alice@127.0.0.1"});
    if (!child) {
      ADD_FAILURE() << "cannot start sftp";
      return d;
    }
    if (line.stall_after != UINT64_MAX) {
      // Nothing ends on the client's side of a stalled line: wait for the server to give up.
      log.WaitFor(events::kDownloadFailed, 1, 60s);
      return d;  // the line closes as `link` goes, and the client with it
    }
    d.ok = child->Wait(120s) == 0;
    d.ending = child->output();
    d.data = testutil::ReadHostFile(local);
    return d;
  }

  std::string file_;
  std::unique_ptr<Server> set_;
};

// The peer takes every byte, only slowly: nothing may time it out.
TEST_P(SlowPeersTest, ASlowSteadyReaderGetsTheWholeFile) {
  const Download d = Fetch(kSlowStart);
  EXPECT_TRUE(d.ok) << d.ending;
  EXPECT_EQ(d.data.size(), file_.size());
  EXPECT_TRUE(d.data == file_);
  EXPECT_EQ(log.Count(events::kDownloadFailed), 0u);
  EXPECT_EQ(log.Count(events::kIdleTimeout), 0u);
  EXPECT_EQ(log.Count(events::kKeepaliveTimeout), 0u);
  EXPECT_EQ(log.WaitFor(events::kDownload, 1, 30s).size(), 1u);
}

// Pauses longer than the idle limit between bursts do not cut a reader off while its average
// keeps up.
TEST_P(SlowPeersTest, APacedReaderGetsTheWholeFile) {
  if (GetParam().protocol == "sftp") {
    // An SFTP client asks for each block and answers our keep-alive requests; one that answers
    // nothing for several keep-alive periods is gone, however it paced itself before.
    GTEST_SKIP() << "SFTP holds a silent client to its keep-alive limit";
  }
  const Download d = Fetch(kPaced);
  EXPECT_TRUE(d.ok) << d.ending;
  EXPECT_TRUE(d.data == file_);
  EXPECT_EQ(log.Count(events::kDownloadFailed), 0u);
}

// The peer stops taking bytes: the transfer ends after the idle limit, as a failed download.
TEST_P(SlowPeersTest, APeerThatStopsReadingIsCutOff) {
  const Download d = Fetch(kStops);
  EXPECT_FALSE(d.ok);
  EXPECT_LT(d.data.size(), file_.size());
  auto failed = log.WaitFor(events::kDownloadFailed, 1, 60s);
  ASSERT_EQ(failed.size(), 1u);
  if (GetParam().protocol == "sftp") {
    EXPECT_EQ(log.Count(events::kIdleTimeout) + log.Count(events::kKeepaliveTimeout), 1u);
  } else {
    EXPECT_NE(d.ending.find("426 "), std::string::npos) << d.ending;
    EXPECT_NE(failed[0].Text("error").find("i/o timeout"), std::string::npos)
        << failed[0].Text("error");
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SlowPeersTest,
                         ::testing::Values(SlowRow{"ftp", ""}, SlowRow{"ftps", "explicit"},
                                           SlowRow{"sftp", ""}),
                         RowName);

}  // namespace
}  // namespace tarnwick::server
