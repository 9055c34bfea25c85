// The two schemes of the web context: embedded assets served to pages, and the
// command scheme that carries a page's call through the gate to a built-in set
// or to the application's dispatcher, and its answer back.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "platform/framework/gate.h"
#include "platform/framework/gui.h"
#include "platform/runtime.h"
#include "platform/stop.h"

namespace platform {

namespace {

// Picks the content type by the path's ending, case-sensitively: "/app.js" is text/javascript,
// while "/APP.JS" or an unknown ending is served as application/octet-stream.
const char* mime_type_of(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, int status, const char* mime,
                       const std::string& allow_origin) {
  // g_bytes_new copies the body, and the response holds the stream that holds the bytes, so this
  // function drops its own references once the request is finished. Every response forbids
  // caching; the CORS header is added only when an origin is given, which asset responses never
  // do.
  gsize size = bytes.size();
  GBytes* data = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  run_guarded_on_main([&] {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The root and an empty path serve the entry page; any other path is the asset key as given,
    // leading slash included.
    if (path.empty() || path == "/") path = "/index.html";
    const AssetTable* assets = gui->core->context.assets.get();
    auto bytes = assets != nullptr ? assets->read(path) : Result<std::vector<uint8_t>>(make_error("no assets"));
    // A missing key, a corrupt entry or a table without assets all end the request with a
    // not-found error carrying the reason text.
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string body(bytes->begin(), bytes->end());
    finish_with_bytes(request, std::move(body), 200, mime_type_of(path), "");
  });
}

// --- the command scheme ------------------------------------------------------

// Keeps a request alive until it is answered. The answer releases it on the
// main thread; a request never answered is released there when the last
// holder lets go.
struct PendingRequest {
  // The extra reference taken here keeps the request valid while a command runs on another thread;
  // copying is forbidden so only one object owns it.
  PendingRequest(Gui* owner, WebKitURISchemeRequest* held) : gui(owner), request(held) { g_object_ref(request); }
  PendingRequest(const PendingRequest&) = delete;
  Gui* gui;
  WebKitURISchemeRequest* request;  // null once answered
  std::string allow_origin;
  ~PendingRequest() {
    if (request == nullptr) return;
    WebKitURISchemeRequest* owned = request;
    // The destructor runs on whichever thread drops the last holder, so the release is sent to the
    // main thread.
    run_on_main(*gui, [owned] { g_object_unref(owned); });
  }
};

void answer_request(const std::shared_ptr<PendingRequest>& pending, Result<nlohmann::json> answer) {
  std::string body;
  int status;
  if (answer) {
    // Invalid UTF-8 in strings is replaced rather than thrown on. A success is sent as its JSON
    // value with status 200, a failure as a JSON string of its text with status 400, such as
    // "\"Command x not found\"".
    body = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    status = 200;
  } else {
    body = nlohmann::json(answer.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    status = 400;
  }
  run_on_main(*pending->gui, [pending, body = std::move(body), status]() mutable {
    // Clearing the pointer tells the destructor the reference is already released.
    WebKitURISchemeRequest* request = std::exchange(pending->request, nullptr);
    finish_with_bytes(request, std::move(body), status, "application/json", pending->allow_origin);
    g_object_unref(request);
  });
}

std::string read_request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  while (true) {
    // Reads until end of stream or a read error; after an error the body is what was read so far.
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  return value != nullptr ? value : "";
}

CallOrigin origin_of(Gui& gui, WebKitURISchemeRequest* request) {
  CallOrigin origin;
  std::string origin_header = request_header(request, "Origin");
  // Only an Origin header equal to the application's own origin counts as local; the web view's
  // address does not decide this.
  origin.local = origin_header == kLocalOrigin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != nullptr) {
    if (const char* uri = webkit_web_view_get_uri(view)) origin.url = uri;
    if (WindowEntry* entry = entry_of_view(gui, view)) {
      origin.window_label = entry->label;
      // Each window entry holds one web view, so the web view takes the window's label.
      origin.webview_label = entry->label;
    }
  }
  // For other pages the Origin header, when present, replaces the view's current address as what
  // grants are matched against.
  if (!origin.local && !origin_header.empty()) origin.url = origin_header;
  return origin;
}

// The set's answer to the call, or none when it has no such command. What
// fails while the page's input is read or the answer is written is the
// call's rejection, never the end of the application.
std::optional<Result<nlohmann::json>> answer_of(const Plugin& set, const AppHandle& app, const CallOrigin& origin,
                                                const std::string& command, const nlohmann::json& args) {
  try {
    return set.handle(app, origin, command, args);
  } catch (const Stop&) {
    throw;
  } catch (const std::exception& error) {
    return Result<nlohmann::json>(make_error(error.what()));
  }
}

// The framework's own sets first, then the registered plugins. A command
// that may wait runs on the blocking pool and answers from there.
void run_builtin(Gui& gui, const GateVerdict& verdict, const CallOrigin& origin, const std::string& name,
                 InvokeBody body, const std::shared_ptr<PendingRequest>& pending) {
  AppHandle app(gui.weak_core.lock());
  // A raw body reaches the set as a JSON binary value.
  nlohmann::json args = std::holds_alternative<nlohmann::json>(body)
                            ? std::move(std::get<nlohmann::json>(body))
                            : nlohmann::json::binary(std::move(std::get<std::vector<uint8_t>>(body)));
  const Plugin* found = nullptr;
  // The first match wins, so a framework set shadows a plugin of the same name; entries without a
  // handler are skipped.
  for (const auto& set : gui.core->core_sets) {
    if (found == nullptr && set.name == verdict.set && set.handle) found = &set;
  }
  for (const auto& plugin : gui.core->plugins) {
    if (found == nullptr && plugin.name == verdict.set && plugin.handle) found = &plugin;
  }
  if (found != nullptr && found->off_main.contains(verdict.command)) {
    // The set is copied into the task so it holds no pointer into the core's lists while it runs
    // on the pool.
    asio::post(blocking_pool(), [set = *found, app, origin, command = verdict.command, name, args = std::move(args),
                                 pending]() {
      run_guarded_on_thread([&] {
        auto answer = answer_of(set, app, origin, command, args);
        answer_request(pending, answer ? std::move(*answer) : make_error(command_not_found_text(name)));
      });
    });
    return;
  }
  if (found != nullptr) {
    if (auto answer = answer_of(*found, app, origin, verdict.command, args)) {
      answer_request(pending, std::move(*answer));
      return;
    }
  }
  // No set of that name, or a set that does not know the command, answers not-found with the full
  // name, such as "fs:read".
  answer_request(pending, make_error(command_not_found_text(name)));
}

void serve_command(WebKitURISchemeRequest* request, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  run_guarded_on_main([&] {
    auto pending = std::make_shared<PendingRequest>(gui, request);
    std::string origin_header = request_header(request, "Origin");
    // The answer echoes the caller's Origin, or allows any origin when none was sent.
    pending->allow_origin = origin_header.empty() ? "*" : origin_header;

    CallAddress address = read_call_address(webkit_uri_scheme_request_get_uri(request));
    const std::string& name = address.command;
    CallOrigin origin = origin_of(*gui, request);
    // The gate runs before the body is read, so a refused call's body is never read or parsed.
    GateVerdict verdict = judge_call(gui->core->context.grants, origin, name);
    if (verdict.kind == GateVerdict::Kind::Refuse) {
      answer_request(pending, make_error(not_allowed_text(name)));
      return;
    }
    auto read = read_invoke_body(name, address.bytes, read_request_body(request));
    if (!read) {
      answer_request(pending, make_error(read.error()));
      return;
    }
    InvokeBody body = std::move(read).value();
    if (verdict.kind == GateVerdict::Kind::BuiltIn) {
      run_builtin(*gui, verdict, origin, name, std::move(body), pending);
      return;
    }
    Invocation call{name, std::move(body),
                    Responder([pending](Result<nlohmann::json> answer) { answer_request(pending, std::move(answer)); }),
                    gui->weak_core.lock()};
    bool handled = gui->core->invoke_handler && gui->core->invoke_handler(call);
    // A handler that returns true must answer through the responder; one that declines gets the
    // not-found answer here.
    if (!handled) answer_request(pending, make_error(command_not_found_text(name)));
  });
}

}  // namespace

void setup_web_context(Gui& gui) {
  gui.web_context = webkit_web_context_new();
  // Both handlers get the Gui as their data; it is never freed before the process ends, so the
  // pointer stays valid.
  webkit_web_context_register_uri_scheme(gui.web_context, kLocalScheme, serve_asset, &gui, nullptr);
  webkit_web_context_register_uri_scheme(gui.web_context, kIpcScheme, serve_command, &gui, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(gui.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  // Pages of other origins may not load or frame the application's own pages.
  // Display-isolated rather than local: a local origin could load file:
  // addresses, and pages of ours load no file by its path.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kLocalScheme);
  // The command scheme is also CORS-enabled so pages can send calls to it and read the answers
  // with the headers finish_with_bytes sets.
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

}  // namespace platform
