// Where one HTTP/1.1 request ends and the next begins (RFC 9112), for the network host. Bytes go
// in as they arrive; out come the request's head, its body, or a refusal that ends the
// connection. The parsing itself is Boost.Beast's request parser; this adds what a server that
// faces hostile peers must refuse besides, and bounds everything it keeps.
//
// A refused request leaves the connection's remaining bytes unframed: the host answers and
// closes, so nothing after a refusal is ever taken for a request (no smuggling).
//
// Not thread-safe: one per request, on the connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::admin {

class RequestFramer {
 public:
  // A head (request line and fields, or a chunked body's trailer) larger than this is refused.
  static constexpr size_t kHeadLimit = 64 * 1024;

  enum class State {
    kHead,     // the head is still arriving
    kBody,     // the head is whole; the body is arriving
    kDone,     // the request is whole (head and body); later bytes belong to the next one
    kRefused,  // see Refusal(); the connection must be answered and closed
  };

  // A body larger than `body_cap` is not kept: the request is marked BodyTooLarge once that is
  // known (from a declared length at once, or a chunked body as it grows past the cap).
  explicit RequestFramer(size_t body_cap);
  ~RequestFramer();
  RequestFramer(const RequestFramer&) = delete;
  RequestFramer& operator=(const RequestFramer&) = delete;

  // Takes bytes of the connection and returns how many it used. Unused bytes (a head or a chunk
  // line not yet whole, or the next request's bytes after kDone) must be offered again, with
  // what arrives next appended. Offering nothing is allowed and changes nothing.
  size_t Feed(std::string_view bytes);
  // The peer ended the stream: a request not yet whole is refused ("incomplete").
  void End();

  State state() const { return state_; }
  // When refused: the status (400, 431, 501) and a short reason for the answer's body.
  int RefusalStatus() const { return refusal_status_; }
  const std::string& RefusalReason() const { return refusal_reason_; }

  // Once the head is whole (state kBody or kDone, or kRefused after BodyTooLarge):
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Whether the connection may serve another request after this one (HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "keep-alive").
  bool KeepAlive() const { return keep_alive_; }
  // The peer waits for "100 Continue" before it sends the body.
  bool ExpectsContinue() const { return expects_continue_; }
  // The body is larger than the cap: what was announced, or what arrived. The rest of the body
  // is not framed; the connection must be closed after the answer.
  bool BodyTooLarge() const { return too_large_; }
  // The declared Content-Length, if any (for draining what the peer still sends).
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  // The body, once kDone. Moves it out.
  std::string TakeBody();

 private:
  struct Parser;
  void Refuse(int status, std::string reason);
  // Checks what Beast leaves to its caller once the head is whole.
  void CheckHead();

  std::unique_ptr<Parser> parser_;
  const size_t body_cap_;
  State state_ = State::kHead;
  int refusal_status_ = 0;
  std::string refusal_reason_;
  std::string method_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
  bool too_large_ = false;
  std::optional<uint64_t> content_length_;
};

}  // namespace tarnwick::admin
