// The status-bar icon: an AppIndicator (StatusNotifierItem) with the program's menu. Panels here
// do not tint template images and are mostly dark, so it shows the white glyph. Where no panel
// hosts it, nothing shows and the window stays reachable through a second launch.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "base/fs.h"
#include "desktop/icon.h"
#include "desktop/internal.h"

namespace tarnwick::desktop {
namespace {

// Puts an icon and a menu in the panel, turns menu clicks into calls of the supplied callbacks,
// and runs queued tasks on one background thread. Tray::New writes the picture to disk, then
// builds the indicator and menu around it; Show later refreshes the state line and the start and
// stop items, and the destructor takes it all down. TaskQueue shares nothing with the tray: Post
// and Close meet its worker thread under one mutex.
constexpr const char* kIndicatorId = "tarnwick";
constexpr const char* kIconName = "tarnwick-panel";

// The item keeps the bare `action` pointer and calls through it on each click, so the function
// object must stay at the same address for as long as the item can be activated.
GtkWidget* AddItem(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                     (*static_cast<std::function<void()>*>(fn))();
                   }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void AddSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

// Each early return destroys the partly built tray, and the destructor cleans up only what was
// already set.
Result<std::unique_ptr<Tray>> Tray::New(TrayActions actions) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->actions_ = std::move(actions);

  // The indicator names its picture by folder and name, so the glyph goes into a private folder.
  std::string pattern = JoinPath(g_get_user_runtime_dir(), "tarnwick-icon-XXXXXX");
  if (Error e = MkdirAll(g_get_user_runtime_dir(), 0700)) return Fail(e);
  // The call replaces the X's in `pattern` in place, so afterwards it holds the real folder name.
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) return Fail(Errno(pattern));
  tray->dir_ = pattern;
  auto png = trayIcon(/*white=*/true);
  if (!png) return Fail(png.error());
  if (Error e =
          WriteFileAtomic(JoinPath(tray->dir_, std::string(kIconName) + ".png"), *png, 0644)) {
    return Fail(e);
  }

  AppIndicator* ind = app_indicator_new_with_path(
      kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->dir_.c_str());
  tray->indicator_ = G_OBJECT(ind);
  app_indicator_set_title(ind, kAppName);  // what panels show as the tooltip
  app_indicator_set_icon_full(ind, kIconName, kAppName);

  // Built once; Show changes the first line and which of start and stop can be chosen.
  GtkWidget* menu = gtk_menu_new();
  tray->state_item_ = gtk_menu_item_new_with_label(ServerStateLabel({}).c_str());
  gtk_widget_set_sensitive(tray->state_item_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray->state_item_);
  AddSeparator(menu);
  AddItem(menu, "Open Quillmere", &tray->actions_.Open);
  AddItem(menu, "Open shared folder", &tray->actions_.OpenFolder);
  AddSeparator(menu);
  tray->start_item_ = AddItem(menu, "Start servers", &tray->actions_.Start);
  tray->stop_item_ = AddItem(menu, "Stop servers", &tray->actions_.Stop);
  AddSeparator(menu);
  AddItem(menu, "Quit", &tray->actions_.Quit);
  gtk_widget_show_all(menu);
  // Sinking the floating reference makes the tray an owner of the menu, which the unref in the
  // destructor balances.
  tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// One connection gives "Running · 1 connection", zero gives "Running · 0 connections".
std::string ServerStateLabel(const ServerState& state) {
  switch (state.phase) {
    case ServerState::Phase::kRunning:
      return "Running · " + std::to_string(state.connections) +
             (state.connections == 1 ? " connection" : " connections");
    case ServerState::Phase::kFailed:
      return "Could not start";
    case ServerState::Phase::kStopped:
      break;
  }
  return "Stopped";
}

void Tray::Show(const ServerState& state) {
  const std::string label = ServerStateLabel(state);
  if (label != gtk_menu_item_get_label(GTK_MENU_ITEM(state_item_))) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(state_item_), label.c_str());
  }
  // A failed start counts as not running, so Start stays available for another try.
  const bool running = state.phase == ServerState::Phase::kRunning;
  gtk_widget_set_sensitive(start_item_, running ? FALSE : TRUE);
  gtk_widget_set_sensitive(stop_item_, running ? TRUE : FALSE);
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  // The picture goes first because rmdir removes only an empty folder.
  if (!dir_.empty()) {
    ::unlink(JoinPath(dir_, std::string(kIconName) + ".png").c_str());
    ::rmdir(dir_.c_str());
  }
}

// The thread may run before the constructor returns, so the mutex, condition and queue must be
// initialized before `thread_`.
TaskQueue::TaskQueue()
    : thread_([this](std::stop_token stop) {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(mu_);
            // False comes back only when a stop was requested and the queue is empty; tasks still
            // queued would run first.
            if (!ready_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
          }
          // Runs without the lock, so a task can itself call Post.
          task();
        }
      }) {}

// Tasks posted after Close are dropped silently.
void TaskQueue::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  ready_.notify_one();
}

// Waits for the task in progress but discards those not begun. It must not be called from a task,
// as the thread would then join itself.
void TaskQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks_.clear();
  }
  // The lock is already released here, since the worker needs it to wake and return; a repeated
  // Close finds nothing to join.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace tarnwick::desktop
