// Stand-in servers for the server set tests: each one's behaviour is scripted by its configured
// address, and its state outlives it, so a test can still see after a failed start whether a
// server was stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/net.h"
#include "server/server.h"

namespace tarnwick::server::testing {

// What one fake does, chosen by the test.
struct Script {
  Error listen_error;
  Error build_error;
  Error stop_error;
  std::vector<session::Info> sessions;
  bool disconnect_result = true;
};

// What happened to one fake.
class State {
 public:
  Params params;
  std::string material;  // "host key ssh-ed25519", "certificate" or "none"

  bool listening() const {
    std::lock_guard lock(mu_);
    return listening_;
  }
  bool serving() const {
    std::lock_guard lock(mu_);
    return serving_;
  }
  int serve_calls() const {
    std::lock_guard lock(mu_);
    return serve_calls_;
  }
  // Waits (bounded) until Serve has been entered `n` times: it runs on the set's own thread.
  bool WaitServeCalls(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return serve_calls_ >= n; });
  }
  int stop_calls() const {
    std::lock_guard lock(mu_);
    return stop_calls_;
  }
  std::vector<std::string> disconnected() const {
    std::lock_guard lock(mu_);
    return disconnected_;
  }
  // Makes the running Serve return `e`.
  void FailServe(Error e) {
    {
      std::lock_guard lock(mu_);
      serve_error_ = std::move(e);
    }
    cv_.notify_all();
  }

 private:
  friend class FakeListener;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool listening_ = false;
  bool serving_ = false;
  bool stopped_ = false;
  int serve_calls_ = 0;
  int stop_calls_ = 0;
  std::optional<Error> serve_error_;
  std::vector<std::string> disconnected_;
};

class FakeListener final : public Listener {
 public:
  FakeListener(Script script, std::shared_ptr<State> state)
      : script_(std::move(script)), state_(std::move(state)) {}

  // The bound address differs from the configured one, as with port 0.
  std::string Addr() const override {
    std::lock_guard lock(state_->mu_);
    if (!state_->listening_) return std::string();
    return JoinHostPort(state_->params.Config.Bind,
                        static_cast<uint16_t>(state_->params.Config.Port + 10000));
  }
  bool Disconnect(std::string_view id) override {
    std::lock_guard lock(state_->mu_);
    state_->disconnected_.emplace_back(id);
    return script_.disconnect_result;
  }
  Error Listen() override {
    if (script_.listen_error) return script_.listen_error;
    std::lock_guard lock(state_->mu_);
    state_->listening_ = true;
    return Error();
  }
  Error Serve() override {
    std::unique_lock lock(state_->mu_);
    ++state_->serve_calls_;
    state_->serving_ = true;
    state_->cv_.notify_all();
    state_->cv_.wait(lock, [this] { return state_->stopped_ || state_->serve_error_; });
    state_->serving_ = false;
    return state_->serve_error_.value_or(Error());
  }
  std::vector<session::Info> SessionList() const override { return script_.sessions; }
  size_t Sessions() const override { return script_.sessions.size(); }
  Error Stop() override {
    {
      std::lock_guard lock(state_->mu_);
      ++state_->stop_calls_;
      state_->stopped_ = true;
      state_->listening_ = false;
    }
    state_->cv_.notify_all();
    return script_.stop_error;
  }

 private:
  const Script script_;
  const std::shared_ptr<State> state_;
};

// Builds fakes by configured address and keeps the state of each, in build order.
class Fakes {
 public:
  std::map<std::string, Script> scripts;
  std::vector<std::shared_ptr<State>> built;

  Builders builders() {
    return Builders{
        .Sftp = [this](Params p,
                       keys::Signer key) { return Make(std::move(p), "host key " + key.Type()); },
        .Ftp =
            [this](Params p, std::optional<keys::TLSCertificate> cert) {
              return Make(std::move(p), cert ? "certificate" : "none");
            },
    };
  }

  bool AnyListening() const {
    for (const auto& s : built) {
      if (s->listening()) return true;
    }
    return false;
  }

 private:
  Result<std::unique_ptr<Listener>> Make(Params p, std::string material) {
    const Script script = scripts[p.Config.Addr()];
    if (script.build_error) return Fail(script.build_error);
    auto state = std::make_shared<State>();
    state->params = std::move(p);
    state->material = std::move(material);
    built.push_back(state);
    return std::make_unique<FakeListener>(script, state);
  }
};

}  // namespace tarnwick::server::testing
