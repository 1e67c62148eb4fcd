// The web view's custom scheme: every request, whatever its method and body, goes to the
// administration handler. WebKit calls us on the user-interface thread and wants the answer
// there too; the handler runs in between on a worker, so a slow request or an open dialog never
// freezes the window.
#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "desktop/internal.h"

namespace tarnwick::desktop {
namespace {

// Workers serving requests at once. A dialog holds one for as long as it is open and a CSV
// export for as long as it streams; the page's polling needs the others.
constexpr int kWorkers = 6;

// Closes a descriptor once; shared by the streaming worker and Close().
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct SchemeServer::Job {
  WebKitURISchemeRequest* request = nullptr;  // one reference held
  admin::Request req;
  ~Job() {
    if (request != nullptr) g_object_unref(request);
  }
};

namespace {

// What the worker hands back to the user-interface thread.
struct Answer {
  WebKitURISchemeRequest* request = nullptr;  // one reference held
  int status = 0;
  std::vector<admin::Header> headers;
  GInputStream* body = nullptr;  // one reference held
  gint64 length = -1;
  ~Answer() {
    if (body != nullptr) g_object_unref(body);
    if (request != nullptr) g_object_unref(request);
  }
};

gboolean FinishOnUi(gpointer data) {
  std::unique_ptr<Answer> a(static_cast<Answer*>(data));
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(a->body, a->length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a->status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit renders by the response's own content type; the header map is what scripts see.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(resp, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(a->request, resp);
  g_object_unref(resp);
  return G_SOURCE_REMOVE;
}

// The body WebKit gives us, up to one byte past the handler's cap so that it can tell an
// oversized body from one that fits.
std::string ReadBody(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (in == nullptr) return body;
  char buf[16384];
  while (body.size() <= admin::kMaxBody) {
    const size_t want = std::min(sizeof buf, admin::kMaxBody + 1 - body.size());
    const gssize n = g_input_stream_read(in, buf, want, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

admin::Request ReadRequest(WebKitURISchemeRequest* request) {
  admin::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.Method = method != nullptr ? method : "GET";
  // The path stays percent-encoded: decoding is the handler's business.
  char* path = nullptr;
  char* query = nullptr;
  if (g_uri_split(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr, nullptr,
                  nullptr, nullptr, &path, &query, nullptr, nullptr)) {
    req.Path = path != nullptr && *path != '\0' ? path : "/";
    if (query != nullptr) req.Query = query;
  } else {
    req.Path = "/";
  }
  g_free(path);
  g_free(query);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<admin::Header>*>(out)->emplace_back(name, value);
        },
        &req.Headers);
  }
  req.Body = ReadBody(request);
  return req;
}

}  // namespace

void PostToUi(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

SchemeServer::SchemeServer(const admin::Handler& handler, Logger log)
    : SchemeServer(std::move(log)) {
  Attach(handler);
}

SchemeServer::SchemeServer(Logger log) : log_(std::move(log)) {
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

void SchemeServer::Attach(const admin::Handler& handler) {
  std::lock_guard lock(mu_);
  handler_ = &handler;
  ready_.notify_all();
}

SchemeServer::~SchemeServer() { Close(); }

void SchemeServer::Register(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, &SchemeServer::OnRequest, this, nullptr);
}

void SchemeServer::OnRequest(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<SchemeServer*>(self_ptr);
  auto job = std::make_unique<Job>();
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  job->req = ReadRequest(request);
  {
    std::lock_guard lock(self->mu_);
    if (!self->closed_) {
      self->queue_.push_back(std::move(job));
      self->ready_.notify_one();
      return;
    }
  }
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is closing");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void SchemeServer::Work(std::stop_token stop) {
  for (;;) {
    std::unique_ptr<Job> job;
    const admin::Handler* handler = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [&] { return handler_ != nullptr && !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      handler = handler_;
    }
    Serve(*handler, *job);
  }
}

void SchemeServer::Serve(const admin::Handler& handler, Job& job) {
  admin::Response resp = handler.Serve(job.req);
  auto answer = std::make_unique<Answer>();
  answer->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(job.request));
  answer->status = resp.Status;
  answer->headers = std::move(resp.Headers);
  if (!resp.Stream) {
    const gsize size = resp.Body.size();
    auto* kept = new std::string(std::move(resp.Body));
    GBytes* bytes = g_bytes_new_with_free_func(
        kept->data(), size, [](gpointer s) { delete static_cast<std::string*>(s); }, kept);
    answer->body = g_memory_input_stream_new_from_bytes(bytes);
    answer->length = static_cast<gint64>(size);
    g_bytes_unref(bytes);
    g_idle_add(FinishOnUi, answer.release());
    return;
  }
  // A streamed body flows through a socket pair: WebKit reads one end as the response's stream
  // while this worker writes the other. A socket rather than a pipe, so that a reader that went
  // away gives EPIPE from send(MSG_NOSIGNAL) instead of a SIGPIPE.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log_.Warn("stream_failed", {{"error", Errno("socketpair")}});
    answer->status = 500;
    answer->headers = {{"Content-Type", "application/json"}};
    static constexpr char kBody[] = R"({"error":"internal error"})";
    answer->body = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    answer->length = sizeof kBody - 1;
    g_idle_add(FinishOnUi, answer.release());
    return;
  }
  answer->body = g_unix_input_stream_new(pair[0], TRUE);
  Fd out{pair[1]};
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the answer is dropped with its references
    streams_.insert(out.fd);
  }
  g_idle_add(FinishOnUi, answer.release());
  resp.Stream([&](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::send(out.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  std::lock_guard lock(mu_);
  streams_.erase(out.fd);
}

void SchemeServer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    // A stream whose reader is gone would block its worker for good.
    for (int fd : streams_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins
}

}  // namespace tarnwick::desktop
