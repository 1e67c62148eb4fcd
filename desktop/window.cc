// The main window: the administration page in a web view, on our own scheme only.
#include <cstring>

#include "desktop/icon.h"
#include "desktop/internal.h"

namespace tarnwick::desktop {
namespace {

constexpr int kWidth = 1120;
constexpr int kHeight = 760;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

struct WindowState {
  const std::atomic<bool>* quitting = nullptr;
  std::function<void(const std::string&)> open_external;
  Logger log;
};

bool IsPage(const char* uri) {
  const size_t n = std::strlen(kPageOrigin);
  return std::strncmp(uri, kPageOrigin, n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

// What may leave the window for the browser. SECURITY: other schemes would start whatever
// program claims them (or open local files), on nothing more than a script's say-so.
bool OpensInBrowser(const char* uri) {
  gchar* scheme = g_uri_parse_scheme(uri);
  const bool ok = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                                        g_ascii_strcasecmp(scheme, "https") == 0 ||
                                        g_ascii_strcasecmp(scheme, "mailto") == 0);
  g_free(scheme);
  return ok;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* state = static_cast<WindowState*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) uri = "";
  // The page navigates within itself; a new window of the page itself has nowhere to go.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsPage(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (OpensInBrowser(uri)) {
    state->open_external(uri);
  } else if (!IsPage(uri)) {
    state->log.Warn("navigation_refused", {{"uri", std::string(uri)}});
  }
  return TRUE;
}

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (state->quitting->load()) return FALSE;  // closes for real
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

GdkPixbuf* AppIconPixbuf(Image image) {
  if (image.rgba.empty()) return nullptr;
  const int stride = image.width * 4;
  auto* pixels = new std::vector<uint8_t>(std::move(image.rgba));
  GBytes* bytes = g_bytes_new_with_free_func(
      pixels->data(), pixels->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, pixels);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, stride);
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkWidget* NewMainWindow(GtkApplication* app, const std::atomic<bool>& quitting,
                         std::function<void(const std::string&)> open_external, Logger log) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), kAppName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  auto* state = new WindowState{&quitting, std::move(open_external), std::move(log)};
  g_object_set_data_full(G_OBJECT(window), "tarnwick-window-state", state,
                         [](gpointer p) { delete static_cast<WindowState*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), state);

  GtkWidget* view = webkit_web_view_new();
  // The page is plain text and tables: drawing it without the compositor's GL set-up shows it
  // about a second sooner and saves some 90 MiB, and where no GPU is available the software GL
  // would only cost more.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), state);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPageHome);
  gtk_widget_grab_focus(view);
  return window;
}

}  // namespace tarnwick::desktop
