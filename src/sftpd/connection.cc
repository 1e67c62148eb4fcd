#include "sftpd/internal/connection.h"

#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "login/login.h"
#include "sftpd/internal/engine.h"
#include "sftpd/internal/wire.h"
#include "vfs/vfs.h"

namespace tarnwick::sftpd {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Failed authentication attempts on one connection, whatever the method.
constexpr int kMaxAuthFailures = 3;
constexpr const char* kTooManyFailures = "too many authentication failures";
// Public keys a client may offer on one connection that are not listed for the account. An
// offer is not a failure (clients try their keys in turn), but there is no end to them.
constexpr int kMaxKeyOffers = 10;
// Why a connection ends when libssh dropped a publickey request (KeyRequestWatch).
constexpr const char* kBadSignature = "authentication failed: the key signature does not verify";
constexpr const char* kSha1Refused =
    "RSA signatures with SHA-1 (ssh-rsa) are not accepted; use rsa-sha2-256 or rsa-sha2-512";
constexpr const char* kKeyUnreadable = "authentication failed: the public key is not supported";
// What libssh sets as the session's error when a signature's algorithm is not accepted.
constexpr std::string_view kNotPreferred = "doesn't match server preference";
constexpr int kAuthMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;
// Session channels open at once on one connection; more are refused. With the engine's handle
// limit this bounds the files one connection can hold open (every connection shares the process's
// descriptors).
constexpr size_t kMaxChannels = 4;
// Bytes taken from a channel ahead of the engine: one packet of the largest size with its length,
// plus room for small requests queued behind it. The rest waits in libssh, whose window then
// stops the client.
constexpr size_t kInputLimit = 4 + wire::kMaxPacket + 64 * 1024;
// Reply bytes handed to libssh in one call; it encrypts them into packets at once.
constexpr size_t kWriteBatch = 1 << 20;
// Reply bytes one channel may have on their way to the client beyond what its window adjusts
// show it has taken in. A client that gets its whole window in one burst, as it does over
// loopback or a fast LAN, spends its time moving buffers about: OpenSSH's client used three times
// the CPU for a download and set its pace. The cap is at least kMinInFlight and grows with the
// round trip (what a link of kLinkBytesPerMicro holds meanwhile), so that over a longer one the
// window stays the only limit.
constexpr uint64_t kMinInFlight = 512 << 10;
constexpr uint64_t kLinkBytesPerMicro = (1 << 30) / 1'000'000;
// The round trip is looked up this often at most.
constexpr milliseconds kRoundTripCheck{100};
// A client that grants more window only once most of it is used would wait for ever behind the
// cap: when its window has not moved for this long while the cap holds replies back, the channel
// stops being paced.
constexpr milliseconds kPaceGrace{20};
// Channel data libssh may hold for us unread. It grants a window of about 1.2 MiB, so an honest
// client never gets near this.
constexpr int kMaxUnread = 8 << 20;
// Buffers of an idle channel are given back above this size.
constexpr size_t kKeepBuffer = 64 * 1024;
// The idle watcher looks this often at most, and at least this rarely.
constexpr milliseconds kIdleTickMin{1};
constexpr milliseconds kIdleTickMax{std::chrono::seconds(30)};
// How long the goodbye (disconnect message, channel close) may take to leave.
constexpr long kFarewellSeconds = 2;

const Error& UnexpectedEOF() {
  static const Error kErr("unexpected EOF");
  return kErr;
}

// The session timeout bounds libssh's blocking calls (and, before the login, the whole key
// exchange).
void SetSessionTimeout(ssh_session s, milliseconds t) {
  const long ms = std::max<long>(1, static_cast<long>(t.count()));
  long sec = ms / 1000;
  long usec = (ms % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Waits in libssh's poll are cut at a minute at most.
int PollFor(SteadyClock::time_point now, SteadyClock::time_point until) {
  return std::min(PollTimeout(now, until), 60'000);
}

class Connection {
 public:
  Connection(const Options& opts, const Logger& log, SshBind& bind, Conn& conn,
             std::shared_ptr<session::Session> sess)
      : opts_(opts),
        log_(log),
        bind_(bind),
        conn_(conn),
        sess_(std::move(sess)),
        remote_(conn.RemoteAddr()) {
    share_.process_listings = opts.ListingBudget.get();
  }

  ~Connection() {
    if (event_ && session_) ssh_event_remove_session(event_.get(), session_.get());
    event_.reset();
    session_.reset();
  }

  void Run() {
    if (!Handshake()) {
      Farewell();
      return;
    }
    if (!StartSession()) {
      Farewell();
      return;
    }
    Serve();
    EndSession();
  }

 private:
  struct Channel {
    ssh_channel ch = nullptr;
    bool sftp = false;  // the "sftp" subsystem was accepted
    std::unique_ptr<Engine> engine;
    wire::Buffer in;
    wire::Buffer out;
    Error broken;       // the engine refused the stream: flush what is answered, then close
    bool done = false;  // closed on our side; `ch` stays until the client's close arrives
    bool remote_closed = false;  // the client's close arrived (set by libssh's callback)
    // Pacing (kMinInFlight): the window before anything was sent, and while the cap holds
    // replies back, since when and at which window.
    bool paced = true;
    uint32_t first_window = 0;
    std::optional<SteadyClock::time_point> held_since;
    uint32_t held_window = 0;
    ssh_channel_callbacks_struct callbacks{};
  };

  // ---- Handshake: key exchange and authentication, under one deadline ----

  bool Handshake() {
    const auto deadline = SteadyClock::now() + opts_.Times.Handshake;
    auto fd = conn_.DupFd();
    if (!fd) return false;
    session_.reset(ssh_new());
    if (!session_) return false;
    ssh_session s = session_.get();
    if (bind_.Accept(s, *fd)) return false;

    SetSessionTimeout(s, std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()));
    ssh_set_auth_methods(s, kAuthMethods);
    // From the key exchange on, which may already parse the first requests.
    KeyRequestWatch watch;
    // Installed before the key exchange: a service request that arrives together with NEWKEYS
    // is parsed inside it and would otherwise sit unanswered in libssh's queue.
    ssh_set_message_callback(s, &Connection::OnMessage, this);
    // libssh answers "keepalive@openssh.com" with success itself unless this callback is set.
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.global_request_function = &Connection::OnGlobalRequest;
    ssh_set_callbacks(s, &callbacks_);
    ssh_set_counters(s, &socket_counters_, &counters_);
    if (ssh_handle_key_exchange(s) != SSH_OK) return false;

    // From here on libssh never blocks: the loops below wait in ssh_event_dopoll, where the
    // deadlines and watchers are kept.
    ssh_set_blocking(s, 0);
    event_.reset(ssh_event_new());
    if (!event_ || ssh_event_add_session(event_.get(), s) != SSH_OK) return false;
    while (!user_) {
      if (const char* why = DroppedKeyRequest(watch)) {
        ssh_session_set_disconnect_message(s, why);
        return false;
      }
      if (too_many_failures_) {
        ssh_session_set_disconnect_message(s, kTooManyFailures);
        return false;
      }
      if (Gone()) return false;
      const auto now = SteadyClock::now();
      if (now >= deadline) return false;
      if (ssh_event_dopoll(event_.get(), PollFor(now, deadline)) == SSH_ERROR) return false;
    }
    return true;
  }

  // A publickey request that libssh parsed and dropped (see KeyRequestWatch) is never answered,
  // so the connection ends, with the reason to give the client. A signature that does not
  // verify counts as a wrong password; one of an algorithm we do not accept, or a key libssh
  // cannot read, is a client's mismatch and counts for nothing. Null while nothing was dropped.
  const char* DroppedKeyRequest(const KeyRequestWatch& watch) {
    if (watch.Requests() <= key_requests_) return nullptr;
    key_requests_ = watch.Requests();
    if (watch.BadSignatures() <= bad_signatures_) return kKeyUnreadable;
    bad_signatures_ = watch.BadSignatures();
    const char* error = ssh_get_error(session_.get());
    if (error != nullptr && std::string_view(error).find(kNotPreferred) != std::string_view::npos) {
      return kSha1Refused;
    }
    login::BadSignature(opts_.Access, log_, remote_, watch.User());
    return kBadSignature;
  }

  // ---- After the login ----

  // The login (OnAuth) opened the home; a home that could not be opened ends the connection
  // after the accepted password, as it was logged then.
  bool StartSession() { return fs_.has_value(); }

  void Serve() {
    auto now = SteadyClock::now();
    last_activity_ = now;
    next_keepalive_ = now + opts_.Times.KeepaliveEvery;
    const auto minute = opts_.Times.IdleMinute;
    idle_ = opts_.Config.IdleTimeoutMinutes > 0 ? minute * opts_.Config.IdleTimeoutMinutes
                                                : milliseconds::zero();
    if (idle_ > milliseconds::zero()) {
      idle_tick_ = std::clamp(idle_ / 4, kIdleTickMin, kIdleTickMax);
      next_idle_ = now + idle_tick_;
    }

    while (!end_) {
      // Channels opened by the message callback join here, never while the list is walked.
      for (auto& c : pending_) channels_.push_back(std::move(c));
      pending_.clear();

      bool progress = false;
      pace_wake_.reset();
      wrote_ = false;
      for (auto& c : channels_) progress |= Pump(*c);
      NoteChannelData();
      std::erase_if(channels_,
                    [](const std::unique_ptr<Channel>& c) { return c->done && c->ch == nullptr; });
      if (Gone()) break;

      now = SteadyClock::now();
      Watch(now);
      if (end_ || progress) continue;

      auto wake = next_keepalive_;
      if (idle_ > milliseconds::zero()) wake = std::min(wake, next_idle_);
      if (pace_wake_) wake = std::min(wake, *pace_wake_);
      // An error of the poll itself leaves nothing to wait on.
      if (ssh_event_dopoll(event_.get(), PollFor(now, wake)) == SSH_ERROR) break;
    }
  }

  // The keep-alive and idle watchers. They run in this loop rather than in threads of their own,
  // because the libssh session may be touched by one thread only.
  void Watch(SteadyClock::time_point now) {
    WatchLine();
    // Any packet from the client after our request proves it alive; its answer to the request is
    // one of them.
    if (keepalive_outstanding_ && counters_.in_packets > keepalive_mark_) {
      keepalive_outstanding_ = false;
      keepalive_missed_ = 0;
    }
    if (now >= next_keepalive_) {
      next_keepalive_ = now + opts_.Times.KeepaliveEvery;
      for (auto& c : channels_) {
        if (c->done) continue;
        if (Flooding(*c)) return;
        // A transfer that paused keeps its buffers; one that ended gives them back.
        c->in.ShrinkIfEmpty(kKeepBuffer);
        c->out.ShrinkIfEmpty(kKeepBuffer);
      }
      if (!keepalive_outstanding_) {
        SendKeepalive();
      } else if (++keepalive_missed_ >= opts_.Times.KeepaliveMissed) {
        log_.Warn(events::kKeepaliveTimeout,
                  {{events::attr::kRemote, remote_}, {events::attr::kUser, user_->Name}});
        end_ = true;
        return;
      }
    }
    if (idle_ > milliseconds::zero() && now >= next_idle_) {
      next_idle_ = now + idle_tick_;
      if (now - last_activity_ >= idle_) {
        log_.Info(events::kIdleTimeout,
                  {{events::attr::kRemote, remote_},
                   {events::attr::kUser, user_->Name},
                   {events::attr::kMinutes, opts_.Config.IdleTimeoutMinutes}});
        end_ = true;
      }
    }
  }

  // Where channel data ends in the stream of bytes libssh has handed to the socket: once libssh
  // holds none of it any more, everything written so far.
  void NoteChannelData() {
    const bool pending = (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
    if (wrote_ || pending || data_unsettled_) data_end_ = socket_counters_.out_bytes;
    data_unsettled_ = wrote_ || pending;
  }

  // The line under the session. A client on a slow line may take minutes to drain what the
  // socket and libssh hold of a download, and send nothing meanwhile: its requests and window
  // adjustments wait for the data to arrive, and our keep-alive request waits behind it. Every
  // byte it acknowledges (the socket's send queue shrinks) or sends proves it alive; while the
  // bytes it acknowledges are channel data it is busy, not idle. Keep-alive traffic alone never
  // counts as activity.
  void WatchLine() {
    if (socket_counters_.in_bytes != line_in_) {
      line_in_ = socket_counters_.in_bytes;
      keepalive_missed_ = 0;
    }
    const int64_t queued = SendQueueBytes(ssh_get_fd(session_.get()));
    if (queued < 0) return;
    const uint64_t sent = socket_counters_.out_bytes;
    const uint64_t acked = sent - std::min<uint64_t>(sent, static_cast<uint64_t>(queued));
    if (acked > line_acked_) {
      if (line_acked_ < data_end_) Touch();
      keepalive_missed_ = 0;
    }
    line_acked_ = acked;
  }

  // Sends "keepalive@openssh.com" with want-reply. In non-blocking mode libssh sends and returns
  // at once; it remembers one request at a time, and a call made after the answer arrived only
  // collects that answer. A second call then sends the new request.
  //
  // The mark is taken before the call that sends: a quick answer may already be read inside it.
  void SendKeepalive() {
    uint64_t mark = counters_.in_packets;
    const uint64_t sent = counters_.out_packets;
    ssh_send_keepalive(session_.get());
    if (counters_.out_packets == sent) {
      mark = counters_.in_packets;
      ssh_send_keepalive(session_.get());
    }
    keepalive_mark_ = mark;
    keepalive_outstanding_ = true;
  }

  // Moves one channel's data: what the client sent into the engine, the engine's replies out as
  // far as the window and the socket take them. True when anything moved.
  bool Pump(Channel& c) {
    if (c.done) {
      // Closed on our side, not yet on the client's: libssh still keeps what arrives for it.
      if (c.ch == nullptr) return false;
      if (c.remote_closed) {
        FreeChannel(c);
      } else {
        (void)Flooding(c);
      }
      return false;
    }
    // Every channel, at every turn: one without the subsystem (or its stderr stream) is never
    // read, so what a flooding client sends there only shows here.
    if (Flooding(c)) return false;
    if (!c.engine && c.sftp) c.engine = std::make_unique<Engine>(*fs_, &share_);
    if (!c.engine) {
      // A session channel without the subsystem (yet): nothing to serve, but it may end.
      if (ssh_channel_is_closed(c.ch) || ssh_channel_is_eof(c.ch)) CloseChannel(c, UnexpectedEOF());
      return false;
    }
    bool progress = false;
    while (!c.broken && c.in.size() < kInputLimit) {
      const size_t room = kInputLimit - c.in.size();
      const int n =
          ssh_channel_read_nonblocking(c.ch, c.in.Reserve(room), static_cast<uint32_t>(room), 0);
      if (n <= 0) break;  // nothing now, the end of the stream, or an error (seen below)
      c.in.Commit(static_cast<size_t>(n));
      Touch();
      progress = true;
    }
    if (!c.broken && !c.in.empty() && c.out.size() < Engine::kOutputHighWater) {
      auto n = c.engine->Process(c.in.view(), c.out);
      if (!n) {
        c.broken = n.error();
        c.in.Clear();
      } else if (*n > 0) {
        c.in.Consume(*n);
        progress = true;
      }
    }
    progress |= Flush(c);

    if (ssh_channel_is_closed(c.ch)) {
      CloseChannel(c, UnexpectedEOF());
    } else if (c.broken && c.out.empty()) {
      CloseChannel(c, c.broken);
    } else if (ssh_channel_is_eof(c.ch) && c.out.empty()) {
      uint32_t len = 0;
      if (wire::NextFrame(c.in.view(), len) != wire::Frame::kComplete) {
        CloseChannel(c, UnexpectedEOF());
      }
    }
    return progress;
  }

  // SECURITY: libssh keeps channel data that arrives beyond the window it granted, so a client
  // that ignores the window could make it hold any amount. Such a client is disconnected as soon
  // as the loop sees it.
  bool Flooding(Channel& c) {
    if (ssh_channel_poll(c.ch, 0) > kMaxUnread || ssh_channel_poll(c.ch, 1) > kMaxUnread) {
      end_ = true;
      return true;
    }
    return false;
  }

  bool Flush(Channel& c) {
    bool progress = false;
    while (!c.out.empty()) {
      // While libssh still holds bytes the socket would not take, more would only pile up there.
      if (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) break;
      const uint32_t window = ssh_channel_window_size(c.ch);
      if (window == 0) break;
      size_t n = std::min({c.out.size(), static_cast<size_t>(window), kWriteBatch});
      if (c.paced) {
        const auto room = PacedRoom(c, window);
        if (!room) break;
        n = std::min(n, *room);
      }
      const int w = ssh_channel_write(c.ch, c.out.data(), static_cast<uint32_t>(n));
      if (w <= 0) break;
      c.out.Consume(static_cast<size_t>(w));
      Touch();
      wrote_ = true;
      progress = true;
      if (static_cast<size_t>(w) < n) break;
    }
    return progress;
  }

  // How many more reply bytes the pacing cap lets through now; nullopt holds them back (the loop
  // wakes by pace_wake_ to look again).
  std::optional<size_t> PacedRoom(Channel& c, uint32_t window) {
    if (c.first_window == 0) c.first_window = window;
    const uint64_t in_flight = window < c.first_window ? c.first_window - window : 0;
    const uint64_t cap = InFlightCap();
    if (in_flight < cap) {
      c.held_since.reset();
      return static_cast<size_t>(cap - in_flight);
    }
    const auto now = SteadyClock::now();
    if (!c.held_since || window != c.held_window) {
      c.held_since = now;
      c.held_window = window;
    } else if (now - *c.held_since >= kPaceGrace) {
      c.paced = false;
      return static_cast<size_t>(window);
    }
    const auto wake = *c.held_since + kPaceGrace;
    pace_wake_ = pace_wake_ ? std::min(*pace_wake_, wake) : wake;
    return std::nullopt;
  }

  uint64_t InFlightCap() {
    const auto now = SteadyClock::now();
    if (now < next_rtt_check_) return in_flight_cap_;
    next_rtt_check_ = now + kRoundTripCheck;
    tcp_info info{};
    socklen_t len = sizeof info;
    in_flight_cap_ = kMinInFlight;
    if (::getsockopt(ssh_get_fd(session_.get()), IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
      in_flight_cap_ = std::max(in_flight_cap_, uint64_t{info.tcpi_rtt} * kLinkBytesPerMicro);
    }
    return in_flight_cap_;
  }

  // Ends one channel: open handles are closed as failed transfers with `why`, then the channel is
  // closed the way OpenSSH's server closes it (exit status, EOF, close).
  void CloseChannel(Channel& c, const Error& why) {
    if (c.done) return;
    c.done = true;
    if (c.engine) c.engine->Finish(why);
    if (!ssh_channel_is_closed(c.ch)) {
      if (c.sftp) ssh_channel_request_send_exit_status(c.ch, c.broken ? 1 : 0);
      ssh_channel_send_eof(c.ch);
      ssh_channel_close(c.ch);
    }
    // Until the client's close arrives, libssh keeps taking data for the channel: it stays
    // watched by Pump and is freed then.
    if (c.remote_closed) FreeChannel(c);
  }

  // Gives the channel back to libssh, which frees it once both sides have closed (or with the
  // session). Our callbacks go first: the Channel they point to may go before that.
  void FreeChannel(Channel& c) {
    ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }

  void EndSession() {
    for (auto* list : {&channels_, &pending_}) {
      for (auto& c : *list) {
        if (!c->done && c->engine) c->engine->Finish(UnexpectedEOF());
        c->done = true;
        if (c->ch != nullptr) FreeChannel(*c);
      }
      list->clear();
    }
    if (fs_) (void)fs_->Close();
    Farewell();
  }

  // Closes the SSH connection, giving the goodbye a moment to leave.
  void Farewell() {
    if (!session_) return;
    ssh_session s = session_.get();
    if (!Gone()) {
      ssh_set_blocking(s, 1);
      SetSessionTimeout(s, std::chrono::seconds(kFarewellSeconds));
      ssh_disconnect(s);
    }
  }

  // The connection is closed (by the client, by a broken socket or by Conn::Close).
  bool Gone() const {
    return (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  void Touch() { last_activity_ = SteadyClock::now(); }

  // ---- libssh messages (run in this thread, from inside libssh calls) ----

  static int OnMessage(ssh_session, ssh_message m, void* self) {
    auto* c = static_cast<Connection*>(self);
    switch (ssh_message_type(m)) {
      case SSH_REQUEST_AUTH:
        return c->OnAuth(m);
      case SSH_REQUEST_SERVICE:
        if (std::string_view(ssh_message_service_service(m)) == "ssh-userauth") {
          ssh_message_service_reply_success(m);
          return 0;
        }
        return 1;
      case SSH_REQUEST_CHANNEL_OPEN:
        return c->OnChannelOpen(m);
      case SSH_REQUEST_CHANNEL:
        return c->OnChannelRequest(m);
      default:
        // Global requests (port forwarding and the like) and anything else: refused, with a
        // reply where one is wanted.
        return 1;
    }
  }

  // Every global request is refused (with a reply where one is wanted): port forwarding and
  // the like, and the client's own keep-alive probes too, which need only some answer.
  static void OnGlobalRequest(ssh_session, ssh_message m, void*) {
    ssh_message_reply_default(m);
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
    // SECURITY: with this callback set, libssh 0.10 frees a forwarding request's message but not
    // the address it read into it, so every "tcpip-forward" would leak up to a packet's size.
    // Nothing else refers to it once the callback returns.
    std::free(const_cast<char*>(ssh_message_global_request_address(m)));
#endif
  }

  int OnAuth(ssh_message m) {
    if (user_ || too_many_failures_) return 1;
    const char* user_c = ssh_message_auth_user(m);
    const std::string user = user_c != nullptr ? user_c : "";
    const int method = ssh_message_subtype(m);
    if (method == SSH_AUTH_METHOD_NONE && failures_ == 0) {
      // Clients ask with "none" first to learn the methods; that costs nothing.
      ssh_message_auth_set_methods(m, kAuthMethods);
      return 1;
    }
    if (method == SSH_AUTH_METHOD_PUBLICKEY) return OnKey(m, user);
    if (method == SSH_AUTH_METHOD_PASSWORD) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      const char* password_c = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
      const std::string_view password = password_c != nullptr ? password_c : "";
      auto in = login::Login(opts_.Access, log_, remote_, user, password, sess_);
      if (in || in.error().Is(ErrorKind::kIO)) return Accept(m, in, user);
    }
    return Refuse(m);
  }

  // A "publickey" request: an offer of a key (no signature yet), or the signed request, whose
  // signature libssh has verified. libssh 0.10 never passes on one that does not verify
  // (DroppedKeyRequest sees those); a later version may, and then it fails here.
  int OnKey(ssh_message m, const std::string& user) {
    ++key_requests_;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const std::string key = KeyBlob(ssh_message_auth_pubkey(m));
    const auto state = ssh_message_auth_publickey_state(m);
#pragma GCC diagnostic pop
    if (state == SSH_PUBLICKEY_STATE_NONE) {
      Error e = login::OfferKey(opts_.Access, log_, remote_, user, key);
      if (!e) {
        ssh_message_auth_reply_pk_ok_simple(m);
        return 0;
      }
      return NotAccepted(e) ? RefuseKey(m) : Refuse(m);
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) {
      auto in = login::LoginWithKey(opts_.Access, log_, remote_, user, key, sess_);
      if (in || in.error().Is(ErrorKind::kIO)) return Accept(m, in, user);
      return NotAccepted(in.error()) ? RefuseKey(m) : Refuse(m);
    }
    login::BadSignature(opts_.Access, log_, remote_, user);
    return Refuse(m);
  }

  static bool NotAccepted(const Error& e) { return e.message() == login::kKeyNotAccepted; }

  // The client is in; without a home (the error of `in`) the connection ends once the success is
  // out.
  int Accept(ssh_message m, Result<login::LoggedIn>& in, const std::string& user) {
    if (in) {
      slog_ = in->Log;
      fs_.emplace(std::move(in->FS));
      user_ = std::move(in->User);
    } else {
      user_.emplace();
      user_->Name = user;
    }
    ssh_message_auth_reply_success(m, 0);
    return 0;
  }

  // A failed attempt.
  int Refuse(ssh_message m) {
    if (++failures_ >= kMaxAuthFailures) {
      // No failure reply: the connection is closed with a disconnect instead (see Handshake).
      too_many_failures_ = true;
      return 0;
    }
    ssh_message_auth_set_methods(m, kAuthMethods);
    return 1;
  }

  // A key that is not listed: refused, but no failure.
  int RefuseKey(ssh_message m) {
    if (++key_offers_ > kMaxKeyOffers) {
      too_many_failures_ = true;
      return 0;
    }
    ssh_message_auth_set_methods(m, kAuthMethods);
    return 1;
  }

  int OnChannelOpen(ssh_message m) {
    // libssh can only refuse with "administratively prohibited" and no text.
    if (!user_ || ssh_message_subtype(m) != SSH_CHANNEL_SESSION) return 1;
    if (channels_.size() + pending_.size() >= kMaxChannels) return 1;
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
    if (ch == nullptr) return 0;  // accepting failed: skip the channel
    auto c = std::make_unique<Channel>();
    c->ch = ch;
    ssh_callbacks_init(&c->callbacks);
    c->callbacks.userdata = c.get();
    c->callbacks.channel_close_function = &Connection::OnChannelClosed;
    ssh_set_channel_callbacks(ch, &c->callbacks);
    pending_.push_back(std::move(c));
    return 0;
  }

  static void OnChannelClosed(ssh_session, ssh_channel, void* channel) {
    static_cast<Channel*>(channel)->remote_closed = true;
  }

  int OnChannelRequest(ssh_message m) {
    Channel* c = Find(ssh_message_channel_request_channel(m));
    if (c == nullptr || c->done || c->sftp) return 1;
    if (ssh_message_subtype(m) != SSH_CHANNEL_REQUEST_SUBSYSTEM) return 1;
    const char* name = ssh_message_channel_request_subsystem(m);
    if (name == nullptr || std::string_view(name) != "sftp") return 1;
    c->sftp = true;
    ssh_message_channel_request_reply_success(m);
    return 0;
  }

  Channel* Find(ssh_channel ch) {
    if (ch == nullptr) return nullptr;
    for (auto* list : {&channels_, &pending_}) {
      for (auto& c : *list) {
        if (c->ch == ch) return c.get();
      }
    }
    return nullptr;
  }

  const Options& opts_;
  const Logger& log_;
  SshBind& bind_;
  Conn& conn_;
  const std::shared_ptr<session::Session> sess_;
  const std::string remote_;

  SshSession session_;
  SshEvent event_;
  ssh_callbacks_struct callbacks_{};
  // Packet counts of the session, kept by libssh (raw level: one per SSH packet), and the bytes
  // it moved through the socket.
  ssh_counter_struct counters_{};
  ssh_counter_struct socket_counters_{};
  // The line (WatchLine): bytes received and acknowledged when last looked at, where the channel
  // data written so far ends, whether libssh may still hold some of it, and whether this turn
  // wrote any.
  uint64_t line_in_ = 0;
  uint64_t line_acked_ = 0;
  uint64_t data_end_ = 0;
  bool data_unsettled_ = false;
  bool wrote_ = false;

  int failures_ = 0;
  int key_offers_ = 0;
  bool too_many_failures_ = false;
  // Publickey requests that reached OnKey or were found dropped, and the refused signatures
  // already acted on (DroppedKeyRequest).
  uint64_t key_requests_ = 0;
  uint64_t bad_signatures_ = 0;
  std::optional<auth::User> user_;

  Logger slog_;  // with remote and user
  std::optional<vfs::FS> fs_;
  // Handles and listings of all channels together. Declared before the channels, whose engines
  // give their counts back to it when they go.
  SessionShare share_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<std::unique_ptr<Channel>> pending_;

  bool end_ = false;
  SteadyClock::time_point last_activity_;
  milliseconds idle_{0};
  milliseconds idle_tick_{0};
  SteadyClock::time_point next_idle_;
  SteadyClock::time_point next_keepalive_;
  uint64_t in_flight_cap_ = kMinInFlight;
  SteadyClock::time_point next_rtt_check_;
  std::optional<SteadyClock::time_point> pace_wake_;  // a paced channel looks again then
  bool keepalive_outstanding_ = false;
  int keepalive_missed_ = 0;
  uint64_t keepalive_mark_ = 0;
};

}  // namespace

void ServeConnection(const Options& opts, const Logger& log, SshBind& bind, Conn& conn,
                     const std::shared_ptr<session::Session>& sess) {
  const std::string remote = conn.RemoteAddr();
  log.Info(events::kConnect, {{events::attr::kRemote, remote}});
  {
    Connection c(opts, log, bind, conn, sess);
    c.Run();
  }
  log.Info(events::kDisconnect, {{events::attr::kRemote, remote}});
}

}  // namespace tarnwick::sftpd
