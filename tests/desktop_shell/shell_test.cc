// The desktop shell's pieces in one process under a display: the custom scheme carrying the
// page's requests to a handler, the navigation lock-down, the window's close, and the dialogs.
// Run through with_display.sh, which brings its own X server and session bus.
#include "desktop/shell.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "desktop/internal.h"
#include "support/temp_dir.h"

namespace tarnwick::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` holds; false when the bound passed first. The bound only
// keeps a broken run from hanging: nothing here is timed.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A handler that records every request and answers from a small route table; the page at "/"
// is the test's script.
class TestHandler : public admin::Handler {
 public:
  admin::Response Serve(const admin::Request& req) const override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    admin::Response r;
    if (req.Path == "/") {
      std::lock_guard lock(mu_);
      r.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.Body = "<!doctype html><html><body style='background:#2a6'><h1>test</h1><script>" +
               script_ + "</script></body></html>";
    } else if (req.Path == "/echo") {
      r.Status = 201;
      r.Headers = {{"Content-Type", "text/plain"}, {"X-Echo", "yes"}};
      r.Body = req.Method + " " + req.Query + " " + std::to_string(req.Body.size());
    } else if (req.Path == "/stream") {
      r.Headers = {{"Content-Type", "text/csv"}};
      r.Stream = [](const admin::BodySink& sink) {
        const std::string piece(100000, 'x');
        if (!sink("first")) return;
        for (int i = 0; i < 5; ++i) {
          if (!sink(piece)) return;
        }
        sink("last!");
      };
    } else if (req.Path == "/slow") {
      std::unique_lock lock(mu_);
      // Bounded, so that a test that fails before releasing it cannot hang the suite's teardown,
      // which joins the scheme's workers.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      r.Body = "slow";
    } else if (req.Path == "/report") {
      std::lock_guard lock(mu_);
      reports_.push_back(req.Body);
      r.Status = 204;
    } else {
      r.Status = 404;
      r.Headers = {{"Content-Type", "application/json"}};
      r.Body = R"({"error":"not found"})";
    }
    return r;
  }

  void SetScript(std::string script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    reports_.clear();
    seen_.clear();
  }
  // Makes the next "/slow" requests wait until Release. Not reset by SetScript: a held request of
  // one test may reach the handler only after the next test has started.
  void Hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  std::vector<std::string> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<admin::Request> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string script_;
  mutable std::vector<std::string> reports_;
  mutable std::vector<admin::Request> seen_;
  bool released_ = true;
};

std::string HeaderOf(const admin::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (g_ascii_strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "";
}

// One application, one scheme server and one handler for the whole binary: WebKit takes a
// scheme only once per context.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = gtk_application_new("tarnwick.shelltest", G_APPLICATION_NON_UNIQUE);
    GError* err = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &err));
    handler_ = new TestHandler();
    scheme_ = new SchemeServer(*handler_, ShellLogger());
    scheme_->Register(webkit_web_context_get_default());
  }
  static void TearDownTestSuite() {
    handler_->Release();
    delete scheme_;
    delete handler_;
    g_object_unref(app_);
  }

  void TearDown() override {
    if (window_ != nullptr) {
      quitting_ = true;
      gtk_widget_destroy(window_);
    }
  }

  // Opens the window on the page running `script`.
  void Open(std::string script) {
    handler_->SetScript(std::move(script));
    window_ = NewMainWindow(
        app_, quitting_,
        [this](const std::string& uri) {
          std::lock_guard lock(mu_);
          opened_.push_back(uri);
        },
        ShellLogger());
    gtk_widget_show_all(window_);
  }

  nlohmann::json WaitReport() {
    EXPECT_TRUE(RunUntil([&] { return !handler_->Reports().empty(); }));
    auto reports = handler_->Reports();
    if (reports.empty()) return nullptr;
    return nlohmann::json::parse(reports[0], nullptr, false);
  }

  static inline GtkApplication* app_ = nullptr;
  static inline TestHandler* handler_ = nullptr;
  static inline SchemeServer* scheme_ = nullptr;
  std::atomic<bool> quitting_{false};
  GtkWidget* window_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(ShellTest, EveryMethodAndBodyReachesTheHandler) {
  Open(R"JS(
    (async () => {
      const out = {};
      const big = 'b'.repeat(2 * 1024 * 1024);
      let r = await fetch('/echo?x=1%202', {method: 'POST', body: 'hello body',
                                            headers: {'Content-Type': 'text/plain', 'X-Test': 'yes'}});
      out.post = [r.status, await r.text(), r.headers.get('content-type'), r.headers.get('x-echo')];
      for (const m of ['PUT', 'PATCH', 'DELETE']) {
        r = await fetch('/echo', {method: m, body: m === 'DELETE' ? undefined : big});
        out[m] = [r.status, await r.text()];
      }
      r = await fetch('/missing');
      out.missing = [r.status, (await r.json()).error];
      r = await fetch('/stream');
      const t = await r.text();
      out.stream = [r.status, t.length, t.slice(0, 5), t.slice(-5), r.headers.get('content-type')];
      await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
    })().catch(e => fetch('/report', {method: 'POST', body: JSON.stringify({error: String(e)})}));
  )JS");
  const nlohmann::json out = WaitReport();
  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out;
  EXPECT_EQ(out["post"], nlohmann::json::parse(R"([201, "POST x=1%202 10", "text/plain", "yes"])"));
  // Bodies past the handler's cap arrive cut at one byte more, so the handler can refuse them.
  const std::string capped = std::to_string(admin::kMaxBody + 1);
  EXPECT_EQ(out["PUT"], nlohmann::json::array({201, "PUT  " + capped}));
  EXPECT_EQ(out["PATCH"], nlohmann::json::array({201, "PATCH  " + capped}));
  EXPECT_EQ(out["DELETE"], nlohmann::json::array({201, "DELETE  0"}));
  EXPECT_EQ(out["missing"], nlohmann::json::parse(R"([404, "not found"])"));
  EXPECT_EQ(out["stream"], nlohmann::json::parse(R"([200, 500010, "first", "last!", "text/csv"])"));

  bool saw_post = false;
  for (const auto& r : handler_->Seen()) {
    if (r.Method == "POST" && r.Path == "/echo") {
      saw_post = true;
      EXPECT_EQ(r.Query, "x=1%202");
      EXPECT_EQ(r.Body, "hello body");
      EXPECT_EQ(HeaderOf(r, "X-Test"), "yes");
      EXPECT_EQ(r.Remote, "");
    }
  }
  EXPECT_TRUE(saw_post);
}

TEST_F(ShellTest, PathsStayEncodedForTheHandler) {
  Open(R"JS(
    fetch('/a%20b/c%2Fd?q=%C3%A9').then(() => fetch('/report', {method: 'POST', body: 'done'}));
  )JS");
  WaitReport();
  bool seen = false;
  for (const auto& r : handler_->Seen()) {
    if (r.Path.starts_with("/a")) {
      seen = true;
      EXPECT_EQ(r.Path, "/a%20b/c%2Fd");
      EXPECT_EQ(r.Query, "q=%C3%A9");
      EXPECT_EQ(r.Method, "GET");
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(ShellTest, ASlowRequestDoesNotHoldUpOthers) {
  handler_->Hold();
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { handler_->Release(); }
  } release_at_end;
  Open(R"JS(
    fetch('/slow');
    fetch('/echo').then(() => fetch('/report', {method: 'POST', body: 'fast done'}));
  )JS");
  // The report arrives while /slow is still held in the handler.
  ASSERT_TRUE(RunUntil([&] { return !handler_->Reports().empty(); }));
  EXPECT_EQ(handler_->Reports()[0], "fast done");
  bool slow_seen = false;
  for (const auto& r : handler_->Seen()) slow_seen = slow_seen || r.Path == "/slow";
  EXPECT_TRUE(slow_seen);
  handler_->Release();
}

TEST_F(ShellTest, NavigationAwayIsRefusedAndWebAddressesGoToTheBrowser) {
  // A loopback listener stands for the web site: the view must never connect to it.
  const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ln, 4), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string site = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/page";
  Open(R"JS(
    location.href = ')JS" +
       site + R"JS(';
    setTimeout(() => {
      location.href = 'file:///etc/hostname';
      setTimeout(() => fetch('/report', {method: 'POST', body: location.href}), 300);
    }, 300);
  )JS");
  ASSERT_TRUE(RunUntil([&] { return !handler_->Reports().empty(); }));
  const auto reports = handler_->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], kPageHome);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(opened_, std::vector<std::string>{site});
  }
  pollfd p{ln, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the view connected to the site";
  ::close(ln);
}

TEST_F(ShellTest, WindowSettingsAndCloseHides) {
  Open("");
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(window_); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_)), "Quillmere");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(window_), &w, &h);
  EXPECT_EQ(w, 1120);
  EXPECT_EQ(h, 760);
  // The smallest size holds: asking for less gives 720 × 480.
  gtk_window_resize(GTK_WINDOW(window_), 100, 100);
  ASSERT_TRUE(RunUntil([&] {
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &cw, &ch);
    return cw <= 720 && ch <= 480;
  }));
  int cw = 0, ch = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &cw, &ch);
  EXPECT_EQ(cw, 720);
  EXPECT_EQ(ch, 480);

  // Closing hides; the window is still there.
  bool destroyed = false;
  g_signal_connect(window_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) { *static_cast<bool*>(d) = true; }),
                   &destroyed);
  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(window_); }));
  EXPECT_FALSE(destroyed);
  // Once quitting, closing closes.
  quitting_ = true;
  gtk_widget_show_all(window_);
  gtk_window_close(GTK_WINDOW(window_));
  ASSERT_TRUE(RunUntil([&] { return destroyed; }));
  window_ = nullptr;
}

// The dialogs, each asked for from a request thread while the test drives the loop.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent_);
    dialogs_.SetParent(GTK_WINDOW(parent_));
  }
  void TearDown() override {
    dialogs_.Close();
    gtk_widget_destroy(parent_);
  }

  // The open file chooser of that title, once it is shown.
  GtkWidget* WaitDialog(const char* title) {
    GtkWidget* found = nullptr;
    EXPECT_TRUE(RunUntil([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w)) &&
            g_strcmp0(gtk_window_get_title(w), title) == 0) {
          found = GTK_WIDGET(w);
        }
      }
      g_list_free(tops);
      return found != nullptr;
    }));
    // Released, the asking thread returns, so the test fails instead of waiting for it.
    if (found == nullptr) dialogs_.Close();
    return found;
  }

  // Clicks the dialog's button for `response`, as the person would.
  static void Click(GtkWidget* d, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
    ASSERT_NE(b, nullptr);
    gtk_button_clicked(GTK_BUTTON(b));
  }

  // The chooser's folder once it has settled (GTK sets it from an idle callback).
  static std::string CurrentFolder(GtkWidget* d) {
    std::string folder;
    RunUntil([&] {
      gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
      folder = f != nullptr ? f : "";
      g_free(f);
      return !folder.empty() && !g_main_context_pending(nullptr);
    });
    return folder;
  }

  template <class F>
  Result<std::string> Finish(std::future<Result<std::string>>& f, F&& act) {
    act();
    if (!RunUntil([&] { return f.wait_for(0s) == std::future_status::ready; })) {
      ADD_FAILURE() << "the dialog did not answer";
      dialogs_.Close();
    }
    return f.get();
  }

  testutil::TempDir dir_;
  GtkWidget* parent_ = nullptr;
  Dialogs dialogs_{std::this_thread::get_id()};
};

TEST_F(DialogsTest, FolderChooserStartsInTheCurrentFolderAndCancelGivesEmpty) {
  auto f = std::async(std::launch::async, [&] { return dialogs_.ChooseFolder(dir_.path()); });
  GtkWidget* d = WaitDialog("Shared folder");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(d)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent_));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Choose");
  EXPECT_EQ(CurrentFolder(d), dir_.path());
  auto got = Finish(f, [&] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

// Escape and the title bar's close button cancel both dialogs without a GTK warning (the
// warnings are fatal in this test).
TEST_F(DialogsTest, EscapeAndCloseCancelWithoutWarnings) {
  const GLogLevelFlags fatal = g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FATAL_MASK));
  struct Case {
    bool save;
    const char* how;
    void (*act)(GtkWidget*);
  };
  const Case cases[] = {
      {false, "Escape", [](GtkWidget* d) { g_signal_emit_by_name(d, "close"); }},
      {false, "close button", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }},
      {true, "Escape", [](GtkWidget* d) { g_signal_emit_by_name(d, "close"); }},
      {true, "close button", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.save ? "save: " : "folder: ") + c.how);
    auto f = std::async(std::launch::async, [&] {
      return c.save ? dialogs_.SaveFile("x.csv") : dialogs_.ChooseFolder(dir_.path());
    });
    GtkWidget* d = WaitDialog(c.save ? "Save" : "Shared folder");
    ASSERT_NE(d, nullptr);
    auto got = Finish(f, [&] { c.act(d); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "");
    // The deferred destroy has run, and the dialog is gone.
    RunUntil([] { return !g_main_context_pending(nullptr); });
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      EXPECT_FALSE(GTK_IS_FILE_CHOOSER_DIALOG(l->data) &&
                   gtk_widget_get_mapped(GTK_WIDGET(l->data)));
    }
    g_list_free(tops);
  }
  g_log_set_always_fatal(fatal);
}

TEST_F(DialogsTest, FolderChooserGivesTheChosenFolder) {
  const std::string sub = dir_.Path("shared");
  ASSERT_FALSE(MkdirAll(sub, 0755));
  auto f = std::async(std::launch::async, [&] { return dialogs_.ChooseFolder("/nonexistent/x"); });
  GtkWidget* d = WaitDialog("Shared folder");
  ASSERT_NE(d, nullptr);
  // Where GTK chooses (its recent files, which have no folder), not the missing path.
  gchar* start = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
  EXPECT_STRNE(start, "/nonexistent/x");
  g_free(start);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), sub.c_str());
  ASSERT_EQ(CurrentFolder(d), sub);
  auto got = Finish(f, [&] { Click(d, GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sub);
}

TEST_F(DialogsTest, SaveDialogSuggestsTheName) {
  auto f = std::async(std::launch::async, [&] { return dialogs_.SaveFile("activity.csv"); });
  GtkWidget* d = WaitDialog("Save");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
  EXPECT_STREQ(name, "activity.csv");
  g_free(name);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent_));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir_.path().c_str());
  ASSERT_EQ(CurrentFolder(d), dir_.path());
  auto got = Finish(f, [&] { Click(d, GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir_.Path("activity.csv"));
}

TEST_F(DialogsTest, ClosingCancelsOpenDialogsAndRefusesNewOnes) {
  auto f = std::async(std::launch::async, [&] { return dialogs_.SaveFile("x.csv"); });
  ASSERT_NE(WaitDialog("Save"), nullptr);
  auto got = Finish(f, [&] { dialogs_.Close(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  // After closing nothing opens and the caller is not left waiting.
  auto later = std::async(std::launch::async, [&] { return dialogs_.ChooseFolder(dir_.path()); });
  ASSERT_TRUE(RunUntil([&] { return later.wait_for(0s) == std::future_status::ready; }));
  auto r = later.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(DialogsTest, RefusedOnTheWindowThread) {
  // It would wait for the loop it is blocking.
  auto r = dialogs_.ChooseFolder(dir_.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("thread"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!tarnwick::desktop::OpenDisplay()) {
    std::fprintf(stderr, "no display: run through with_display.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
