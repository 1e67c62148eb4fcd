// The application object and the life of the shell: single instance, the window and icon, the
// failure dialog, quitting and the shutdown hook.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "desktop/internal.h"
#include "desktop/shell.h"

namespace tarnwick::desktop {
namespace {

// Text lines on standard error for the shell's own warnings: "WARN message key=value ...".
class StderrTextHandler final : public Handler {
 public:
  explicit StderrTextHandler(std::vector<Attr> attrs = {}) : attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return level >= Level::kWarn; }
  tarnwick::Error Handle(const Record& r) const override {
    if (!Enabled(r.level)) return {};
    std::string line = "tarnwick: ";
    line += LevelName(r.level);
    line += ' ';
    line += r.message;
    auto add = [&](const Attr& a) {
      const std::string text = a.value.Text();
      line += ' ';
      line += a.key;
      line += '=';
      line +=
          text.find_first_of(" \"=\\") == std::string::npos && !text.empty() ? text : Quote(text);
    };
    for (const Attr& a : attrs_) add(a);
    for (const Attr& a : r.attrs) add(a);
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      return Errno("writing to standard error");
    }
    return {};
  }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<StderrTextHandler>(std::move(all));
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return std::make_shared<StderrTextHandler>(attrs_);
  }

 private:
  std::vector<Attr> attrs_;
};

void OpenWithDesktop(const std::string& uri, const Logger& log,
                     std::string_view failure = "browser_open_failed") {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    log.Warn(failure, {{"uri", uri}, {"error", err->message}});
    g_error_free(err);
  }
}

}  // namespace

Logger ShellLogger() { return Logger(std::make_shared<StderrTextHandler>()); }

bool OpenDisplay() {
  // Only the windowing systems we support: the broadway backend would otherwise be tried last
  // and print its own failure.
  gdk_set_allowed_backends("x11,wayland");
  return gtk_init_check(nullptr, nullptr);
}

struct Shell::Impl {
  ShellOptions options;
  Logger log = ShellLogger();
  const std::thread::id ui_thread = std::this_thread::get_id();
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // the main window while it exists
  GtkWidget* failure_dialog = nullptr;
  std::string failure;  // set in RunFailed
  std::atomic<bool> quitting{false};
  std::atomic<bool> running{false};
  bool shut_down = false;
  bool start_hidden = false;  // the first activation (the program's own start) shows nothing
  Dialogs dialogs{ui_thread};
  std::unique_ptr<InstanceLock> lock;
  std::unique_ptr<SchemeServer> scheme;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<TaskQueue> tasks;
  ShellHooks hooks;
  // The menu's view of the servers: a thread asks hooks.State about once a second, and at once
  // when poll_now is set after a start or stop, and hands a changed state to the tray.
  std::mutex poll_mu;
  std::condition_variable_any poll_cv;
  bool poll_now = false;  // guarded by poll_mu
  std::jthread poller;

  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread; }

  void PollNow() {
    {
      std::lock_guard lock(poll_mu);
      poll_now = true;
    }
    poll_cv.notify_all();
  }

  void StartPolling(ServerState shown) {
    if (!hooks.State || !tray) return;
    poller = std::jthread([this, shown](std::stop_token stop) mutable {
      for (;;) {
        {
          std::unique_lock lock(poll_mu);
          poll_cv.wait_for(lock, stop, std::chrono::seconds(1), [this] { return poll_now; });
          poll_now = false;
        }
        if (stop.stop_requested()) return;
        const ServerState now = hooks.State();
        if (now == shown) continue;
        shown = now;
        PostToUi([this, now] {
          if (tray && running) tray->Show(now);
        });
      }
    });
  }

  // The shared folder in the desktop's file manager, through the default handler for folders.
  void OpenSharedFolder() {
    if (!hooks.SharedFolder) return;
    const std::string folder = hooks.SharedFolder();
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    OpenWithDesktop(uri, log, "folder_open_failed");
    g_free(uri);
    g_object_unref(file);
  }

  void DoShow() {
    if (failure_dialog != nullptr) {
      gtk_window_present(GTK_WINDOW(failure_dialog));
      return;
    }
    if (window == nullptr) return;
    gtk_widget_show_all(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // The page's own view switch; the name is one of the notices' fixed view names.
  void ShowView(const std::string& name) {
    DoShow();
    if (window == nullptr) return;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return;
    const std::string script = "window.twApp && window.twApp.showView(\"" + name + "\")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void DoNotify(const Notice& n) {
    if (quitting) return;
    GNotification* g = g_notification_new(n.title.c_str());
    g_notification_set_body(g, n.body.c_str());
    g_notification_set_default_action_and_target(g, "app.show-view", "s", n.view.c_str());
    g_application_send_notification(G_APPLICATION(app), n.id.c_str(), g);
    g_object_unref(g);
  }

  void DoQuit() {
    quitting = true;
    // With quitting set the window's close really closes it.
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    g_application_quit(G_APPLICATION(app));
  }

  void OnShutdown() {
    if (shut_down) return;
    shut_down = true;
    quitting = true;
    running = false;
    dialogs.Close();
    poller = std::jthread();  // asks to stop and joins
    if (tasks) tasks->Close();
    if (hooks.Shutdown) hooks.Shutdown();
  }

  void ShowFailure() {
    if (failure_dialog != nullptr) {
      gtk_window_present(GTK_WINDOW(failure_dialog));
      return;
    }
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_NONE, "Quillmere cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", failure.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Quillmere cannot start");
    // The application's icon beside the message, as the dialog of a program that cannot start
    // shows it, and on the window for window lists.
    if (GdkPixbuf* pixbuf = AppIconPixbuf(Shrink(AppImage(), 64))) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
      gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(d), image);
      gtk_widget_show(image);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(pixbuf);
    }
    gtk_dialog_add_button(GTK_DIALOG(d), "Quit", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    gtk_window_set_application(GTK_WINDOW(d), app);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->failure_dialog = nullptr;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       impl->DoQuit();
                     }),
                     this);
    failure_dialog = d;
    gtk_widget_show_all(d);
    gtk_window_present(GTK_WINDOW(d));
  }
};

namespace {

void OnStartup(GApplication* app, gpointer data) {
  // The program lives on with its window hidden.
  g_application_hold(app);
  // The application menu: open the window, and quit like the status-bar menu's "Quit" (also on
  // Ctrl+Q).
  static const GActionEntry kActions[] = {
      {"show",
       [](GSimpleAction*, GVariant*, gpointer d) { static_cast<Shell::Impl*>(d)->DoShow(); },
       nullptr,
       nullptr,
       nullptr,
       {}},
      {"quit",
       [](GSimpleAction*, GVariant*, gpointer d) { static_cast<Shell::Impl*>(d)->DoQuit(); },
       nullptr,
       nullptr,
       nullptr,
       {}},
      // A notification's click: the window, on the view it concerns.
      {"show-view",
       [](GSimpleAction*, GVariant* view, gpointer d) {
         static_cast<Shell::Impl*>(d)->ShowView(g_variant_get_string(view, nullptr));
       },
       "s",
       nullptr,
       nullptr,
       {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), kActions, G_N_ELEMENTS(kActions), data);
  static const char* const kQuitKeys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", kQuitKeys);
  GMenu* menu = g_menu_new();
  g_menu_append(menu, "Open Quillmere", "app.show");
  g_menu_append(menu, "Quit", "app.quit");
  gtk_application_set_app_menu(GTK_APPLICATION(app), G_MENU_MODEL(menu));
  g_object_unref(menu);
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  if (impl_->scheme) impl_->scheme->Close();
  impl_->tray.reset();
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->lock.reset();
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

std::unique_ptr<Shell> Shell::New(ShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.OpenExternal) {
    impl->options.OpenExternal = [log = impl->log](const std::string& uri) {
      OpenWithDesktop(uri, log);
    };
  }
  g_set_application_name(kAppName);
  g_set_prgname("tarnwick");
  impl->app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  Impl* self = impl.get();
  g_signal_connect(impl->app, "startup", G_CALLBACK(OnStartup), self);
  g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (!impl->failure.empty()) {
                       impl->ShowFailure();
                     } else if (std::exchange(impl->start_hidden, false)) {
                       return;
                     } else {
                       impl->DoShow();
                     }
                   }),
                   self);
  // Where a desktop ends its session (logout, shutdown), the session manager asks first and
  // then tells the program to quit: the asking is this platform's should-quit hook, and the
  // answer is always yes.
  g_object_set(impl->app, "register-session", TRUE, nullptr);
  g_signal_connect(impl->app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     static_cast<Impl*>(data)->quitting = true;
                   }),
                   self);
  g_signal_connect(impl->app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<Impl*>(data)->OnShutdown();
                   }),
                   self);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

bool Shell::Claim() {
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &err)) {
    impl_->log.Warn("app_register_failed", {{"error", err->message}});
    g_error_free(err);
  } else if (g_application_get_is_remote(G_APPLICATION(impl_->app))) {
    // Running a remote application sends the first copy "activate" (it shows its window) and
    // returns at once, leaving the bus the way GLib expects.
    g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    return false;
  }
  if (g_application_get_dbus_connection(G_APPLICATION(impl_->app)) != nullptr) return true;
  bool first = true;
  impl_->lock = InstanceLock::Acquire(impl_->log, &first);
  if (impl_->lock) {
    Impl* impl = impl_.get();
    impl_->lock->Listen([impl] {
      if (!impl->failure.empty()) {
        impl->ShowFailure();
      } else {
        impl->DoShow();
      }
    });
  }
  return first;
}

std::unique_ptr<admin::Desktop> Shell::Desktop() {
  auto d = std::make_unique<admin::Desktop>();
  Dialogs* dialogs = &impl_->dialogs;
  d->ChooseFolder = [dialogs](const std::string& current) {
    return dialogs->ChooseFolder(current);
  };
  d->SaveFile = [dialogs](const std::string& name) { return dialogs->SaveFile(name); };
  return d;
}

namespace {

gboolean OnQuitSignal(gpointer shell) {
  static_cast<Shell*>(shell)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Shell::Prepare() {
  Impl& s = *impl_;
  if (s.scheme) return;
  // Drawn on a thread of its own (a few tens of milliseconds) while the web engine starts.
  auto icon = std::async(std::launch::async, AppImage);
  s.scheme = std::make_unique<SchemeServer>(s.log);
  s.scheme->Register(webkit_web_context_get_default());
  s.window = NewMainWindow(s.app, s.quitting, s.options.OpenExternal, s.log);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window = nullptr;
                   }),
                   &s);
  s.dialogs.SetParent(GTK_WINDOW(s.window));
  // Every size window lists read: X servers refuse a 512 × 512 _NET_WM_ICON, and GTK then sets
  // none at all. The default list reaches the dialogs as well.
  const Image big = icon.get();
  GList* icons = nullptr;
  if (!big.rgba.empty()) {
    for (int size : kAppIconSizes) {
      if (GdkPixbuf* pixbuf = AppIconPixbuf(Shrink(big, size)))
        icons = g_list_append(icons, pixbuf);
    }
  }
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(GTK_WINDOW(s.window), icons);
    g_list_free_full(icons, g_object_unref);
  }
}

Error Shell::Run(const admin::Handler& handler, ShellHooks hooks, bool hidden) {
  Impl& s = *impl_;
  s.hooks = std::move(hooks);
  s.start_hidden = hidden;
  s.tasks = std::make_unique<TaskQueue>();
  Prepare();
  s.scheme->Attach(handler);

  Shell* shell = this;
  auto tray = Tray::New(TrayActions{
      [shell] { shell->show(); },
      [&s] { s.OpenSharedFolder(); },
      [&s] {
        s.tasks->Post([&s] {
          if (s.hooks.StartServers) s.hooks.StartServers();
          s.PollNow();
        });
      },
      [&s] {
        s.tasks->Post([&s] {
          if (s.hooks.StopServers) s.hooks.StopServers();
          s.PollNow();
        });
      },
      [shell] { shell->quit(); },
  });
  if (tray) {
    s.tray = std::move(*tray);
    const ServerState now = s.hooks.State ? s.hooks.State() : ServerState{};
    s.tray->Show(now);
    s.StartPolling(now);
  } else {
    // The window is still reachable through a second launch.
    s.log.Warn("tray_unavailable", {{"error", tray.error()}});
  }

  const guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, this);
  s.running = true;
  const int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
  s.running = false;
  g_source_remove(sigint);
  g_source_remove(sigterm);
  s.OnShutdown();  // in case the run ended without the shutdown signal
  s.scheme->Close();
  if (status != 0)
    return Error("the application's run ended with status " + std::to_string(status));
  return {};
}

void Shell::RunFailed(const std::string& message) {
  Impl& s = *impl_;
  if (s.window != nullptr) gtk_widget_destroy(s.window);
  if (s.scheme) s.scheme->Close();
  s.failure = message.empty() ? "unknown error" : message;
  // SIGINT and SIGTERM end it as its Quit button does.
  const guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, this);
  s.running = true;
  g_application_run(G_APPLICATION(s.app), 0, nullptr);
  s.running = false;
  g_source_remove(sigint);
  g_source_remove(sigterm);
}

void Shell::show() {
  if (impl_->OnUiThread()) {
    impl_->DoShow();
    return;
  }
  Impl* impl = impl_.get();
  PostToUi([impl] { impl->DoShow(); });
}

void Shell::Notify(const Notice& notice) {
  Impl* impl = impl_.get();
  PostToUi([impl, notice] { impl->DoNotify(notice); });
}

void Shell::quit() {
  Impl* impl = impl_.get();
  impl->quitting = true;
  if (impl->OnUiThread()) {
    impl->DoQuit();
    return;
  }
  if (!impl->running) return;
  // Waits until the user-interface thread has carried the request out.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  PostToUi([impl, wait] {
    impl->DoQuit();
    std::lock_guard lock(wait->mu);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
}

}  // namespace tarnwick::desktop
