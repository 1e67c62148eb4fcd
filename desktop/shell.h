// The desktop shell: the application object, the window showing the administration page, the
// status-bar icon and its menu, the dialogs the page asks for, the single-instance guarantee and
// the start-up failure dialog. Only this part of the program includes GTK, and only in its .cc
// files.
//
// Threads: New, Claim, Prepare, Run and RunFailed run on the program's main thread, which becomes
// the user-interface thread. show and quit may be called from any thread. The dialogs of Desktop()
// are called from request threads, never from the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/admin.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/notify.h"

namespace tarnwick::desktop {

// Opens the display and initialises GTK, printing nothing when there is none. False: no window
// can be shown here.
bool OpenDisplay();

// What the status-bar menu's first line says.
struct ServerState {
  enum class Phase { kStopped, kRunning, kFailed };  // kFailed: stopped after a failed start
  Phase phase = Phase::kStopped;
  int64_t connections = 0;

  friend bool operator==(const ServerState&, const ServerState&) = default;
};

// "Running · 3 connections", "Stopped" or "Could not start".
std::string ServerStateLabel(const ServerState& state);

// What the shell asks of the rest of the program.
struct ShellHooks {
  // The status-bar menu's "Start servers" and "Stop servers", run on a background thread of the
  // shell, one after the other.
  std::function<void()> StartServers;
  std::function<void()> StopServers;
  // The servers' state, asked for on a thread of the shell about once a second and after each
  // start or stop; the menu follows it. Empty: the menu says nothing about the servers.
  std::function<ServerState()> State;
  // The shared folder, for the menu's "Open shared folder" (user-interface thread).
  std::function<std::string()> SharedFolder;
  // The shutdown sequence: run once on the user-interface thread when the application quits,
  // however it quits, after background menu work has finished.
  std::function<void()> Shutdown;
};

// Test seams; the program leaves them at their defaults.
struct ShellOptions {
  // Opens an address outside the page (a link to a web site) in the user's browser.
  // Empty: the desktop's default handler for the address.
  std::function<void(const std::string& uri)> OpenExternal;
};

class Shell {
 public:
  // REQUIRES: OpenDisplay() returned true.
  static std::unique_ptr<Shell> New(ShellOptions options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Claims the single instance "tarnwick.desktop": through the session bus, or where there is
  // none through a lock of our own in the user's runtime folder. True: this copy is the first
  // and goes on. False: another copy runs and has been asked to show its window; this one ends
  // with status 0.
  bool Claim();

  // Starts loading the page in a window not shown yet, so that the web engine's processes start
  // while the rest of the program opens; the page's requests wait until Run gives the handler.
  // Optional: Run does it when it has not been done.
  void Prepare();

  // The dialogs for the administration handler. Each blocks its caller until the person has
  // chosen; a cancelled dialog gives an empty path and no error. Valid as long as the Shell.
  std::unique_ptr<admin::Desktop> Desktop();

  // Creates the window showing "/" of `handler` and the status-bar icon, and runs until the
  // application quits; the shutdown hook has run when it returns. An error: the application's
  // run failed. `handler` must outlive the Shell. With `hidden` the window is not shown at start
  // (the menu, a second launch or a notification show it).
  Error Run(const admin::Handler& handler, ShellHooks hooks, bool hidden = false);

  // Shows "Quillmere cannot start" with `message` and a "Quit" button, and runs until the person
  // has dismissed it. No status-bar icon is created, and a prepared window is never shown.
  void RunFailed(const std::string& message);

  // Shows a desktop notification (any thread); a click on it shows the window on the page's view
  // the notice names. Nothing while the application does not run.
  void Notify(const Notice& notice);

  // Shows the window, un-minimised and focused.
  void show();
  // Quits the application; waits until the user-interface thread has taken the request.
  void quit();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The shell's own logger: text lines on standard error, warnings and errors only. It does not
// feed the activity buffer.
Logger ShellLogger();

}  // namespace tarnwick::desktop
