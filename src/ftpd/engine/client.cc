/*
 * Runs one FTP control connection from greeting to goodbye. Run reads lines through ReadLine and
 * hands each to Dispatch, which looks the verb up in a sorted table, applies the login, transfer
 * and TLS rules once for every command, and only then calls the handler. Handlers therefore assume
 * those checks: those that need a login use fs_ without testing it. Session state such as cwd_,
 * user_ and rename_from_ carries over between commands, while atomics and mutexes cover what a
 * transfer thread or an outside Close may touch at the same time.
 */
#include "ftpd/engine/internal/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "ftpd/engine/internal/listing.h"
#include "tls/tls.h"

namespace tarnwick::ftpd::engine {

namespace {

// The most that one read takes from the socket, not a limit on a command: reader_ joins a line
// that arrives in several chunks.
constexpr size_t kControlReadChunk = 4096;

using C = Client;

// Sorted by verb for FindCommand (checked below). Before login only what a client needs to set up
// the session (and to learn what the server offers) is allowed. The MLST feature line gets the
// fact names appended.
// clang-format off
constexpr std::array kCommands = {
    //          verb    handler          before  during  needs  feature        offer                    disabled
    //                                   login   xfer    TLS
    CommandDef{"ABOR",  &C::HandleAbor,   false,  true,   false, "",            Offer::kNever,           ""},
    CommandDef{"ALLO",  &C::HandleAllo,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"APPE",  &C::HandleAppe,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"AUTH",  &C::HandleAuth,   true,   false,  false, "AUTH TLS",    Offer::kWithExplicitTLS, ""},
    CommandDef{"CCC",   &C::HandleCcc,    true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"CDUP",  &C::HandleCdup,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"CWD",   &C::HandleCwd,    false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"DELE",  &C::HandleDele,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"EPRT",  &C::HandleEprt,   false,  false,  false, "EPRT",        Offer::kAlways,          ""},
    CommandDef{"EPSV",  &C::HandleEpsv,   false,  false,  false, "EPSV",        Offer::kAlways,          ""},
    CommandDef{"FEAT",  &C::HandleFeat,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"HELP",  &C::HandleHelp,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"LIST",  &C::HandleList,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"MDTM",  &C::HandleMdtm,   false,  false,  false, "MDTM",        Offer::kAlways,          ""},
    CommandDef{"MFMT",  &C::HandleMfmt,   false,  false,  false, "MFMT",        Offer::kAlways,          ""},
    CommandDef{"MKD",   &C::HandleMkd,    false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"MLSD",  &C::HandleMlsd,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"MLST",  &C::HandleMlst,   false,  false,  false, "MLST",        Offer::kAlways,          ""},
    CommandDef{"MODE",  &C::HandleMode,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"NLST",  &C::HandleNlst,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"NOOP",  &C::HandleNoop,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"OPTS",  &C::HandleOpts,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"PASS",  &C::HandlePass,   true,   false,  true,  "",            Offer::kNever,           ""},
    CommandDef{"PASV",  &C::HandlePasv,   false,  false,  false, "PASV",        Offer::kAlways,          ""},
    CommandDef{"PBSZ",  &C::HandlePbsz,   true,   false,  false, "PBSZ",        Offer::kWithTLS,         ""},
    CommandDef{"PORT",  &C::HandlePort,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"PROT",  &C::HandleProt,   true,   false,  false, "PROT",        Offer::kWithTLS,         ""},
    CommandDef{"PWD",   &C::HandlePwd,    false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"QUIT",  &C::HandleQuit,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"REST",  &C::HandleRest,   false,  false,  false, "REST STREAM", Offer::kAlways,          ""},
    CommandDef{"RETR",  &C::HandleRetr,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"RMD",   &C::HandleRmd,    false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"RNFR",  &C::HandleRnfr,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"RNTO",  &C::HandleRnto,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"SITE",  nullptr,          false,  false,  false, "",            Offer::kNever,           "SITE support is disabled"},
    CommandDef{"SIZE",  &C::HandleSize,   false,  false,  false, "SIZE",        Offer::kAlways,          ""},
    CommandDef{"STAT",  &C::HandleStat,   false,  true,   false, "",            Offer::kNever,           ""},
    CommandDef{"STOR",  &C::HandleStor,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"STRU",  &C::HandleStru,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"SYST",  &C::HandleSyst,   true,   false,  false, "",            Offer::kNever,           ""},
    CommandDef{"TYPE",  &C::HandleType,   false,  false,  false, "",            Offer::kNever,           ""},
    CommandDef{"USER",  &C::HandleUser,   true,   false,  true,  "",            Offer::kNever,           ""},
};
// clang-format on

// A row out of order would turn its command into "500 Unknown command" without a word.
static_assert(std::adjacent_find(kCommands.begin(), kCommands.end(),
                                 [](const CommandDef& a, const CommandDef& b) {
                                   // Using >= instead of > makes a repeated verb fail the build as
                                   // well, since FindCommand could only ever reach one of the two
                                   // rows.
                                   return a.verb >= b.verb;
                                 }) == kCommands.end(),
              "kCommands must be sorted by verb, each verb once");

// Features that belong to no single command; FEAT lists them first.
constexpr std::array<std::string_view, 2> kOtherFeatures = {"UTF8", "TVFS"};

// RFC 959 quotes a path in a 257 reply and doubles the quotes inside it.
std::string QuotePath(std::string_view path) {
  // A folder named a"b comes out as "a""b", so a client can tell the closing quote from one that
  // belongs to the name.
  std::string out = "\"";
  for (char c : path) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Drops the port, which differs from one connection to the next, so that reports can be grouped by
// peer. An address that does not split gives an empty host.
std::string HostOf(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->host : std::string();
}

}  // namespace

// Decides whether a warning about this subject may be logged now. A refused call leaves the stored
// time alone, so a peer that repeats itself without pause still gets one report through per
// interval instead of silencing itself for good.
bool ReportGate::Allow(const std::string& subject, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(subject); it != last_.end()) {
    if (now - it->second < kRepeatReportInterval) return false;
    it->second = now;
    return true;
  }
  // Only a new subject can make the map grow, so the limit is checked here and not for known ones.
  // Expired entries are swept out only when the map is full, which keeps the usual call cheap. If
  // every entry is still recent the new subject goes unreported: memory stays bounded at the price
  // of a lost log line.
  if (last_.size() >= kMaxSubjects) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kRepeatReportInterval; });
    if (last_.size() >= kMaxSubjects) return false;
  }
  last_.emplace(subject, now);
  return true;
}

const CommandDef* FindCommand(std::string_view verb) {
  // The search stops at the first verb not less than the wanted one, so equality must still be
  // checked: "MKDIR" stops at "MLSD" and yields null. A pointer that is returned refers to the
  // constant table and stays valid for the whole program.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), verb,
                             [](const CommandDef& d, std::string_view v) { return d.verb < v; });
  if (it == kCommands.end() || it->verb != verb) return nullptr;
  return &*it;
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// addresses are read from conn before it is moved into conn_, so remote_ and local_ must stay
// declared ahead of conn_, and each must precede the host derived from it.
Client::Client(ServerShared& shared, uint32_t id, std::unique_ptr<Conn> conn)
    : shared_(shared),
      id_(id),
      remote_(conn->RemoteAddr()),
      remote_host_(HostOf(remote_)),
      local_(conn->LocalAddr()),
      local_host_(HostOf(local_)),
      log_(shared.log),
      conn_(std::move(conn)),
      read_buf_(kControlReadChunk) {}

Client::~Client() {
  // The client's thread always joins its transfer before it returns; this only guards a
  // Client that never ran.
  if (transfer_thread_.joinable()) transfer_thread_.join();
}

// A steady clock keeps timeouts right when the system time is changed. A plain count of
// nanoseconds is used so that last_activity_ can be an atomic.
Client::SteadyNanos Client::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Client::SteadyNanos Client::LoginDeadlineFromNow() const {
  return Now() + std::chrono::nanoseconds(std::chrono::seconds(shared_.login_seconds)).count();
}

Deadline Client::DataDeadline() const { return DeadlineAfter(DataIdle()); }

Duration Client::DataIdle() const { return std::chrono::seconds(shared_.data_seconds); }

void Client::SetExtra(std::shared_ptr<void> extra) {
  std::lock_guard lock(extra_mu_);
  extra_ = std::move(extra);
}

// Returns a shared copy, so the caller's object lives on even if SetExtra replaces the slot right
// afterwards.
std::shared_ptr<void> Client::Extra() const {
  std::lock_guard lock(extra_mu_);
  return extra_;
}

// May be called from any thread. It closes the connections but destroys nothing, because the
// client's own thread may still be using them; that thread sees its read fail and cleans up in
// Run. The two mutexes are taken one after the other and never nested, so no lock order has to be
// kept between them here.
void Client::Close() {
  {
    std::lock_guard lock(conn_mu_);
    // Set under the same lock that StartControlTLS takes before it swaps conn_, so a session
    // closed just before the swap is not wrapped in TLS and carried on.
    closed_ = true;
    if (conn_) conn_->Close();
  }
  std::lock_guard lock(data_mu_);
  aborted_ = true;
  if (data_conn_ != nullptr) data_conn_->Close();
  if (data_listener_ != nullptr) data_listener_->Close();
}

// ---- the command loop ----

void Client::Run() {
  log_.Debug("Client connected", {{"clientId", id_}, {"remoteAddr", remote_}});
  last_activity_.store(Now());
  login_deadline_ = LoginDeadlineFromNow();
  // The driver is told of the client before any TLS handshake, but its greeting is held back until
  // the handshake is done: an implicit TLS client expects no clear bytes. If the handshake fails,
  // nothing is sent and the cleanup below still runs.
  auto greeting = shared_.driver.ClientConnected(*this);
  bool ok = true;
  if (shared_.settings.TLSRequired == TLSRequirement::kImplicitEncryption) ok = StartControlTLS();
  if (ok) {
    if (greeting) {
      Reply(220, *greeting);
    } else {
      Reply(421, greeting.error().message());
      quit_ = true;
    }
  }
  while (ok && !quit_) {
    // A timeout or an overlong line gets a final reply before the session ends. Other errors mean
    // the connection itself is gone, so the loop ends without one.
    auto line = ReadLine();
    if (!line) {
      const Error& e = line.error();
      // Before login either limit can expire first, so the clock is compared with login_deadline_
      // to choose the message that names the right number of seconds.
      if (e.Is(ErrorKind::kTimeout) && !logged_in_ && Now() >= login_deadline_) {
        log_.Info("Client login timeout", {{"clientId", id_}});
        Reply(421, fmt::format("login timeout ({} seconds): closing control connection",
                               shared_.login_seconds));
      } else if (e.Is(ErrorKind::kTimeout)) {
        log_.Info("Client IDLE timeout", {{"clientId", id_}, {"err", e}});
        Reply(421, fmt::format("command timeout ({} seconds): closing control connection",
                               shared_.idle_seconds));
      } else if (e.Is(ErrorKind::kInvalidArgument)) {
        WarnRepeated("Command line too long", remote_host_, {{"clientId", id_}});
        Reply(500, "Command line too long");
      }
      break;
    }
    last_activity_.store(Now());
    Dispatch(*line);
  }
  // The transfer and the passive listener are ended before the driver hears of the disconnect,
  // because the driver may then release the file system that a transfer would still be using.
  // ClientDisconnected runs on every path out of the loop, so it pairs with ClientConnected even
  // after a refused greeting or a failed handshake.
  AbortTransfer();
  ClosePassive();
  shared_.driver.ClientDisconnected(*this);
  {
    std::lock_guard lock(conn_mu_);
    closed_ = true;
    if (conn_) conn_->Close();
  }
  log_.Debug("Client disconnected", {{"clientId", id_}});
}

Result<std::string> Client::ReadLine() {
  std::string line;
  const SteadyNanos idle = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::seconds(shared_.idle_seconds))
                               .count();
  for (;;) {
    // Buffered input is used up before the socket is read again. A client that sends several
    // commands in one packet gets them all served, where reading first would block with commands
    // already waiting.
    switch (reader_.Next(line)) {
      case LineReader::Status::kLine:
        return line;
      case LineReader::Status::kTooLong:
        return Fail(Error(ErrorKind::kInvalidArgument, "command line too long"));
      case LineReader::Status::kNeedMore:
        break;
    }
    if (!conn_) return Fail(Error(ErrorKind::kClosed, "connection closed"));
    // A running transfer keeps the session alive; the idle time counts from its end.
    const SteadyNanos base = transfer_running_.load() ? Now() : last_activity_.load();
    // SECURITY: before login, commands do not buy time: a client that never logs in must not
    // keep its connection (and its place under the guard's limits) for ever.
    const SteadyNanos end = logged_in_ ? base + idle : std::min(base + idle, login_deadline_);
    // With the default times of 900 and 30 seconds, a command at second 20 without a login leaves
    // the limit at min(920, 30) = 30. Once logged in, the same command would allow silence until
    // second 920.
    conn_->SetReadDeadline(
        Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::nanoseconds(end))));
    auto n = conn_->Read(read_buf_);
    if (!n) {
      // The deadline was fixed before the read began to wait, so it can be out of date when it
      // expires: a transfer may be running, or may have moved last_activity_ on. The conditions
      // are tested again with fresh values, and the loop then sets a new deadline unless a limit
      // has really passed.
      if (n.error().Is(ErrorKind::kTimeout) && (logged_in_ || Now() < login_deadline_) &&
          (transfer_running_.load() || Now() < last_activity_.load() + idle)) {
        continue;
      }
      return Fail(n.error());
    }
    // A read of zero bytes is the peer's orderly close, which is not reported as an error by Read
    // and would otherwise make this loop spin.
    if (*n == 0) return Fail(Error(ErrorKind::kClosed, "connection closed by client"));
    reader_.Feed(std::string_view(read_buf_.data(), *n));
  }
}

// Returns true when the caller should send its own error reply. The bad command that reaches the
// limit gets the 421 from here instead, so exactly one reply goes out for each command. The count
// does not grow while the client is logged in.
bool Client::CountBadCommand() {
  if (logged_in_ || ++bad_commands_ < kMaxBadCommandsBeforeLogin) return true;
  WarnRepeated("Too many bad commands", remote_host_, {{"clientId", id_}});
  Reply(421, "Too many bad commands: closing control connection");
  quit_ = true;
  return false;
}

void Client::WarnRepeated(std::string_view message, std::string_view host,
                          std::initializer_list<Attr> attrs) {
  // The key joins message and host: many connections from one host share a single allowance, while
  // two different messages from that host are limited separately.
  std::string subject(message);
  subject += ' ';
  subject += host;
  if (shared_.reports.Allow(subject, ReportGate::Clock::now())) log_.Warn(message, attrs);
}

void Client::Dispatch(const std::string& line) {
  // SECURITY: a NUL would cut a path short in any C interface below us.
  if (line.find('\0') != std::string::npos) {
    // Such a line counts as a bad command like an unknown verb, so it cannot be used to stay below
    // the limit before login.
    if (CountBadCommand()) Reply(501, "Syntax error: NUL byte in command");
    return;
  }
  const Command cmd = ParseCommand(line);
  const CommandDef* def = FindCommand(cmd.verb);
  if (def == nullptr) {
    // SECURITY: the log gets the verb at most (LoggedVerb): the line may hold a password.
    WarnRepeated("Unknown command", remote_host_,
                 {{"clientId", id_}, {"command", LoggedVerb(line)}});
    if (CountBadCommand()) Reply(500, "Unknown command");
    return;
  }
  // This has to come before the handler call at the end, since a disabled row such as SITE has a
  // null handler. It also comes before the login check, so the client gets the row's own text
  // whether logged in or not.
  if (!def->disabled.empty()) {
    if (CountBadCommand()) Reply(500, def->disabled);
    return;
  }
  // The one place where login is enforced. A table row with before_login set to true must not have
  // a handler that uses fs_, which is null until the first successful PASS.
  if (!logged_in_ && !def->before_login) {
    if (CountBadCommand()) Reply(530, "Please login with USER and PASS");
    return;
  }
  // Commands not marked for use during a transfer wait for it to end, so their handlers can change
  // session state without the transfer thread looking on. QUIT waits too, which lets a running
  // transfer finish before the goodbye. The checks above come first, so a rejected command is
  // answered at once.
  if (transfer_running_.load() && !def->during_transfer) WaitTransfer();
  // RNTO must follow RNFR directly.
  if (def->handler != &Client::HandleRnto) rename_from_.reset();
  if (def->needs_tls && shared_.settings.TLSRequired != TLSRequirement::kClearOrEncrypted &&
      !tls_control_.load()) {
    // Closing here, not merely refusing, cuts off a client that waits for its USER reply before it
    // sends a password in the clear.
    Reply(421, "TLS is required");
    quit_ = true;
    return;
  }
  (this->*def->handler)(cmd.arg);
}

void Client::ReplyNoAccess(const Error& err) {
  Reply(550, "Could not access file: " + err.message());
}

// Each reply is written whole under reply_mu_, so replies from the control thread and a transfer
// thread cannot mix on the wire. The write deadline is renewed for every reply and keeps a peer
// that has stopped reading from holding the lock without end.
void Client::WriteRaw(const std::string& bytes) {
  std::lock_guard lock(reply_mu_);
  Conn* c = conn_.get();
  if (c == nullptr) return;
  c->SetWriteDeadline(DeadlineAfter(std::chrono::seconds(shared_.idle_seconds)));
  // A client that stopped reading its replies is gone: closing makes the command loop end.
  if (auto r = c->Write(bytes); !r) c->Close();
}

// Takes the same lock as WriteRaw, so the ticket is not queued in the middle of a reply. On a
// plain connection the cast gives null and nothing happens.
void Client::QueueControlTicket() {
  std::lock_guard lock(reply_mu_);
  if (auto* tls = dynamic_cast<tls::TLSConn*>(conn_.get())) tls->QueueTicket();
}

void Client::Reply(int code, std::string_view text) { WriteRaw(FormatReply(code, text)); }

void Client::ReplyLines(int code, const std::vector<std::string>& lines) {
  WriteRaw(FormatMultiReply(code, lines));
}

bool Client::StartControlTLS(std::shared_ptr<const tls::TLSConfig> config) {
  // The connection may already be a TLS one, wrapped by the driver's listener, and then needs only
  // its handshake. Otherwise it is wrapped here, with the caller's configuration or, if none was
  // given, the driver's.
  auto* tls = dynamic_cast<tls::TLSConn*>(conn_.get());
  if (tls == nullptr) {
    if (!config) {
      auto c = shared_.driver.GetTLSConfig();
      if (!c) {
        log_.Debug("TLS handshake failed", {{"clientId", id_}, {"err", c.error()}});
        return false;
      }
      config = std::move(*c);
    }
    // The lock covers only the swap of conn_, not the handshake below. Holding it longer would
    // make Close wait for a silent peer instead of interrupting it.
    std::lock_guard lock(conn_mu_);
    if (closed_ || !conn_) return false;
    auto t = tls::TLSConn::Server(std::move(conn_), std::move(config));
    if (!t) {
      log_.Debug("TLS handshake failed", {{"clientId", id_}, {"err", t.error()}});
      return false;  // conn_ is gone with the failure: the session ends
    }
    // The raw pointer is taken before the move, which leaves t empty. It stays valid because conn_
    // now owns the object.
    tls = t->get();
    conn_ = std::move(*t);
  }
  // A client that connects and says nothing must not hold a thread for the whole idle time.
  conn_->SetDeadline(DataDeadline());
  if (Error e = tls->Handshake()) {
    log_.Debug("TLS handshake failed", {{"clientId", id_}, {"err", e}});
    return false;
  }
  // Set only after a completed handshake, because Dispatch relies on it to let USER and PASS
  // through where TLS is required.
  tls_control_.store(true);
  return true;
}

// Turns a command argument into the absolute path the ClientFS expects. An empty argument means
// the current folder, a leading slash starts from the root, and anything else is joined to cwd_:
// "a.txt" in "/docs" becomes "/docs/a.txt".
std::string Client::Resolve(std::string_view arg) const {
  if (arg.empty()) return cwd_;
  if (arg.front() == '/') return CleanPath(arg);
  return JoinPath(cwd_, arg);
}

// ---- login and security ----

void Client::LogOut() {
  // Without this early return a client could send USER again and again, each time winning a new
  // login deadline, and never log in.
  if (!logged_in_) return;
  logged_in_ = false;
  login_deadline_ = LoginDeadlineFromNow();
}

void Client::HandleUser(const std::string& arg) {
  user_ = arg;
  // The earlier login must end together with the change of name. Otherwise commands would go on
  // using the former user's fs_ while STAT reported the new name.
  LogOut();
  Reply(331, "User name ok, password required");
}

void Client::HandlePass(const std::string& arg) {
  // USER without a name also ends up here, since it leaves user_ empty although it was answered
  // with 331.
  if (user_.empty()) {
    Reply(503, "Login with USER first");
    return;
  }
  auto fs = shared_.driver.AuthUser(*this, user_, arg);
  // A success that carries no file system is turned into a failure, which keeps the rule the
  // handlers depend on: whenever logged_in_ is true, fs_ is not null.
  if (fs && *fs == nullptr) fs = Fail(Error("no file system"));
  if (!fs) {
    // One password attempt per connection: guessing costs a new connection each time.
    Reply(530, "Authentication error: " + fs.error().message());
    quit_ = true;
    return;
  }
  fs_ = std::move(*fs);
  logged_in_ = true;
  // A new login starts at the root, as the folder left over from an earlier user may not exist in
  // the new file system.
  cwd_ = "/";
  Reply(230, "Password ok, continue");
}

void Client::HandleAuth(const std::string& arg) {
  const std::string mech = ToUpperASCII(arg);
  if (mech != "TLS" && mech != "TLS-C" && mech != "SSL") {
    Reply(504, "Unsupported AUTH type");
    return;
  }
  if (tls_control_.load()) {
    Reply(503, "Already using TLS");
    return;
  }
  // The configuration is fetched before the 234 goes out. After that reply the client starts its
  // handshake, so a failure could no longer be reported as a normal reply.
  auto config = shared_.driver.GetTLSConfig();
  if (!config) {
    Reply(550, "Cannot get a TLS config: " + config.error().message());
    return;
  }
  // Must be sent before StartControlTLS replaces the connection, because the client reads this
  // reply in the clear.
  Reply(234, "AUTH command ok. Expecting TLS Negotiation.");
  // SECURITY: bytes that arrived before the handshake were sent in the clear and could have
  // been injected by anyone on the path; they must not run as protected commands.
  reader_ = LineReader();
  if (!StartControlTLS(*config)) {
    quit_ = true;
    return;
  }
  // RFC 4217: a new security context starts a new login.
  user_.clear();
  LogOut();
  fs_.reset();
}

void Client::HandlePbsz(const std::string& /*arg*/) {
  if (!tls_control_.load()) {
    Reply(503, "PBSZ needs a secure control connection");
    return;
  }
  pbsz_ = true;
  Reply(200, "PBSZ=0");
}

void Client::HandleProt(const std::string& arg) {
  if (!tls_control_.load()) {
    Reply(503, "PROT needs a secure control connection");
    return;
  }
  const std::string level = ToUpperASCII(arg);
  if (level == "P") {
    tls_transfers_.store(true);
    Reply(200, "OK");
  } else if (level == "C") {
    tls_transfers_.store(false);
    Reply(200, "OK");
  } else {
    Reply(536, "Protection level not supported");
  }
}

void Client::HandleCcc(const std::string& /*arg*/) {
  // SECURITY: dropping TLS mid-session would expose the rest of the session.
  Reply(534, "CCC is not allowed: the control connection stays protected");
}

// ---- information ----

void Client::HandleFeat(const std::string& /*arg*/) {
  std::vector<std::string> lines = {"Features:"};
  for (std::string_view f : kOtherFeatures) lines.push_back(fmt::format(" {}", f));
  const TLSRequirement req = shared_.settings.TLSRequired;
  // The driver is asked for a configuration only when the answer is not already known from the
  // settings or from a running TLS session.
  const bool tls_offered = req != TLSRequirement::kClearOrEncrypted || tls_control_.load() ||
                           shared_.driver.GetTLSConfig().has_value();
  const auto offered = [&](Offer o) {
    switch (o) {
      case Offer::kNever:
        return false;
      case Offer::kAlways:
        return true;
      case Offer::kWithTLS:
        return tls_offered;
      case Offer::kWithExplicitTLS:
        // With implicit TLS the session is protected from the start, so PBSZ and PROT are listed
        // but AUTH TLS is not.
        return tls_offered && req != TLSRequirement::kImplicitEncryption;
    }
    return false;
  };
  // Those always offered first, then those that come with TLS.
  for (bool with_tls : {false, true}) {
    for (const CommandDef& d : kCommands) {
      // In the first pass with_tls is false, so rows that are not kAlways are skipped; in the
      // second it is true and the kAlways rows are skipped. No feature is listed twice, and kNever
      // rows are dropped by offered in the second pass.
      if ((d.offer == Offer::kAlways) == with_tls || !offered(d.offer)) continue;
      if (d.verb == "MLST") {
        lines.push_back(fmt::format(" {} {}", d.feature, FactNames()));
      } else {
        lines.push_back(fmt::format(" {}", d.feature));
      }
    }
  }
  lines.emplace_back("End");
  ReplyLines(211, lines);
}

void Client::HandleOpts(const std::string& arg) {
  // The argument has the shape of a command itself: "UTF8 ON" splits into the option UTF8 and its
  // value ON.
  const Command opt = ParseCommand(arg);
  if (opt.verb == "UTF8") {
    // Names are passed through as bytes; UTF-8 is what we announce and expect.
    if (opt.arg.empty() || ToUpperASCII(opt.arg) == "ON") {
      Reply(200, "UTF8 mode enabled");
    } else {
      Reply(501, "UTF8 mode cannot be turned off");
    }
    return;
  }
  if (opt.verb == "MLST") {
    // The client's own choice of facts is not applied; the reply names the full list, which tells
    // it what it will get.
    Reply(200, fmt::format("MLST OPTS {}", FactNames()));
    return;
  }
  Reply(501, "Option not understood");
}

void Client::HandleSyst(const std::string& /*arg*/) { Reply(215, "UNIX Type: L8"); }

void Client::HandleStat(const std::string& arg) {
  // During a transfer the argument is ignored and only the atomic byte count is read, so the
  // answer comes at once without touching the file system.
  if (transfer_running_.load()) {
    Reply(213,
          fmt::format("Status: transfer in progress, {} bytes so far", transfer_bytes_.load()));
    return;
  }
  if (arg.empty()) {
    std::vector<std::string> lines = {"FTP server status:"};
    if (!shared_.settings.Banner.empty()) lines.push_back(shared_.settings.Banner);
    lines.push_back("Connected to " + remote_);
    lines.push_back(logged_in_ ? "Logged in as " + user_ : "Not logged in");
    lines.push_back(std::string("TYPE: ") + (ascii_ ? "ASCII" : "BINARY") +
                    ", STRU: File, MODE: Stream");
    lines.push_back(std::string("Control connection: ") + (tls_control_.load() ? "TLS" : "plain"));
    lines.push_back(std::string("Data connections: ") + (tls_transfers_.load() ? "TLS" : "plain"));
    lines.push_back("End of status");
    ReplyLines(211, lines);
    return;
  }
  const std::string path = Resolve(arg);
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return;
  }
  std::vector<std::string> lines = {"Status of " + path + ":"};
  const Time now = NowUTC();
  if (st->IsDir()) {
    // The folder is read completely before any reply line is sent, so a failure can still be
    // answered with a single 550.
    auto entries = fs_->ReadDir(path);
    if (!entries) {
      ReplyNoAccess(entries.error());
      return;
    }
    for (const FileInfo& e : *entries) lines.push_back(ListLine(e, now));
  } else {
    FileInfo fi = *st;
    // The listed name comes from the requested path and not from Stat, so the row matches what the
    // client asked for.
    fi.Name = BaseName(path);
    lines.push_back(ListLine(fi, now));
  }
  lines.push_back("End of status");
  ReplyLines(213, lines);
}

void Client::HandleNoop(const std::string& /*arg*/) { Reply(200, "OK"); }

void Client::HandleQuit(const std::string& /*arg*/) {
  Reply(221, "Goodbye");
  quit_ = true;
}

void Client::HandleHelp(const std::string& /*arg*/) {
  std::vector<std::string> lines = {"The following commands are recognized:"};
  std::string row;
  int n = 0;
  for (const CommandDef& d : kCommands) {
    if (!d.disabled.empty()) continue;
    row += ' ';
    row += d.verb;
    // The counter runs on across rows and skips disabled commands. The table's 41 enabled verbs
    // make five rows of eight, and the last verb is added after the loop.
    if (++n % 8 == 0) {
      lines.push_back(std::move(row));
      // A string that has been moved from holds unspecified content, so it must be cleared before
      // the next row is built in it.
      row.clear();
    }
  }
  if (!row.empty()) lines.push_back(std::move(row));
  lines.emplace_back("Help OK");
  ReplyLines(214, lines);
}

void Client::HandleAllo(const std::string& /*arg*/) { Reply(202, "ALLO command ignored"); }

// ---- folders and names ----

void Client::HandlePwd(const std::string& /*arg*/) {
  Reply(257, QuotePath(cwd_) + " is the current directory");
}

void Client::HandleCwd(const std::string& arg) {
  const std::string path = Resolve(arg);
  auto st = fs_->Stat(path);
  if (!st) {
    Reply(550, "Could not change directory: " + st.error().message());
    return;
  }
  if (!st->IsDir()) {
    Reply(550, "Could not change directory: " + path + " is not a directory");
    return;
  }
  // Reached only once the path is known to be an existing folder; a failed CWD leaves the old
  // folder in force.
  cwd_ = path;
  Reply(250, "CD worked on " + path);
}

// Going through HandleCwd gives CDUP the same checks and replies as any other change of folder.
void Client::HandleCdup(const std::string& /*arg*/) { HandleCwd(".."); }

void Client::HandleType(const std::string& arg) {
  const std::string t = ToUpperASCII(arg);
  if (t == "I" || t == "L 8" || t == "L8") {
    ascii_ = false;
    Reply(200, "Type set to binary");
  } else if (t == "A" || t == "A N") {
    // Bytes move unchanged in either type; the reply keeps clients that insist on ASCII happy.
    ascii_ = true;
    Reply(200, "Type set to ASCII");
  } else {
    Reply(504, "Unsupported type");
  }
}

// Only stream mode is accepted, so there is no mode to remember, and STAT can name it as fixed
// text.
void Client::HandleMode(const std::string& arg) {
  if (ToUpperASCII(arg) == "S") {
    Reply(200, "Using stream mode");
  } else {
    Reply(504, "Unsupported transfer mode");
  }
}

void Client::HandleStru(const std::string& arg) {
  if (ToUpperASCII(arg) == "F") {
    Reply(200, "Using file structure");
  } else {
    Reply(504, "Unsupported structure");
  }
}

void Client::HandleMlst(const std::string& arg) {
  const std::string path = Resolve(arg);
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return;
  }
  ReplyLines(250, {"Listing " + path, " " + Facts(*st) + path, "End"});
}

void Client::HandleSize(const std::string& arg) {
  const std::string path = Resolve(arg);
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return;
  }
  // Folders and special files have no useful transfer size. For a regular file the stored size is
  // right in both types, because TYPE A does not convert line ends.
  if (!st->IsRegular()) {
    Reply(550, "Could not get file size: " + path + " is not a regular file");
    return;
  }
  Reply(213, std::to_string(st->Size));
}

void Client::HandleMdtm(const std::string& arg) {
  const std::string path = Resolve(arg);
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return;
  }
  // Unlike SIZE this makes no check of the file type, so the time of a folder can be asked for as
  // well.
  Reply(213, FormatTimeVal(st->ModTime));
}

void Client::HandleMfmt(const std::string& arg) {
  const size_t sp = arg.find(' ');
  // A missing path must be refused here. Resolve would turn the empty text into the current
  // folder, and that folder's time would be changed.
  if (sp == std::string::npos || sp + 1 == arg.size()) {
    Reply(501, "Syntax: MFMT YYYYMMDDHHMMSS path");
    return;
  }
  auto t = ParseTimeVal(std::string_view(arg).substr(0, sp));
  if (!t) {
    Reply(501, "Syntax: MFMT YYYYMMDDHHMMSS path");
    return;
  }
  // Splitting at the first space keeps spaces inside the path. After a 14-digit time sp is 14, and
  // everything from position 15 on is the path.
  const std::string path = Resolve(std::string_view(arg).substr(sp + 1));
  if (Error e = fs_->Chtimes(path, *t, *t)) {
    Reply(550, "Could not set time: " + e.message());
    return;
  }
  Reply(213, "Modify=" + FormatTimeVal(*t) + "; " + path);
}

void Client::HandleMkd(const std::string& arg) {
  const std::string path = Resolve(arg);
  if (Error e = fs_->Mkdir(path, 0755)) {
    Reply(550, "Could not create directory: " + e.message());
    return;
  }
  Reply(257, QuotePath(path) + " created");
}

void Client::HandleRmd(const std::string& arg) {
  const std::string path = Resolve(arg);
  // By the ClientFS contract only an empty folder can be removed, so a folder with entries is
  // reported as an error and never deleted with its contents.
  if (Error e = fs_->Remove(path)) {
    Reply(550, "Could not delete directory: " + e.message());
    return;
  }
  Reply(250, "Removed directory " + path);
}

void Client::HandleDele(const std::string& arg) {
  const std::string path = Resolve(arg);
  if (Error e = fs_->Remove(path)) {
    Reply(550, "Could not delete file: " + e.message());
    return;
  }
  Reply(250, "Removed file " + path);
}

void Client::HandleRnfr(const std::string& arg) {
  const std::string path = Resolve(arg);
  // Checking the source now lets a missing file fail at RNFR, before the client is asked for a
  // target.
  auto st = fs_->Stat(path);
  if (!st) {
    ReplyNoAccess(st.error());
    return;
  }
  // Dispatch clears this before every accepted command except RNTO, so it survives only until the
  // next one.
  rename_from_ = path;
  Reply(350, "Sure, give me a target");
}

void Client::HandleRnto(const std::string& arg) {
  if (!rename_from_) {
    Reply(503, "RNFR is expected before RNTO");
    return;
  }
  const std::string from = std::move(*rename_from_);
  // Moving the string out does not empty the optional itself, so it has to be reset. The source is
  // given up even when the rename fails, and another try needs a new RNFR.
  rename_from_.reset();
  const std::string to = Resolve(arg);
  if (Error e = fs_->Rename(from, to)) {
    Reply(550, "Could not rename: " + e.message());
    return;
  }
  Reply(250, "Rename done");
}

}  // namespace tarnwick::ftpd::engine
