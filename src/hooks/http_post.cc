// The libcurl edge of the webhooks: address parsing and one POST attempt.
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "hooks/internal.h"

namespace tarnwick::hooks {
namespace {

// A large answer must not hold a worker: this much of a response body is read, then the
// transfer ends.
constexpr size_t kMaxResponseBody = 65'536;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void EnsureCurlInit() {
  // Once, before the first handle: curl_easy_init would otherwise do it lazily and unsafely
  // when two workers start at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// State shared with the callbacks of one transfer.
struct Transfer {
  const std::stop_token* stop = nullptr;
  size_t body_left = kMaxResponseBody;
};

size_t DiscardBody(char*, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->body_left) return 0;  // a short count makes libcurl end the transfer
  t->body_left -= n;
  return n;
}

// Called by libcurl often while a transfer runs and about once a second while it waits, which
// is how a cancelled worker gets out of a request in progress.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->stop_requested() ? 1 : 0;
}

// libcurl (7.88) opens its connections without close-on-exec; with this they are no different
// from the program's own sockets.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

std::optional<AddressParts> ParseAddress(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  EnsureCurlInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = UrlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  AddressParts parts{.scheme = std::move(*scheme), .host = std::move(*host), .path = ""};
  if (std::optional<std::string> port = UrlPart(u.get(), CURLUPART_PORT)) {
    parts.host += ":" + *port;
  }
  if (std::optional<std::string> path = UrlPart(u.get(), CURLUPART_PATH)) {
    parts.path = std::move(*path);
  }
  return parts;
}

Poster::Response Poster::Post(const std::string& url, std::span<const std::string> headers,
                              std::string_view body, std::chrono::milliseconds timeout,
                              const std::stop_token& stop) {
  EnsureCurlInit();
  if (!easy_) {
    easy_.reset(curl_easy_init());
    if (!easy_) return {0, "cannot create an HTTP request"};
  }
  CURL* h = easy_.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const char* line) {
    curl_slist* head = curl_slist_append(list.get(), line);
    if (head == nullptr) return false;  // the old list is still ours
    // NOLINTNEXTLINE(bugprone-unused-return-value): the old head is owned by `head` now
    (void)list.release();
    list.reset(head);
    return true;
  };
  for (const std::string& line : headers) {
    if (!add_header(line.c_str())) return {0, "out of memory"};
  }
  // Without this libcurl would wait for "100 Continue" before sending bodies over 1 KiB.
  if (!add_header("Expect:")) return {0, "out of memory"};

  Transfer t;
  t.stop = &stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is set above
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket);

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The handle points at locals of this call; drop the options but keep the live connections.
  curl_easy_reset(h);

  // Once a final status line has arrived the receiver has answered: a body cut short, stalled
  // past the time limit or larger than we read does not undo that answer. Taking it as no answer
  // would post an entry the receiver accepted again, and record it as failed.
  if (code >= 200) return {static_cast<int>(code), ""};
  if (rc == CURLE_OK) return {0, "no HTTP response"};
  // libcurl's detailed texts name at most the host and port, never the whole address.
  return {0, errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
}

}  // namespace tarnwick::hooks
