// Boost 1.74's Beast asserts that a final chunk's line comes back at least five bytes long, which
// a peer sending "0\r\n\r\n" a byte at a time breaks; the code after the assertion handles it
// (release builds, which define NDEBUG, run it as it is). Off here too, so that the sanitizer and
// fuzzing builds check what the program runs.
#define BOOST_DISABLE_ASSERTS
#include "admin/framing.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>

#include "base/text.h"

namespace tarnwick::admin {

namespace http = boost::beast::http;

namespace {
std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }
}  // namespace

struct RequestFramer::Parser {
  http::request_parser<http::string_body> p;
};

RequestFramer::RequestFramer(size_t body_cap)
    : parser_(std::make_unique<Parser>()), body_cap_(body_cap) {
  auto& p = parser_->p;
  // Not eager: Feed stops once the head is whole, so that the head is checked (and a body past
  // the cap refused) before a byte of the body is taken.
  p.eager(false);
  p.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  // The declared length is weighed in CheckHead, where a request too large still has a head
  // for the handler to answer; Beast's own limit would refuse it without one. (Not boost::none:
  // Boost 1.74 compares a declared length with it as with a limit of less than zero.)
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestFramer::~RequestFramer() = default;

void RequestFramer::Refuse(int status, std::string reason) {
  state_ = State::kRefused;
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
}

size_t RequestFramer::Feed(std::string_view bytes) {
  auto& p = parser_->p;
  size_t used = 0;
  while ((state_ == State::kHead || state_ == State::kBody) && used < bytes.size()) {
    boost::beast::error_code ec;
    const size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) {
      Refuse(431, "request head: larger than " + std::to_string(kHeadLimit) + " bytes");
      break;
    }
    if (ec == http::error::body_limit) {
      // A chunked body grew past the cap: the rest of it is never framed.
      too_large_ = true;
      keep_alive_ = false;
      state_ = State::kDone;
      break;
    }
    if (ec == http::error::bad_content_length) {
      Refuse(400,
             "request: Content-Length is malformed, differs from another, or comes with "
             "Transfer-Encoding");
      break;
    }
    if (ec == http::error::bad_transfer_encoding) {
      Refuse(400, "request: Transfer-Encoding is repeated or comes with Content-Length");
      break;
    }
    if (ec) {
      Refuse(400, "request: malformed (" + ec.message() + ")");
      break;
    }
    if (state_ == State::kHead && p.is_header_done()) {
      CheckHead();
      if (state_ != State::kHead) break;
      state_ = p.is_done() ? State::kDone : State::kBody;
      p.eager(true);
      // Checked as the chunks arrive; a declared length was weighed already.
      p.body_limit(body_cap_);
    } else if (state_ == State::kBody && p.is_done()) {
      state_ = State::kDone;
    }
    if (n == 0) break;
  }
  // Beast waits for a whole chunk line or trailer before it takes any of it; one that does not
  // end within the head's limit is refused rather than kept growing.
  if (state_ == State::kBody && bytes.size() - used > kHeadLimit) {
    Refuse(400, "request body: a chunk line or trailer is larger than " +
                    std::to_string(kHeadLimit) + " bytes");
  }
  return used;
}

void RequestFramer::End() {
  if (state_ == State::kHead || state_ == State::kBody) Refuse(400, "request: incomplete");
}

void RequestFramer::CheckHead() {
  auto& p = parser_->p;
  const auto& m = p.get();
  method_ = std::string(View(m.method_string()));
  target_ = std::string(View(m.target()));
  int hosts = 0;
  int codings = 0;
  std::string_view coding;
  for (const auto& f : m) {
    const std::string_view name = View(f.name_string());
    const std::string_view value = View(f.value());
    fields_.emplace_back(name, value);
    if (EqualFoldASCII(name, "Host")) ++hosts;
    if (EqualFoldASCII(name, "Transfer-Encoding")) {
      ++codings;
      coding = TrimSpace(value);
    }
    if (EqualFoldASCII(name, "Expect") && EqualFoldASCII(TrimSpace(value), "100-continue")) {
      expects_continue_ = true;
    }
  }
  // RFC 9112 3.2: a request of HTTP/1.1 names its host exactly once.
  if (m.version() == 11 && hosts != 1) {
    Refuse(400, hosts == 0 ? "request: no Host field" : "request: more than one Host field");
    return;
  }
  // RFC 9112 6.1 and 6.3: without chunked as the last coding the body has no knowable end; any
  // other coding is one we do not take.
  if (codings > 0 && !p.chunked()) {
    Refuse(400, "request: Transfer-Encoding does not end with chunked");
    return;
  }
  if (codings > 1 || (codings == 1 && !EqualFoldASCII(coding, "chunked"))) {
    Refuse(501, "request: Transfer-Encoding other than chunked");
    return;
  }
  keep_alive_ = m.keep_alive();
  if (auto len = p.content_length()) content_length_ = *len;
  if (content_length_ && *content_length_ > body_cap_) {
    // Not read at all; the handler refuses it, and the connection ends after the answer.
    too_large_ = true;
    keep_alive_ = false;
    expects_continue_ = false;
    state_ = State::kDone;
  }
}

std::string RequestFramer::TakeBody() { return std::move(parser_->p.get().body()); }

}  // namespace tarnwick::admin
