#include "gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "commands/command_dispatch.h"
#include "commands/page_api.h"
#include "gtk/desktop_notification.h"
#include "gtk/face_drawing.h"

namespace zelk {
namespace {

// An event on its way to its pages: `taken` runs when the last of them has run its listeners.
// WebKit finishes every call, also one whose view goes away first (with an error).
struct Delivery {
  explicit Delivery(std::function<void()> taken, size_t pages) : taken(std::move(taken)), left(pages) {}
  void pageDone() {
    if (--left == 0 && taken) std::exchange(taken, nullptr)();
  }
  std::function<void()> taken;
  size_t left;
};

}  // namespace

struct GtkShell::Window {
  GtkShell* shell;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  gulong destroyHandler = 0;
  bool hideOnClose = false;
};

namespace {

void runTask(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

gboolean runTaskOnce(gpointer data) {
  try {
    runTask(data);
  } catch (...) {
    // A task's failure must not unwind through the main loop.
  }
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Delivery>> delivery(static_cast<std::shared_ptr<Delivery>*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);  // a page that failed to run it, or went away, has had its turn
  (*delivery)->pageDone();
}

void applyTheme(GtkWidget* window, const std::optional<std::string>& theme, int systemPrefersDark) {
  // GTK 3 has one colour preference per process; the window's style classes say which it asked for.
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_remove_class(style, "zelk-dark");
  gtk_style_context_remove_class(style, "zelk-light");
  if (theme == "dark" || theme == "light") gtk_style_context_add_class(style, ("zelk-" + *theme).c_str());
  gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : systemPrefersDark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void finishWithPage(WebKitURISchemeRequest* request, guint status, const std::string& body, const std::string& type,
                    const std::string& policy) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The app icon at the sizes window managers and task switchers ask for, drawn once.
GList* appIcons() {
  static GList* const icons = [] {
    GList* list = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128}) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
      cairo_t* cr = cairo_create(surface);
      face::drawAppIcon(cr, size);
      cairo_destroy(cr);
      if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size)) list = g_list_append(list, pixbuf);
      cairo_surface_destroy(surface);
    }
    return list;
  }();
  return icons;
}

bool isOwnPage(const gchar* uri) {
  return uri && std::string_view(uri).starts_with(GtkShell::pageUri(""));
}

// Windows show only the built-in pages: a link or script that would take a window elsewhere, or
// open another one, is refused, so that no outside page ever gets the page API.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (isOwnPage(webkit_uri_request_get_uri(request))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

GtkShell::GtkShell(const PageStore& pages, std::string contentSecurityPolicy)
    : pages_(pages), contentSecurityPolicy_(std::move(contentSecurityPolicy)), mainThread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) {
    g_signal_handler_disconnect(window->window, window->destroyHandler);
    gtk_widget_destroy(window->window);
  }
  if (context_) g_object_unref(context_);
}

void GtkShell::setDispatcher(CommandDispatcher* dispatcher) { dispatcher_ = dispatcher; }

void GtkShell::setExitHandler(std::function<void(int)> handler) { exitHandler_ = std::move(handler); }

std::string GtkShell::pageUri(const std::string& page) { return std::string(kPageScheme) + "://localhost/" + page; }

bool GtkShell::callOnMain(const std::function<bool()>& request) {
  if (onMainThread()) return request();
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  runOnMain([request, done] {
    bool ok = false;
    try {
      ok = request();
    } catch (...) {
    }
    done->set_value(ok);
  });
  return answer.get();
}

WebKitWebContext* GtkShell::context() {
  if (context_) return context_;
  // A context of our own, so that the scheme is registered once for this shell's pages.
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context_, kPageScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { serveRequest(request, self); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  return context_;
}

void GtkShell::serveRequest(void* data, void* self) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* shell = static_cast<GtkShell*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kPageScheme) + "://localhost/";
  std::optional<Page> page;
  if (uri && std::string_view(uri).starts_with(prefix)) page = shell->pages_.find(webkit_uri_scheme_request_get_path(request));
  if (page)
    finishWithPage(request, 200, page->body, page->mimeType, shell->contentSecurityPolicy_);
  else
    finishWithPage(request, 404, "not found", "text/plain; charset=utf-8", shell->contentSecurityPolicy_);
}

bool GtkShell::hasWindow(const std::string& label) {
  return callOnMain([&] { return windows_.count(label) > 0; });
}

std::vector<std::string> GtkShell::windowLabels() {
  std::vector<std::string> labels;
  callOnMain([&] {
    for (const auto& entry : windows_) labels.push_back(entry.first);
    return true;
  });
  return labels;
}

bool GtkShell::buildWindow(const WindowSpec& spec) {
  return callOnMain([&] {
    if (spec.label.empty() || windows_.count(spec.label)) return false;
    if (!initialPreferDarkKnown_) {
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initialPreferDark_, nullptr);
      initialPreferDarkKnown_ = true;
    }
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = spec.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::vector<const std::string*> scripts{&pageApiScript()};
    for (const auto& script : spec.initScripts) scripts.push_back(&script);
    for (const std::string* source : scripts) {
      WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kPageMessageHandler).c_str(),
                     G_CALLBACK(scriptMessage), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kPageMessageHandler, nullptr);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtkWindow = GTK_WINDOW(window->window);
    gtk_window_set_title(gtkWindow, spec.title.c_str());
    gtk_window_set_icon_list(gtkWindow, appIcons());
    if (spec.width > 0 && spec.height > 0) gtk_window_set_default_size(gtkWindow, spec.width, spec.height);
    if (spec.minWidth > 0 || spec.minHeight > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec.minWidth;
      geometry.min_height = spec.minHeight;
      gtk_window_set_geometry_hints(gtkWindow, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.capture) {
      gtk_window_set_keep_above(gtkWindow, TRUE);
      gtk_window_set_focus_on_map(gtkWindow, FALSE);
    }
    applyTheme(window->window, spec.theme, initialPreferDark_);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    window->destroyHandler = g_signal_connect(window->window, "destroy", G_CALLBACK(windowDestroyed), window.get());

    webkit_web_view_load_uri(window->view, pageUri(spec.page).c_str());
    gtk_widget_show_all(window->window);
    if (!spec.capture) gtk_widget_grab_focus(GTK_WIDGET(window->view));
    windows_[spec.label] = std::move(window);
    return true;
  });
}

void GtkShell::windowDestroyed(void*, void* data) {
  auto* window = static_cast<Window*>(data);
  window->shell->forget(window);
}

void GtkShell::forget(Window* window) {
  auto it = windows_.find(window->label);
  if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
}

bool GtkShell::withWindow(const std::string& label, const std::function<void(Window&)>& request) {
  return callOnMain([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    request(*it->second);
    return true;
  });
}

bool GtkShell::showWindow(const std::string& label) {
  return withWindow(label, [](Window& window) { gtk_widget_show(window.window); });
}

bool GtkShell::focusWindow(const std::string& label) {
  return withWindow(label, [](Window& window) { gtk_window_present(GTK_WINDOW(window.window)); });
}

bool GtkShell::hideWindow(const std::string& label) {
  return withWindow(label, [](Window& window) { gtk_widget_hide(window.window); });
}

bool GtkShell::setWindowTheme(const std::string& label, const std::optional<std::string>& theme) {
  return withWindow(label, [&](Window& window) { applyTheme(window.window, theme, initialPreferDark_); });
}

bool GtkShell::unminimizeWindow(const std::string& label) {
  return withWindow(label, [](Window& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

bool GtkShell::hideOnClose(const std::string& label) {
  return withWindow(label, [](Window& window) {
    if (window.hideOnClose) return;
    window.hideOnClose = true;
    g_signal_connect(window.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return TRUE;  // the window, its page and its state stay
                     }),
                     nullptr);
  });
}

bool GtkShell::disableNativeDrop(const std::string& label) {
  // Nothing to turn off: the drop reaches the page as DOM drop events, and the navigation to the
  // dropped file that would follow is refused like every navigation away from the built-in pages.
  return withWindow(label, [](Window&) {});
}

std::optional<bool> GtkShell::windowVisible(const std::string& label) {
  bool visible = false;
  if (!withWindow(label, [&](Window& window) { visible = gtk_widget_get_visible(window.window); })) return std::nullopt;
  return visible;
}

std::optional<bool> GtkShell::windowFocused(const std::string& label) {
  bool focused = false;
  if (!withWindow(label, [&](Window& window) { focused = gtk_window_is_active(GTK_WINDOW(window.window)); }))
    return std::nullopt;
  return focused;
}

void GtkShell::evaluateLater(const std::string& label, std::shared_ptr<const std::string> script) {
  runOnMain([self = std::weak_ptr<GtkShell*>(self_), label, script] {
    auto shell = self.lock();
    if (!shell) return;
    for (auto& [name, window] : (*shell)->windows_)
      if (label.empty() || name == label)
        webkit_web_view_evaluate_javascript(window->view, script->c_str(), static_cast<gssize>(script->size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

bool GtkShell::evaluateScript(const std::string& label, const std::string& script) {
  if (!hasWindow(label)) return false;
  evaluateLater(label, std::make_shared<const std::string>(script));
  return true;
}

void GtkShell::emitLater(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload,
                         std::function<void()> taken) {
  runOnMain([self = std::weak_ptr<GtkShell*>(self_), label, event, text = eventPayloadText(payload),
             taken = std::move(taken)]() mutable {
    auto shell = self.lock();
    if (!shell) {
      if (taken) taken();
      return;
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
    GVariant* call = g_variant_ref_sink(g_variant_dict_end(&arguments));
    std::vector<WebKitWebView*> views;
    for (auto& [name, window] : (*shell)->windows_)
      if (label.empty() || name == label) views.push_back(window->view);
    // One part more than the pages, given up below, so that no page settles it before all have it.
    auto delivery = std::make_shared<Delivery>(std::move(taken), views.size() + 1);
    for (WebKitWebView* view : views)
      webkit_web_view_call_async_javascript_function(view, kEventFunction, -1, call, nullptr, nullptr, nullptr, delivered,
                                                     new std::shared_ptr<Delivery>(delivery));
    delivery->pageDone();
    g_variant_unref(call);
  });
}

bool GtkShell::emitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  if (!hasWindow(label)) return false;
  emitLater(label, event, payload, nullptr);
  return true;
}

bool GtkShell::emitAll(const std::string& event, const nlohmann::ordered_json& payload) {
  emitLater("", event, payload, nullptr);
  return true;
}

void GtkShell::emitAllTaken(const std::string& event, const nlohmann::ordered_json& payload,
                            std::function<void()> taken) {
  emitLater("", event, payload, std::move(taken));
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  if (sendDesktopNotification(title, body)) return;
  const std::string line = body + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void GtkShell::runOnMain(std::function<void()> task) {
  if (onMainThread()) {
    task();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, new std::function<void()>(std::move(task)), deleteTask);
}

void GtkShell::exit(int code) {
  runOnMain([self = std::weak_ptr<GtkShell*>(self_), code] {
    auto shell = self.lock();
    if (shell && (*shell)->exitHandler_) (*shell)->exitHandler_(code);
  });
}

int GtkShell::scriptMessage(void*, void* value, void* reply, void* data) {
  auto* window = static_cast<Window*>(data);
  gchar* text = jsc_value_to_string(static_cast<JSCValue*>(value));
  window->shell->dispatchInvocation(window, text ? text : "", reply, jsc_value_get_context(static_cast<JSCValue*>(value)));
  g_free(text);
  return TRUE;
}

void GtkShell::dispatchInvocation(Window* window, const std::string& text, void* replyHandle, void* jscContext) {
  // The reply and the message's JavaScript context are held until the answer is given, which for
  // an asynchronous command is later, on another turn of the main loop.
  std::shared_ptr<WebKitScriptMessageReply> reply(
      webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(replyHandle)),
      webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> context(static_cast<JSCContext*>(g_object_ref(jscContext)), g_object_unref);
  auto answer = [reply, context](const CommandResult& result) {
    JSCValue* value = jsc_value_new_string(context.get(), replyText(result).c_str());
    webkit_script_message_reply_return_value(reply.get(), value);
    g_object_unref(value);
  };
  auto invocation = parseInvocation(text);
  if (!isOwnPage(webkit_web_view_get_uri(window->view))) {
    answer(CommandResult::failure("commands are only for the app's own pages"));
    return;
  }
  if (!invocation) {
    answer(CommandResult::failure("invalid command message"));
    return;
  }
  if (!dispatcher_) {
    answer(CommandResult::failure(unknownCommandText(invocation->command)));
    return;
  }
  dispatcher_->dispatch(window->label, invocation->command, std::move(invocation->args), std::move(answer));
}

}  // namespace zelk
