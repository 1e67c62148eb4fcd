// Request framing: where a request ends, what is refused before a handler sees it, and that the
// answer does not depend on how the bytes were split on the wire.
#include "admin/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "admin/admin.h"

namespace tarnwick::admin {
namespace {

using State = RequestFramer::State;

// Feeds `wire` in pieces of `step` bytes (0: all at once) as a connection would, keeping what
// the framer leaves; returns the framer and what is left over after it stopped.
struct Fed {
  std::unique_ptr<RequestFramer> framer;
  std::string rest;
};
Fed FeedInSteps(std::string_view wire, size_t step, size_t cap = kMaxBody) {
  Fed f{std::make_unique<RequestFramer>(cap), {}};
  std::string pending;
  size_t at = 0;
  do {
    const size_t n = step == 0 ? wire.size() : std::min(step, wire.size() - at);
    pending.append(wire.substr(at, n));
    at += n;
    pending.erase(0, f.framer->Feed(pending));
  } while (at < wire.size() &&
           (f.framer->state() == State::kHead || f.framer->state() == State::kBody));
  f.rest = pending + std::string(wire.substr(at));
  return f;
}

TEST(Framing, WholeRequestsWhateverTheSplit) {
  struct Case {
    std::string name;
    std::string wire;
    std::string method, target, body, rest;
    bool keep_alive;
  } cases[] = {
      {"no body", "GET /api/app?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/api/app?x=1", "", "",
       true},
      {"length", "PUT /api/config HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "PUT",
       "/api/config", "hello", "", true},
      {"chunked with extension and trailer",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n",
       "POST", "/p", "abcde", "", true},
      {"chunked, the last chunk without a trailer",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "POST", "/p",
       "", "", true},
      {"pipelined: the next request stays for later",
       "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/a", "",
       "GET /b HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"the same length twice",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
       "Content-Length: 2\r\n\r\nok",
       "POST", "/p", "ok", "", true},
      {"close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "GET", "/", "", "",
       false},
      {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", false},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      auto f = FeedInSteps(c.wire, step);
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      ASSERT_EQ(f.framer->state(), State::kDone) << f.framer->RefusalReason();
      EXPECT_EQ(f.framer->Method(), c.method);
      EXPECT_EQ(f.framer->Target(), c.target);
      EXPECT_EQ(f.framer->TakeBody(), c.body);
      EXPECT_EQ(f.rest, c.rest);
      EXPECT_EQ(f.framer->KeepAlive(), c.keep_alive);
      EXPECT_FALSE(f.framer->BodyTooLarge());
    }
  }
}

TEST(Framing, RefusedBeforeAnyHandlerSeesThem) {
  struct Case {
    std::string name;
    std::string wire;
    int status;
  } cases[] = {
      // Smuggling: a second request hidden in what one framing takes for a body.
      {"length and chunked",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /admin HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"chunked and length",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       400},
      {"two lengths",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", 400},
      {"a list of lengths", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4, 5\r\n\r\n", 400},
      {"a malformed length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4x\r\n\r\n", 400},
      {"a negative length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"a length past 64 bits",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"chunked not last",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"another coding", "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501},
      {"chunked twice",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"a bad chunk size",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400},
      {"a chunk line past the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(RequestFramer::kHeadLimit + 10, 'x'),
       400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2 spoken as text", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", 400},
      {"a head past the limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(RequestFramer::kHeadLimit, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{3}}) {
      auto f = FeedInSteps(c.wire, step);
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      ASSERT_EQ(f.framer->state(), State::kRefused);
      EXPECT_EQ(f.framer->RefusalStatus(), c.status) << f.framer->RefusalReason();
      EXPECT_FALSE(f.framer->RefusalReason().empty());
    }
  }
}

// Lines must end in CR LF; a head with bare line feeds is never taken for a request, however it
// arrives (whole, it is refused at once; in pieces, it waits for an end that never comes).
TEST(Framing, BareLineFeedsNeverMakeARequest) {
  for (size_t step : {size_t{0}, size_t{3}}) {
    auto f = FeedInSteps("GET / HTTP/1.1\nHost: a\n\n", step);
    f.framer->End();
    EXPECT_EQ(f.framer->state(), State::kRefused) << step;
  }
}

TEST(Framing, BodiesPastTheCapAreNotKept) {
  // Declared: known from the head, no byte of the body taken.
  auto f = FeedInSteps(
      "PUT /api/config HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"
      "hello world",
      0, 10);
  ASSERT_EQ(f.framer->state(), State::kDone);
  EXPECT_TRUE(f.framer->BodyTooLarge());
  EXPECT_FALSE(f.framer->ExpectsContinue());  // the answer goes out at once instead
  EXPECT_FALSE(f.framer->KeepAlive());
  EXPECT_EQ(f.framer->ContentLength(), 11u);
  EXPECT_EQ(f.rest, "hello world");
  // Chunked: found out as it grows, and nothing after it is framed.
  f = FeedInSteps(
      "PUT /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n"
      "8\r\n12345678\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n",
      5, 10);
  ASSERT_EQ(f.framer->state(), State::kDone);
  EXPECT_TRUE(f.framer->BodyTooLarge());
  EXPECT_FALSE(f.framer->KeepAlive());
  EXPECT_LE(f.framer->TakeBody().size(), 10u);
}

TEST(Framing, EndOfStream) {
  RequestFramer mid_head(kMaxBody);
  mid_head.Feed("GET / HTTP/1.1\r\nHo");
  mid_head.End();
  EXPECT_EQ(mid_head.state(), State::kRefused);
  EXPECT_EQ(mid_head.RefusalStatus(), 400);

  RequestFramer mid_body(kMaxBody);
  const std::string wire = "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc";
  EXPECT_EQ(mid_body.Feed(wire), wire.size());
  EXPECT_EQ(mid_body.state(), State::kBody);
  mid_body.End();
  EXPECT_EQ(mid_body.state(), State::kRefused);
}

}  // namespace
}  // namespace tarnwick::admin
