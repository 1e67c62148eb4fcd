// The folder and save dialogs. The administration handler asks for them on its request threads;
// GTK wants them on the user-interface thread. The request thread posts the dialog there and
// waits; the dialog runs without blocking the main loop, and its answer wakes the request.
#include <sys/stat.h>

#include "desktop/internal.h"

namespace tarnwick::desktop {

struct Dialogs::Pending {
  Dialogs* owner = nullptr;
  Kind kind = Kind::kFolder;
  std::string arg;
  GtkWidget* dialog = nullptr;  // user-interface thread only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::string path;   // guarded by mu
};

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> Dialogs::ChooseFolder(const std::string& current) {
  return Ask(Kind::kFolder, current);
}

Result<std::string> Dialogs::SaveFile(const std::string& suggested) {
  return Ask(Kind::kSave, suggested);
}

Result<std::string> Dialogs::Ask(Kind kind, const std::string& arg) {
  // The request would wait for the very loop it blocks.
  if (std::this_thread::get_id() == ui_thread_) {
    return Fail(
        Error(ErrorKind::kUnsupported, "dialogs cannot be opened from the window's own thread"));
  }
  auto p = std::make_shared<Pending>();
  p->owner = this;
  p->kind = kind;
  p->arg = arg;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::string();  // quitting: as if cancelled
    pending_.insert(p);
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &Dialogs::Show,
                             new std::shared_ptr<Pending>(p),
                             [](gpointer d) { delete static_cast<std::shared_ptr<Pending>*>(d); });
  std::string path;
  {
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [&] { return p->done; });
    path = p->path;
  }
  std::lock_guard lock(mu_);
  pending_.erase(p);
  return path;
}

gboolean Dialogs::Show(gpointer data) {
  const std::shared_ptr<Pending>& p = *static_cast<std::shared_ptr<Pending>*>(data);
  {
    std::lock_guard lock(p->mu);
    if (p->done) return G_SOURCE_REMOVE;  // cancelled by Close before it could open
  }
  GtkWindow* parent = p->owner->parent_;
  GtkWidget* dialog = nullptr;
  if (p->kind == Kind::kFolder) {
    dialog = gtk_file_chooser_dialog_new(
        "Shared folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "Choose", GTK_RESPONSE_ACCEPT, nullptr);
    // Where the current folder is gone, the dialog starts where GTK chooses.
    if (IsFolder(p->arg)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p->arg.c_str());
    }
  } else {
    dialog =
        gtk_file_chooser_dialog_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), p->arg.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  p->dialog = dialog;
  // Escape and the title bar's close button send a delete event, after which GTK would destroy
  // the dialog itself, under the response handler's deferred destroy. Handled here, it is taken
  // down the one way every answer is.
  g_signal_connect(dialog, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&Dialogs::OnResponse), new std::shared_ptr<Pending>(p),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(d); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

void Dialogs::OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  Pending& p = **static_cast<std::shared_ptr<Pending>*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  p.dialog = nullptr;
  Finish(p, std::move(path));
  // Taken down once the chooser's own pending work has run: destroyed at once, a chooser that
  // is still loading its folder touches freed widgets from its callbacks.
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer d) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(d));  // drops the signal's reference to p
        return G_SOURCE_REMOVE;
      },
      dialog, nullptr);
}

void Dialogs::Finish(Pending& p, std::string path) {
  std::lock_guard lock(p.mu);
  if (p.done) return;
  p.done = true;
  p.path = std::move(path);
  p.cv.notify_all();
}

void Dialogs::Close() {
  std::set<std::shared_ptr<Pending>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open = pending_;
  }
  for (const auto& p : open) {
    Finish(*p, std::string());
    // As if the person cancelled: the response handler takes the dialog down.
    if (p->dialog != nullptr) gtk_dialog_response(GTK_DIALOG(p->dialog), GTK_RESPONSE_CANCEL);
  }
}

}  // namespace tarnwick::desktop
