// Data connections and transfers of a client.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "ftpd/engine/internal/client.h"
#include "ftpd/engine/internal/listing.h"
#include "tls/tls.h"

namespace tarnwick::ftpd::engine {

namespace {

// Bytes moved per read and write on files and data connections.
constexpr size_t kTransferChunk = 256 * 1024;
// Bytes moved per splice or sendfile call, and the pipe size asked for: larger calls cost less
// per byte, and 1 MiB is the largest pipe an unprivileged process gets by default.
constexpr size_t kSpliceChunk = 1024 * 1024;
// Listing text written per data-connection write.
constexpr size_t kListingChunk = 64 * 1024;

std::string_view AsChars(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "read tcp <local>-><remote>", the way the connection names its own errors.
std::string ConnOp(std::string_view op, const Conn& conn) {
  std::string s(op);
  s += " tcp ";
  s += conn.LocalAddr();
  s += "->";
  s += conn.RemoteAddr();
  return s;
}

// Errors of sendfile that come from the socket side, not from reading the file.
bool IsConnErrno(int code) {
  switch (code) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The copying form of a file system's WriteFromPipe, for those that have no faster one.
Result<size_t> File::WriteFromPipe(int pipe_fd, size_t n) {
  std::vector<std::byte> buf(std::min(n, kTransferChunk));
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(pipe_fd, buf.data(), std::min(buf.size(), n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Errno("read pipe"));
    if (r == 0) return Fail(Error(ErrorKind::kIO, "read pipe: fewer bytes than announced"));
    auto w = Write(std::span(buf).first(static_cast<size_t>(r)));
    if (!w) return Fail(w.error());
    done += static_cast<size_t>(r);
  }
  return done;
}

// ---- preparing the data channel ----

void Client::ClosePassive() {
  if (passive_) {
    passive_->Close();
    passive_.reset();
  }
}

Result<std::unique_ptr<Listener>> Client::ListenPassive() {
  const auto& range = shared_.settings.PassiveTransferPortRange;
  if (!range) return ListenTCP(JoinHostPort(local_host_, 0));
  const int count = range->End - range->Start + 1;
  if (count <= 0) return Fail(Error(ErrorKind::kInvalidArgument, "empty passive port range"));
  // Starting at a random port keeps clients from predicting the next data port.
  const int first = static_cast<int>(RandomUint64() % static_cast<uint64_t>(count));
  Error last;
  for (int i = 0; i < count; ++i) {
    const int port = range->Start + (first + i) % count;
    auto l = ListenTCP(JoinHostPort(local_host_, static_cast<uint16_t>(port)));
    if (l) return l;
    last = l.error();
  }
  return Fail(Wrap("no free port in the passive range", last));
}

std::optional<uint16_t> Client::OpenPassive() {
  ClosePassive();
  active_addr_.clear();
  auto l = ListenPassive();
  if (!l) {
    Reply(425, "Could not listen for a data connection: " + l.error().message());
    return std::nullopt;
  }
  auto hp = SplitHostPort((*l)->Addr());
  passive_ = std::move(*l);
  return hp ? hp->port : 0;
}

void Client::HandlePasv(const std::string& /*arg*/) {
  if (epsv_all_) {
    Reply(503, "PASV is not allowed after EPSV ALL");
    return;
  }
  const std::string& announce =
      shared_.settings.PublicHost.empty() ? local_host_ : shared_.settings.PublicHost;
  if (!IsIPv4(announce)) {
    Reply(425, "PASV needs an IPv4 address: use EPSV");
    return;
  }
  if (auto port = OpenPassive()) {
    Reply(227, "Entering Passive Mode (" + FormatPasvAddr(announce, *port) + ")");
  }
}

void Client::HandleEpsv(const std::string& arg) {
  if (arg == "ALL" || arg == "all") {
    epsv_all_ = true;
    Reply(200, "EPSV ALL command successful");
    return;
  }
  const bool v4 = IsIPv4(local_host_);
  if (!arg.empty() && !((arg == "1" && v4) || (arg == "2" && !v4))) {
    Reply(522, v4 ? "Network protocol not supported, use (1)"
                  : "Network protocol not supported, use (2)");
    return;
  }
  if (auto port = OpenPassive()) {
    Reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", *port));
  }
}

namespace {

// SECURITY: an active data connection goes only to the client's own address, so that nobody
// can make the server connect to a third host (the FTP bounce attack, RFC 2577).
bool ActiveTargetAllowed(const HostPort& target, const std::string& client_host) {
  return target.port != 0 && SameIP(target.host, client_host);
}

}  // namespace

void Client::SetActive(const std::string& verb, const Result<HostPort>& target) {
  if (epsv_all_) {
    Reply(503, verb + " is not allowed after EPSV ALL");
    return;
  }
  if (!target) {
    if (target.error().Is(ErrorKind::kUnsupported)) {
      Reply(522, "Network protocol not supported, use (1,2)");
    } else {
      Reply(501, "Syntax error in " + verb + " arguments");
    }
    return;
  }
  const std::string addr = JoinHostPort(target->host, target->port);
  if (!ActiveTargetAllowed(*target, remote_host_)) {
    WarnRepeated("Refused data connection", remote_host_,
                 {{"clientId", id_}, {"remoteAddr", addr}});
    Reply(500,
          "Illegal " + verb + " command: data connections go to the client's own address only");
    return;
  }
  ClosePassive();
  active_addr_ = addr;
  Reply(200, verb + " command successful");
}

void Client::HandlePort(const std::string& arg) { SetActive("PORT", ParsePortArg(arg)); }
void Client::HandleEprt(const std::string& arg) { SetActive("EPRT", ParseEprtArg(arg)); }

void Client::HandleRest(const std::string& arg) {
  int64_t n = 0;
  if (!ParseInt64(arg, n) || n < 0 || arg.front() == '+' || arg.front() == '-') {
    Reply(501, "Invalid restart position");
    return;
  }
  rest_ = n;
  Reply(350, fmt::format("Restarting at {}. Send STORE or RETRIEVE", n));
}

bool Client::CheckDataChannel() {
  if (shared_.settings.TLSRequired != TLSRequirement::kClearOrEncrypted && !tls_transfers_.load()) {
    Reply(421, "Unable to open transfer: TLS is required (PROT P)");
    return false;
  }
  if (!passive_ && active_addr_.empty()) {
    Reply(425, "Use PORT or PASV first");
    return false;
  }
  return true;
}

// ---- transfer commands ----

void Client::HandleRetr(const std::string& arg) {
  const int64_t rest = std::exchange(rest_, 0);
  if (!CheckDataChannel()) return;
  const std::string path = Resolve(arg);
  auto f = fs_->OpenFile(path, O_RDONLY, 0);
  if (!f) {
    ReplyNoAccess(f.error());
    return;
  }
  // Refused here, before the 150 that promises a transfer.
  if (!(*f)->IsRegular()) {
    (*f)->Close();
    Reply(550, "Could not access file: " + path + " is not a regular file");
    return;
  }
  if (rest > 0) {
    if (auto s = (*f)->Seek(rest, SEEK_SET); !s) {
      (*f)->Close();
      ReplyNoAccess(s.error());
      return;
    }
  }
  TransferJob job;
  job.kind = TransferJob::Kind::kRetrieve;
  job.verb = "RETR";
  job.file = std::move(*f);
  StartTransfer(std::move(job));
}

void Client::Store(const std::string& arg, bool append) {
  // APPE always writes at the end; a REST before it is dropped.
  const int64_t rest = std::exchange(rest_, 0);
  if (!CheckDataChannel()) return;
  const std::string path = Resolve(arg);
  int flags = O_WRONLY | O_CREAT;
  if (append) {
    flags |= O_APPEND;
  } else if (rest == 0) {
    flags |= O_TRUNC;
  }
  auto f = fs_->OpenFile(path, flags, 0777);
  if (!f) {
    ReplyNoAccess(f.error());
    return;
  }
  if (!append && rest > 0) {
    if (auto s = (*f)->Seek(rest, SEEK_SET); !s) {
      (*f)->Close();
      ReplyNoAccess(s.error());
      return;
    }
  }
  TransferJob job;
  job.kind = TransferJob::Kind::kStore;
  job.verb = append ? "APPE" : "STOR";
  job.file = std::move(*f);
  StartTransfer(std::move(job));
}

void Client::HandleStor(const std::string& arg) { Store(arg, false); }
void Client::HandleAppe(const std::string& arg) { Store(arg, true); }

std::optional<std::string> Client::BuildListing(const std::string& verb, const std::string& arg) {
  std::string_view target = arg;
  // "LIST -la" and "LIST -a dir": ls options, which we take as the request for a full listing.
  if (verb != "MLSD" && !target.empty() && target.front() == '-') {
    const size_t sp = target.find(' ');
    target = sp == std::string_view::npos ? std::string_view() : target.substr(sp + 1);
  }
  const std::string path = Resolve(target);
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return std::nullopt;
  }
  std::vector<FileInfo> entries;
  if (st->IsDir()) {
    auto rd = fs_->ReadDir(path);
    if (!rd) {
      ReplyNoAccess(rd.error());
      return std::nullopt;
    }
    entries = std::move(*rd);
  } else if (verb == "MLSD") {
    Reply(501, path + " is not a directory");
    return std::nullopt;
  } else {
    entries.push_back(*st);
    entries.back().Name = BaseName(path);
  }
  std::string out;
  const Time now = NowUTC();
  for (const FileInfo& e : entries) {
    if (verb == "LIST") {
      out += ListLine(e, now);
    } else if (verb == "MLSD") {
      out += Facts(e);
      out += ListingName(e.Name);
    } else {
      out += ListingName(e.Name);
    }
    out += "\r\n";
  }
  return out;
}

void Client::List(const std::string& verb, const std::string& arg) {
  if (!CheckDataChannel()) return;
  auto listing = BuildListing(verb, arg);
  if (!listing) return;
  TransferJob job;
  job.kind = TransferJob::Kind::kList;
  job.verb = verb;
  job.listing = std::move(*listing);
  StartTransfer(std::move(job));
}

void Client::HandleList(const std::string& arg) { List("LIST", arg); }
void Client::HandleNlst(const std::string& arg) { List("NLST", arg); }
void Client::HandleMlsd(const std::string& arg) { List("MLSD", arg); }

void Client::HandleAbor(const std::string& /*arg*/) {
  if (transfer_running_.load()) {
    // The transfer answers for itself (426, or 226 if it had just finished); then we do.
    AbortTransfer();
    Reply(226, "ABOR successful");
    return;
  }
  ClosePassive();
  Reply(226, "No transfer to abort");
}

// ---- running a transfer ----

void Client::StartTransfer(TransferJob job) {
  job.passive = std::move(passive_);
  job.active_addr = std::exchange(active_addr_, std::string());
  job.tls = tls_transfers_.load();
  WaitTransfer();
  {
    std::lock_guard lock(conn_mu_);
    if (closed_) {
      if (job.file) job.file->Close();
      return;
    }
  }
  {
    std::lock_guard lock(data_mu_);
    aborted_ = false;
  }
  Reply(150, "Using transfer connection");
  transfer_bytes_.store(0);
  transfer_running_.store(true);
  // Shared with the thread, so that the job is still ours to end when no thread can be started.
  auto shared_job = std::make_shared<TransferJob>(std::move(job));
  auto thread = StartThread([this, shared_job] {
    // sendfile into a socket that was shut down or reset raises SIGPIPE (it has no
    // MSG_NOSIGNAL), which would end the whole program. Blocked, it stays pending on this
    // thread and is dropped when the thread ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    RunTransfer(std::move(*shared_job));
  });
  if (thread) {
    transfer_thread_ = std::move(*thread);
    return;
  }
  // Only this transfer fails; the session goes on.
  log_.Warn("Transfer not started",
            {{"clientId", id_}, {"command", shared_job->verb}, {"err", thread.error()}});
  if (shared_job->passive) shared_job->passive->Close();
  if (shared_job->file) {
    shared_job->file->TransferError(thread.error());
    (void)shared_job->file->Close();
  }
  transfer_running_.store(false);
  Reply(451, "Could not start the transfer: " + thread.error().message());
}

void Client::WaitTransfer() {
  if (transfer_thread_.joinable()) transfer_thread_.join();
}

void Client::AbortTransfer() {
  {
    std::lock_guard lock(data_mu_);
    if (transfer_running_.load()) {
      aborted_ = true;
      if (data_conn_ != nullptr) data_conn_->Close();
      if (data_listener_ != nullptr) data_listener_->Close();
    }
  }
  WaitTransfer();
}

Result<std::unique_ptr<Conn>> Client::AcceptPassive(Listener& l) {
  if (Error e = l.SetDeadline(DataDeadline())) return Fail(e);
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (c.error().Is(ErrorKind::kTimeout)) {
        return Fail(Error(ErrorKind::kTimeout, "timed out waiting for the data connection"));
      }
      return Fail(c.error());
    }
    auto hp = SplitHostPort((*c)->RemoteAddr());
    if (hp && SameIP(hp->host, remote_host_)) return std::move(*c);
    // SECURITY: only the client may connect to its data port; anyone else who found the port
    // (they are easy to guess) could otherwise take or replace the file. Keep waiting for the
    // real client until the deadline.
    WarnRepeated("Refused data connection", hp ? hp->host : std::string(),
                 {{"clientId", id_}, {"remoteAddr", (*c)->RemoteAddr()}});
    (*c)->Close();
  }
}

Result<std::unique_ptr<Conn>> Client::OpenDataConn(TransferJob& job) {
  std::unique_ptr<Conn> c;
  if (job.passive) {
    {
      std::lock_guard lock(data_mu_);
      if (aborted_) return Fail(Error(ErrorKind::kClosed, "transfer aborted"));
      data_listener_ = job.passive.get();
    }
    auto r = AcceptPassive(*job.passive);
    {
      std::lock_guard lock(data_mu_);
      data_listener_ = nullptr;
    }
    job.passive->Close();
    job.passive.reset();
    if (!r) return Fail(r.error());
    c = std::move(*r);
  } else {
    auto r = DialTCP(job.active_addr, std::chrono::seconds(shared_.data_seconds));
    if (!r) return Fail(r.error());
    c = std::move(*r);
  }
  if (job.tls) {
    auto config = shared_.driver.GetTLSConfig();
    if (!config) return Fail(Wrap("tls", config.error()));
    auto t = tls::TLSConn::Server(std::move(c), *config, /*session_tickets=*/false);
    if (!t) return Fail(t.error());
    c = std::move(*t);
  }
  {
    std::lock_guard lock(data_mu_);
    if (aborted_) return Fail(Error(ErrorKind::kClosed, "transfer aborted"));
    data_conn_ = c.get();
  }
  if (auto* tls = dynamic_cast<tls::TLSConn*>(c.get())) {
    tls->SetDeadline(DataDeadline());
    if (Error e = tls->Handshake()) {
      std::lock_guard lock(data_mu_);
      data_conn_ = nullptr;
      return Fail(e);
    }
    job.tls_resumed = tls->SessionReused();
  }
  return c;
}

// ---- moving the bytes ----

std::optional<TransferResult> Client::SpliceStore(Conn& conn, File& file) {
  auto sock = conn.DupFd();
  if (!sock || SetNonBlocking(sock->get(), "fcntl")) return std::nullopt;
  // A pipe per upload: the kernel charges a pipe's whole size to the user while it exists, so
  // idle clients must not keep one.
  auto pipe = OpenPipe(O_NONBLOCK, "pipe");
  if (!pipe) return std::nullopt;
  const UniqueFd pipe_r = std::move(pipe->read);
  const UniqueFd pipe_w = std::move(pipe->write);
  // Refused (the user's pipe allowance is used up) the pipe keeps its smaller size and works.
  (void)::fcntl(pipe_w.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  const std::string op = ConnOp("read", conn);
  IdleWatch watch(sock->get(), DataIdle());
  TransferResult r;
  for (;;) {
    const ssize_t n = ::splice(sock->get(), nullptr, pipe_w.get(), nullptr, kSpliceChunk,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      auto w = file.WriteFromPipe(pipe_r.get(), static_cast<size_t>(n));
      if (!w) {
        r.file_err = w.error();
        break;
      }
      transfer_bytes_.fetch_add(n);
      watch.Moved(static_cast<uint64_t>(n));
      continue;
    }
    if (n == 0) {
      // The end of the upload, or Close shut the socket down under us: the connection knows
      // which.
      char probe;
      if (auto rd = conn.Read(std::span(&probe, 1)); !rd) r.net_err = rd.error();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = watch.Wait(POLLIN, kNoDeadline, op)) {
        r.net_err = e;
        break;
      }
      continue;
    }
    r.net_err = Errno(op);
    break;
  }
  return r;
}

std::optional<TransferResult> Client::SendRetrieve(Conn& conn, File& file) {
  auto sock = conn.DupFd();
  if (!sock || SetNonBlocking(sock->get(), "fcntl")) return std::nullopt;
  const std::string op = ConnOp("write", conn);
  IdleWatch watch(sock->get(), DataIdle());
  TransferResult r;
  bool sent = false;
  for (;;) {
    auto n = file.SendTo(sock->get(), kSpliceChunk);
    if (n) {
      if (*n == 0) break;
      sent = true;
      transfer_bytes_.fetch_add(static_cast<int64_t>(*n));
      watch.Moved(*n);
      continue;
    }
    if (!sent && n.error().Is(ErrorKind::kUnsupported)) return std::nullopt;
    const int code = n.error().sys_errno();
    if (code == EAGAIN) {
      if (Error e = watch.Wait(POLLOUT, kNoDeadline, op)) {
        r.net_err = e;
        break;
      }
      continue;
    }
    if (IsConnErrno(code)) {
      r.net_err = Error::FromErrno(code, op);
    } else {
      r.file_err = n.error();
    }
    break;
  }
  return r;
}

TransferResult Client::CopyToConn(Conn& conn, File& file) {
  TransferResult r;
  std::vector<std::byte> buf(kTransferChunk);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) {
      r.file_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = conn.Write(AsChars(std::span(buf).first(*n))); !w) {
      r.net_err = w.error();
      break;
    }
    transfer_bytes_.fetch_add(static_cast<int64_t>(*n));
  }
  return r;
}

TransferResult Client::CopyFromConn(Conn& conn, File& file) {
  TransferResult r;
  std::vector<char> buf(kTransferChunk);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      r.net_err = n.error();
      break;
    }
    if (*n == 0) break;
    auto w = file.Write(std::as_bytes(std::span(buf).first(*n)));
    if (!w) {
      r.file_err = w.error();
      break;
    }
    transfer_bytes_.fetch_add(static_cast<int64_t>(*n));
  }
  return r;
}

TransferResult Client::SendListing(Conn& conn, std::string_view listing) {
  TransferResult r;
  std::string_view rest = listing;
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, kListingChunk);
    if (auto w = conn.Write(piece); !w) {
      r.net_err = w.error();
      break;
    }
    rest.remove_prefix(piece.size());
    transfer_bytes_.fetch_add(static_cast<int64_t>(piece.size()));
  }
  return r;
}

TransferResult Client::MoveBytes(Conn& conn, TransferJob& job) {
  // Opening the connection had a deadline; moving the bytes has the idle limit instead, which a
  // peer on a slow line does not reach as long as it keeps taking or sending bytes.
  conn.SetDeadline(kNoDeadline);
  conn.SetIdleTimeout(DataIdle());
  TransferResult r;
  switch (job.kind) {
    case TransferJob::Kind::kRetrieve:
      if (auto sent = SendRetrieve(conn, *job.file)) {
        r = std::move(*sent);
      } else {
        r = CopyToConn(conn, *job.file);
      }
      break;
    case TransferJob::Kind::kStore:
      if (auto spliced = SpliceStore(conn, *job.file)) {
        r = std::move(*spliced);
      } else {
        r = CopyFromConn(conn, *job.file);
      }
      break;
    case TransferJob::Kind::kList:
      r = SendListing(conn, job.listing);
      break;
  }
  if (r.ok() && job.kind != TransferJob::Kind::kStore) {
    // The end of a download: a TLS close_notify tells the client nothing was cut off.
    if (Error e = conn.CloseWrite(); e && !e.Is(ErrorKind::kClosed)) r.net_err = e;
  } else if (r.ok()) {
    // A client that ended its upload with a close_notify may wait for ours and count a bare close
    // as a cut-off connection (Python's ftplib does, unless told to ignore that). Everything has
    // arrived, so ours cuts nothing off; a client that has already closed just never reads it.
    if (auto* tls = dynamic_cast<tls::TLSConn*>(&conn); tls != nullptr && tls->CleanEOF()) {
      (void)conn.CloseWrite();
    }
  }
  return r;
}

void Client::ReplyTransferEnd(const TransferJob& job, const TransferResult& r, bool opened,
                              bool aborted) {
  if (r.ok()) {
    Reply(226, "Closing transfer connection");
    return;
  }
  const Error& failure = r.file_err ? r.file_err : r.net_err;
  log_.Debug("Transfer failed", {{"clientId", id_}, {"command", job.verb}, {"err", failure}});
  if (aborted) {
    Reply(426, "Connection closed; transfer aborted");
  } else if (r.file_err) {
    Reply(550, "Issue during transfer: " + r.file_err.message());
  } else if (!opened) {
    Reply(425, "Can't open data connection: " + r.net_err.message());
  } else {
    Reply(426, "Connection closed; transfer aborted: " + r.net_err.message());
  }
}

void Client::RunTransfer(TransferJob job) {
  TransferResult r;
  auto dc = OpenDataConn(job);
  if (!dc) {
    r.net_err = dc.error();
  } else {
    r = MoveBytes(**dc, job);
  }
  bool aborted = false;
  {
    std::lock_guard lock(data_mu_);
    aborted = aborted_;
    data_conn_ = nullptr;
  }
  if (dc) (*dc)->Close();
  if (job.file) {
    const Error& failure = r.file_err ? r.file_err : r.net_err;
    if (failure) job.file->TransferError(failure);
    if (Error e = job.file->Close(); e && !failure && job.kind == TransferJob::Kind::kStore) {
      r.file_err = e;  // an upload is not done until its file is safely closed
    }
  }
  if (job.tls_resumed) QueueControlTicket();  // goes out with the reply
  ReplyTransferEnd(job, r, dc.has_value(), aborted);
  last_activity_.store(Now());
  transfer_running_.store(false);
}

}  // namespace tarnwick::ftpd::engine
