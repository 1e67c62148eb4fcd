// A log handler for tests that keeps every record logged through it, so a test can look at the
// events a module reported.
//
// Thread-safe: servers log from their connection threads while the test reads. Loggers made by
// logger() share the capture's storage, so a thread that logs after the LogCapture is gone is
// still safe (its records are simply no longer read).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tarnwick::testutil {

// One record as it reached the handler: the attributes bound through WithAttrs first, then the
// record's own, in order and with their kinds.
struct LogRecord {
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;

  // The value of the first attribute named `key`; null when there is none. Points into attrs.
  const Value* Find(std::string_view key) const {
    for (const Attr& a : attrs) {
      if (a.key == key) return &a.value;
    }
    return nullptr;
  }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The plain text of Find(key) (Value::Text); "" when absent, so tests that must tell an empty
  // value from a missing one check Has.
  std::string Text(std::string_view key) const {
    const Value* v = Find(key);
    return v ? v->Text() : std::string();
  }
  // The attribute keys in order, duplicates included.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const Attr& a : attrs) keys.push_back(a.key);
    return keys;
  }
};

class LogCapture {
 public:
  // Upper bound of WaitFor; reached only when the awaited record never comes.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

  LogCapture() : state_(std::make_shared<State>()) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A logger (enabled at every level) whose records land here. Groups are not kept: attributes
  // logged inside a group appear flat, with their own keys.
  Logger logger() const { return Logger(std::make_shared<Keeper>(state_, std::vector<Attr>{})); }

  // Every record so far, oldest first (a copy).
  std::vector<LogRecord> Records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  // The records whose message is `message`, oldest first.
  std::vector<LogRecord> Named(std::string_view message) const {
    std::lock_guard lock(state_->mu);
    return NamedLocked(message);
  }
  size_t Count(std::string_view message) const {
    std::lock_guard lock(state_->mu);
    return CountLocked(message);
  }
  // The messages of all records, oldest first.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const LogRecord& r : state_->records) out.push_back(r.message);
    return out;
  }

  // Named(message) once at least `n` such records exist, or once `limit` has passed (the caller's
  // assertion on the result then fails): some records are logged by another thread just after
  // the client has seen the effect.
  std::vector<LogRecord> WaitFor(std::string_view message, size_t n = 1,
                                 std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, limit, [&] { return CountLocked(message) >= n; });
    return NamedLocked(message);
  }

  // Forgets every record so far.
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogRecord> records;  // guarded by mu
  };

  class Keeper final : public Handler {
   public:
    Keeper(std::shared_ptr<State> state, std::vector<Attr> bound)
        : state_(std::move(state)), bound_(std::move(bound)) {}

    bool Enabled(Level) const override { return true; }
    Error Handle(const Record& r) const override {
      LogRecord rec{r.level, std::string(r.message), bound_};
      rec.attrs.insert(rec.attrs.end(), r.attrs.begin(), r.attrs.end());
      {
        std::lock_guard lock(state_->mu);
        state_->records.push_back(std::move(rec));
      }
      state_->cv.notify_all();
      return Error();
    }
    std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
      std::vector<Attr> bound = bound_;
      bound.insert(bound.end(), attrs.begin(), attrs.end());
      return std::make_shared<Keeper>(state_, std::move(bound));
    }
    std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Keeper>(state_, bound_);
    }

   private:
    const std::shared_ptr<State> state_;
    const std::vector<Attr> bound_;
  };

  // REQUIRES: state_->mu held.
  std::vector<LogRecord> NamedLocked(std::string_view message) const {
    std::vector<LogRecord> out;
    for (const LogRecord& r : state_->records) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // REQUIRES: state_->mu held.
  size_t CountLocked(std::string_view message) const {
    size_t n = 0;
    for (const LogRecord& r : state_->records) n += r.message == message ? 1 : 0;
    return n;
  }

  const std::shared_ptr<State> state_;
};

}  // namespace tarnwick::testutil
