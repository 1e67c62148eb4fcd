// The pieces of the desktop shell, shared by its .cc files only. GTK and WebKit types appear
// here and nowhere outside desktop/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/icon.h"
#include "desktop/shell.h"

namespace tarnwick::desktop {

inline constexpr const char* kAppId = "tarnwick.desktop";
inline constexpr const char* kAppName = "Quillmere";
inline constexpr const char* kAppDescription = "FTP, FTPS and SFTP file server";
// The page lives on a scheme of its own, answered in-process; no port is opened for it.
inline constexpr const char* kScheme = "app";
inline constexpr const char* kPageOrigin = "app://quillmere";
inline constexpr const char* kPageHome = "app://quillmere/";

// Runs `fn` on the user-interface thread (the default main context) and returns at once.
void PostToUi(std::function<void()> fn);

// Answers the web view's requests on the custom scheme with an administration handler, off the
// user-interface thread: the request is read on the user-interface thread (WebKit calls us
// there), served by a pool of worker threads, and finished back on the user-interface thread.
class SchemeServer {
 public:
  // `handler` must outlive the server.
  SchemeServer(const admin::Handler& handler, Logger log);
  // Without a handler yet: requests wait until Attach gives one.
  explicit SchemeServer(Logger log);
  ~SchemeServer();
  SchemeServer(const SchemeServer&) = delete;
  SchemeServer& operator=(const SchemeServer&) = delete;

  // Registers the scheme on `context`; before the first page is loaded.
  void Register(WebKitWebContext* context);
  // Serves the waiting requests and all later ones with `handler`, which must outlive the
  // server. Once only.
  void Attach(const admin::Handler& handler);
  // Refuses new requests, breaks streamed bodies still being written and joins the workers.
  void Close();

  struct Job;

 private:
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  void Work(std::stop_token stop);
  void Serve(const admin::Handler& handler, Job& job);

  Logger log_;
  const admin::Handler* handler_ = nullptr;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::unique_ptr<Job>> queue_;  // guarded by mu_
  std::set<int> streams_;                   // write ends of streamed bodies; guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::vector<std::jthread> workers_;
};

// The folder and save dialogs, asked for from request threads and run on the user-interface
// thread attached to the main window.
class Dialogs {
 public:
  explicit Dialogs(std::thread::id ui_thread) : ui_thread_(ui_thread) {}
  ~Dialogs() = default;
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // The window the dialogs are attached to (user-interface thread).
  void SetParent(GtkWindow* parent) { parent_ = parent; }

  Result<std::string> ChooseFolder(const std::string& current);
  Result<std::string> SaveFile(const std::string& suggested);

  // Cancels the dialogs still open and refuses new ones (user-interface thread). Their callers
  // get an empty path, as after a cancel.
  void Close();

  struct Pending;

 private:
  enum class Kind { kFolder, kSave };
  Result<std::string> Ask(Kind kind, const std::string& arg);
  static gboolean Show(gpointer data);
  static void OnResponse(GtkDialog* dialog, gint response, gpointer data);
  static void Finish(Pending& p, std::string path);

  const std::thread::id ui_thread_;
  GtkWindow* parent_ = nullptr;  // user-interface thread only
  std::mutex mu_;
  std::set<std::shared_ptr<Pending>> pending_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

// One background thread that runs the menu's start and stop work in order, so that the menu
// returns at once.
class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue() { Close(); }
  void Post(std::function<void()> task);
  // Lets the running task finish, drops the waiting ones and joins.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::jthread thread_;
};

// The status-bar icon (an AppIndicator) with the program's menu.
struct TrayActions {
  std::function<void()> Open, OpenFolder, Start, Stop, Quit;
};
class Tray {
 public:
  // Draws the glyph into a private folder of the user's runtime folder for the indicator.
  static Result<std::unique_ptr<Tray>> New(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The first line says `state`, and "Start servers" and "Stop servers" can be chosen only when
  // they would do something (user-interface thread).
  void Show(const ServerState& state);

 private:
  Tray() = default;
  TrayActions actions_;
  GtkWidget* state_item_ = nullptr;
  GtkWidget* start_item_ = nullptr;
  GtkWidget* stop_item_ = nullptr;
  std::string dir_;  // holds the glyph's PNG; removed with the tray
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// The single-instance lock used where there is no session bus: an flock on a file in the user's
// runtime folder decides who is first; the first copy listens on a unix socket beside it, and a
// later copy connects to it to ask for the window.
class InstanceLock {
 public:
  // The first copy gets a lock. A later copy gets null with `*first` false, after asking the
  // first to show its window. When the lock cannot be made at all, null with `*first` true: the
  // program goes on without the guarantee (and says so on `log`).
  static std::unique_ptr<InstanceLock> Acquire(const Logger& log, bool* first);
  ~InstanceLock();
  // Calls `on_show` on the user-interface thread whenever a later copy asks.
  void Listen(std::function<void()> on_show);

 private:
  InstanceLock() = default;
  static gboolean OnConnection(gint fd, GIOCondition cond, gpointer self);
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint watch_ = 0;
  std::string socket_path_;
  std::function<void()> on_show_;
};

// The main window: title, sizes, the web view on the page's home; hides instead of closing
// until `quitting` is set. Navigation away from the page is refused and handed to
// `open_external`.
GtkWidget* NewMainWindow(GtkApplication* app, const std::atomic<bool>& quitting,
                         std::function<void(const std::string&)> open_external, Logger log);

// `image` (the application icon) as a pixbuf, for windows and dialogs; null when it is empty.
GdkPixbuf* AppIconPixbuf(Image image);

}  // namespace tarnwick::desktop
