// Helpers of the hooks tests: a gate, and a small HTTP receiver on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "support/log_capture.h"

namespace tarnwick::hooks::testing {

// Upper bound of every wait in these tests; reached only when something is broken.
inline constexpr std::chrono::seconds kPatience{30};

using testutil::LogCapture;
using testutil::LogRecord;

// A gate a receiver's answer can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// How a receiver's answer ends after its status line.
enum class Ending {
  kWhole,         // headers and the whole body, then the connection closes
  kCutShort,      // the body announced, half of it sent, then the connection closes
  kStalled,       // the body announced, half of it sent, then nothing until the receiver goes
  kHeadersStall,  // only the status line and part of a header, then nothing
};

// A one-connection-at-a-time HTTP/1.1 receiver on 127.0.0.1 and an ephemeral port. For every
// request it asks `answer` for the status to send; a negative status sends nothing and keeps
// the connection open until the receiver is destroyed. A 3xx answer carries a Location header.
// Answers carry a body of `body_size` bytes and end as `ending` says.
class Receiver {
 public:
  using Answer = std::function<int(const HttpRequest&, size_t index)>;

  explicit Receiver(Answer answer, size_t body_size = 2, Ending ending = Ending::kWhole)
      : answer_(std::move(answer)), body_(body_size, 'x'), ending_(ending) {
    listen_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (!listen_.valid() || bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_.get(), 64) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }

  ~Receiver() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string URL(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits until `n` requests have arrived (or kPatience passes); true when they have.
  bool WaitForRequests(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return requests_.size() >= n; });
  }

 private:
  void Serve(const std::stop_token& st) {
    std::vector<UniqueFd> held;  // connections never answered
    while (!st.stop_requested()) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      UniqueFd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::optional<HttpRequest> req = ReadRequest(conn.get(), st);
      if (!req) continue;
      size_t index;
      {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(*req);
      }
      cv_.notify_all();
      const int status = answer_(*req, index);
      if (status < 0) {
        held.push_back(std::move(conn));
        continue;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
      if (ending_ == Ending::kHeadersStall) {
        resp += "Content-Le";
      } else {
        if (status >= 300 && status < 400) resp += "Location: /moved\r\n";
        resp += "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        resp += ending_ == Ending::kWhole ? body_ : body_.substr(0, body_.size() / 2);
      }
      (void)!send(conn.get(), resp.data(), resp.size(), MSG_NOSIGNAL);
      if (ending_ == Ending::kStalled || ending_ == Ending::kHeadersStall) {
        held.push_back(std::move(conn));
      }
    }
  }

  // Reads one request (headers and a Content-Length body) within kPatience.
  static std::optional<HttpRequest> ReadRequest(int fd, const std::stop_token& st) {
    std::string data;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    size_t header_end = std::string::npos;
    size_t need = 0;
    while (!st.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      if (header_end != std::string::npos && data.size() >= need) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          need = header_end + 4 + ContentLength(data, header_end);
        }
      }
    }
    if (header_end == std::string::npos || data.size() < need) return std::nullopt;
    HttpRequest req;
    std::string_view head = std::string_view(data).substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    req.method = std::string(first.substr(0, first.find(' ')));
    first.remove_prefix(req.method.size() + 1);
    req.target = std::string(first.substr(0, first.find(' ')));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers[ToLowerASCII(line.substr(0, colon))] =
          std::string(TrimSpace(line.substr(colon + 1)));
    }
    req.body = data.substr(header_end + 4, need - header_end - 4);
    return req;
  }

  static size_t ContentLength(const std::string& data, size_t header_end) {
    const std::string head = ToLowerASCII(std::string_view(data).substr(0, header_end));
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::stoul(head.substr(at + 17)));
  }

  Answer answer_;
  const std::string body_;
  const Ending ending_;
  UniqueFd listen_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace tarnwick::hooks::testing
