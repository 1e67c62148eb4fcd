// One control connection: its command loop, its state and its transfers. Private to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/internal/protocol.h"

namespace tarnwick::ftpd::engine {

// Warnings that a peer can provoke at will (unknown commands, refused data connections, ...) are
// logged at most once per this interval for each message and address, so that no client can
// flood the activity log and push older entries out of it.
inline constexpr std::chrono::seconds kRepeatReportInterval{60};

// Decides which repeated reports are logged. Thread-safe.
class ReportGate {
 public:
  using Clock = std::chrono::steady_clock;
  // SECURITY: subjects are remembered for one interval, and at most this many at once, so that
  // a stream of new addresses cannot grow the map without bound; while that many are fresh,
  // reports on new subjects are dropped.
  static constexpr size_t kMaxSubjects = 4096;

  // True when a report on `subject` may be logged at `now`; it then counts as the latest.
  bool Allow(const std::string& subject, Clock::time_point now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;  // guarded by mu_
};

// What the server shares with its clients; lives as long as the Server.
struct ServerShared {
  Driver& driver;
  Logger log;
  Settings settings;  // without the listener (the server keeps that)
  int idle_seconds = kDefaultIdleTimeout;
  int data_seconds = kDefaultConnectionTimeout;
  int login_seconds = kDefaultLoginTimeout;
  ReportGate reports{};
};

// Commands refused before login (unknown, disabled, needing a login, malformed) that end the
// connection: a client that knows FTP needs none, a scanner or a flood needs many.
inline constexpr int kMaxBadCommandsBeforeLogin = 20;

class Client;

// When a command's feature line is listed by FEAT.
enum class Offer {
  kNever,
  kAlways,
  kWithTLS,          // when TLS is configured or in use
  kWithExplicitTLS,  // as kWithTLS, but not on an implicit-TLS server (no AUTH there)
};

// One command: the same rows drive dispatch, the login gate, the "TLS required" rule, what may
// run during a transfer, the FEAT list and the HELP list.
struct CommandDef {
  std::string_view verb;
  void (Client::*handler)(const std::string& arg);
  bool before_login;     // allowed before USER/PASS succeeded
  bool during_transfer;  // answered at once while a transfer runs (others wait for its end)
  // SECURITY: on a server that requires TLS, refused with 421 (and the connection closed) on a
  // control connection without it, so that no password crosses the network in the clear.
  bool needs_tls;
  std::string_view feature;  // its FEAT line, without the leading space
  Offer offer;
  std::string_view disabled;  // not empty: known but turned off; the 500 reply text
};

// The command table, sorted by verb; nullptr for an unknown verb.
const CommandDef* FindCommand(std::string_view verb);

// A data transfer handed from the control thread to the transfer thread.
struct TransferJob {
  enum class Kind { kRetrieve, kStore, kList };
  Kind kind = Kind::kRetrieve;
  std::string verb;
  std::unique_ptr<File> file;         // kRetrieve, kStore
  std::string listing;                // kList: the whole text to send
  std::unique_ptr<Listener> passive;  // the passive listener, or
  std::string active_addr;            // the PORT/EPRT target
  bool tls = false;
  bool tls_resumed = false;  // set once the data connection's handshake resumed a session
};

// How a transfer went: which side failed, if any. Both empty: every byte moved.
struct TransferResult {
  Error file_err;  // the file side failed (read, write, close)
  Error net_err;   // the data connection failed
  bool ok() const { return !file_err && !net_err; }
};

// Thread safety: Run is the client's own thread; a transfer runs in a second thread that this
// object owns; Close, ID, the address getters and the TLS flags may be called from anywhere.
class Client final : public ClientContext {
 public:
  Client(ServerShared& shared, uint32_t id, std::unique_ptr<Conn> conn);
  ~Client() override;

  // Serves the connection until it ends; calls ClientConnected and ClientDisconnected.
  void Run();

  // ClientContext
  uint32_t ID() const override { return id_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  bool HasTLSForControl() const override { return tls_control_.load(); }
  bool HasTLSForTransfers() const override { return tls_transfers_.load(); }
  void SetExtra(std::shared_ptr<void> extra) override;
  std::shared_ptr<void> Extra() const override;
  void Close() override;

  // Command handlers (the table's rows point here).
  void HandleUser(const std::string& arg);
  void HandlePass(const std::string& arg);
  void HandleAuth(const std::string& arg);
  void HandlePbsz(const std::string& arg);
  void HandleProt(const std::string& arg);
  void HandleCcc(const std::string& arg);
  void HandleFeat(const std::string& arg);
  void HandleOpts(const std::string& arg);
  void HandleSyst(const std::string& arg);
  void HandleStat(const std::string& arg);
  void HandleNoop(const std::string& arg);
  void HandleQuit(const std::string& arg);
  void HandlePwd(const std::string& arg);
  void HandleCwd(const std::string& arg);
  void HandleCdup(const std::string& arg);
  void HandleType(const std::string& arg);
  void HandleMode(const std::string& arg);
  void HandleStru(const std::string& arg);
  void HandlePasv(const std::string& arg);
  void HandleEpsv(const std::string& arg);
  void HandlePort(const std::string& arg);
  void HandleEprt(const std::string& arg);
  void HandleRest(const std::string& arg);
  void HandleRetr(const std::string& arg);
  void HandleStor(const std::string& arg);
  void HandleAppe(const std::string& arg);
  void HandleList(const std::string& arg);
  void HandleNlst(const std::string& arg);
  void HandleMlsd(const std::string& arg);
  void HandleMlst(const std::string& arg);
  void HandleSize(const std::string& arg);
  void HandleMdtm(const std::string& arg);
  void HandleMfmt(const std::string& arg);
  void HandleMkd(const std::string& arg);
  void HandleRmd(const std::string& arg);
  void HandleDele(const std::string& arg);
  void HandleRnfr(const std::string& arg);
  void HandleRnto(const std::string& arg);
  void HandleAbor(const std::string& arg);
  void HandleHelp(const std::string& arg);
  void HandleAllo(const std::string& arg);

 private:
  using SteadyNanos = int64_t;

  // ---- control connection ----
  // Writes one reply; a failure ends the session.
  void Reply(int code, std::string_view text);
  // 550 "Could not access file: " with the error's text.
  void ReplyNoAccess(const Error& err);
  void ReplyLines(int code, const std::vector<std::string>& lines);
  void WriteRaw(const std::string& bytes);
  // A fresh session ticket on a TLS control connection, sent with the next reply: a client that
  // resumed its session for a data connection has used its ticket up.
  void QueueControlTicket();
  // The next command line; fails with kTimeout when the idle time or, before login, the login
  // time is up.
  Result<std::string> ReadLine();
  void Dispatch(const std::string& line);
  // A command refused at the gate; before login, the last one allowed ends the connection.
  // Returns false when it did (the 421 was sent).
  bool CountBadCommand();
  // Logs a warning the peer at `host` can repeat at will, through the server's ReportGate.
  void WarnRepeated(std::string_view message, std::string_view host,
                    std::initializer_list<Attr> attrs);
  // Leaves the logged-in state; the next login has the full login time again.
  void LogOut();
  // Runs the TLS handshake on the control connection, replacing it with a TLS connection
  // (made with `config`, or the driver's) first when it is not one. False (logged) on failure.
  bool StartControlTLS(std::shared_ptr<const tls::TLSConfig> config = nullptr);
  SteadyNanos Now() const;
  SteadyNanos LoginDeadlineFromNow() const;
  // Opening a data connection must end by DataDeadline; once open, it may move no byte for
  // DataIdle (the same length) before it is given up.
  Deadline DataDeadline() const;
  Duration DataIdle() const;

  // ---- paths ----
  std::string Resolve(std::string_view arg) const;

  // ---- transfers (transfer.cc) ----
  // Checks a data channel was prepared and may be used; replies and returns false otherwise.
  bool CheckDataChannel();
  // Replies 150 and starts the transfer thread with the prepared data channel.
  void StartTransfer(TransferJob job);
  // The transfer thread: opens the data connection, moves the bytes, closes both ends and
  // replies.
  void RunTransfer(TransferJob job);
  Result<std::unique_ptr<Conn>> OpenDataConn(TransferJob& job);
  Result<std::unique_ptr<Conn>> AcceptPassive(Listener& l);
  // Moves the bytes of `job` over `conn` with the loop that fits, and ends a download with
  // CloseWrite.
  TransferResult MoveBytes(Conn& conn, TransferJob& job);
  // The transfer loops that keep the bytes out of this process on a plain TCP data connection:
  // uploads spliced through a pipe, downloads sent with sendfile. Nothing, with nothing moved,
  // when the connection or the file cannot (TLS): the copying loops take over.
  std::optional<TransferResult> SpliceStore(Conn& conn, File& file);
  std::optional<TransferResult> SendRetrieve(Conn& conn, File& file);
  // The copying loops, through a buffer of this process.
  TransferResult CopyToConn(Conn& conn, File& file);
  TransferResult CopyFromConn(Conn& conn, File& file);
  TransferResult SendListing(Conn& conn, std::string_view listing);
  // The final reply of a transfer.
  void ReplyTransferEnd(const TransferJob& job, const TransferResult& r, bool opened, bool aborted);
  // Waits for a running transfer to end.
  void WaitTransfer();
  // Ends a running transfer by closing its data connection, then waits for it.
  void AbortTransfer();
  void ClosePassive();
  // PORT and EPRT after parsing: checks the target and keeps it for the next transfer.
  void SetActive(const std::string& verb, const Result<HostPort>& target);
  Result<std::unique_ptr<Listener>> ListenPassive();
  // A new passive listener in place of any earlier data channel; its port, or nothing after
  // replying with the failure.
  std::optional<uint16_t> OpenPassive();
  // The listing text of `path` for LIST, NLST or MLSD; replies and returns nothing on failure.
  std::optional<std::string> BuildListing(const std::string& verb, const std::string& arg);
  void Store(const std::string& arg, bool append);
  void List(const std::string& verb, const std::string& arg);

  ServerShared& shared_;
  const uint32_t id_;
  const std::string remote_;       // "host:port" of the client
  const std::string remote_host_;  // its IP address
  const std::string local_;
  const std::string local_host_;
  Logger log_;

  // The control connection. Replaced (under conn_mu_) only by the client's thread, for AUTH TLS;
  // the client's thread uses conn_ without the lock, other threads only to Close it.
  mutable std::mutex conn_mu_;
  std::unique_ptr<Conn> conn_;
  bool closed_ = false;  // guarded by conn_mu_: Close was called

  std::mutex reply_mu_;  // one reply at a time (control and transfer threads both reply)

  mutable std::mutex extra_mu_;
  std::shared_ptr<void> extra_;  // guarded by extra_mu_

  std::atomic<bool> tls_control_{false};
  std::atomic<bool> tls_transfers_{false};
  std::atomic<SteadyNanos> last_activity_{0};
  std::atomic<bool> transfer_running_{false};
  std::atomic<int64_t> transfer_bytes_{0};

  // Data connection objects of the running transfer (owned by the transfer thread), so that
  // ABOR and Close can end it. Guarded by data_mu_.
  std::mutex data_mu_;
  Conn* data_conn_ = nullptr;
  Listener* data_listener_ = nullptr;
  bool aborted_ = false;

  std::jthread transfer_thread_;  // only the client's thread starts and joins it

  // State of the command loop; only the client's thread touches these.
  LineReader reader_;
  std::vector<char> read_buf_;
  bool quit_ = false;
  std::string user_;
  bool logged_in_ = false;
  SteadyNanos login_deadline_ = 0;  // while not logged in: the connection ends here
  int bad_commands_ = 0;            // refused at the gate before login
  std::shared_ptr<ClientFS> fs_;
  std::string cwd_ = "/";
  int64_t rest_ = 0;
  std::optional<std::string> rename_from_;
  bool epsv_all_ = false;
  bool ascii_ = false;
  bool pbsz_ = false;
  std::unique_ptr<Listener> passive_;  // prepared by PASV/EPSV
  std::string active_addr_;            // prepared by PORT/EPRT
};

}  // namespace tarnwick::ftpd::engine
