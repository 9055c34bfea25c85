/*
 * Provides two command sets for pages. "opener" checks a URL against the app's granted "opener"
 * scope and hands it to xdg-open, or shows a local path through the file manager's D-Bus
 * interface, falling back to opening its folder. It also ships a page script that turns
 * browser-bound link clicks into "opener:open_url" calls. In "shell", both commands refuse every
 * program. Scope matching lowercases the scheme of both pattern and URL, and a denied pattern
 * overrides any allowed one.
 */
#include "platform/builtin/plugins.h"

#include <gio/gio.h>

#include <cstdlib>

#include "platform/builtin/builtin.h"
#include "platform/process.h"
#include "platform/uri_text.h"

namespace platform {
namespace {

using json = nlohmann::json;

// `url` comes with its scheme in lower case; a pattern's scheme is read the same way.
bool scope_value_accepts(const json& value, const std::string& url) {
  // Only values shaped like {"url": "<glob>"} take part, so a malformed entry neither denies nor
  // allows anything.
  if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return false;
  // The pattern is compiled on each check; one that fails to compile matches nothing.
  auto pattern = GlobPattern::compile(with_lowercase_scheme(value["url"].get<std::string>()));
  return pattern && pattern->matches(url);
}

// Runs the desktop's default handler, `xdg-open` found on PATH, on `target`.
Result<void> hand_to_default_handler(const std::string& target) {
  const char* search = std::getenv("PATH");
  auto program = find_program_in("xdg-open", {}, search ? std::optional<std::string>(search) : std::nullopt);
  if (!program) return make_error("cannot open " + target + ": xdg-open was not found on PATH");
  ProcessCommand command = make_process_command(program.value());
  add_process_arg(command, target);
  // Stdin and stdout go to null so the child neither reads nor writes the app's streams; stderr
  // keeps its default.
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  auto child = spawn_process(command);
  if (!child) return make_error("cannot open " + target + ": " + child.error());
  // The child is not waited on, so success means only that xdg-open was started, not that it
  // opened the target.
  release_process_handles(std::move(child).value());
  return {};
}

// Asks the file manager to show `path` selected; false when none answers.
bool show_in_file_manager(const std::string& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const gchar* uris[] = {uri, nullptr};
  // NO_AUTO_START keeps D-Bus from launching a file manager that is not already running, so the
  // call fails and the caller falls back. The call waits at most 2000 ms, and the second argument
  // of "(^ass)" is an empty startup id.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  // The reason for a failure is dropped; only the missing reply is reported, as false.
  g_clear_error(&error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

Result<json> open_url(const BuiltinCall& call) {
  ZORLA_TRY(url, text_arg(call, "url"));
  ZORLA_TRY(with, optional_text_arg(call, "with"));
  // A "with" argument is refused outright, before the scope is consulted.
  if (with) return make_error("opening with a chosen program is not allowed: " + *with);
  const auto& scopes = app_context(call.app).grants.set_scopes;
  auto scope = scopes.find("opener");
  // If the app was granted no "opener" scope, no URL may be opened at all.
  if (scope == scopes.end() || !url_allowed_by_scope(scope->second, url)) {
    return make_error("Not allowed to open url " + url);
  }
  auto opened = hand_to_default_handler(with_lowercase_scheme(url));
  if (!opened) return make_error(opened.error());
  return json(nullptr);
}

Result<json> reveal_item_in_dir(const BuiltinCall& call) {
  auto path_arg = text_arg(call, "path");
  if (!path_arg) return make_error(path_arg.error());
  const std::string& path = path_arg.value();
  // Only a leading '/' counts as absolute, so "~/x" and "x/y" are rejected. dump() quotes and
  // escapes the path in the message.
  if (path.empty() || path[0] != '/') return make_error("path " + json(path).dump() + " is not absolute");
  std::error_code error;
  // The error_code overload keeps a stat failure, such as denied permission, from throwing; it is
  // reported as "does not exist".
  if (!std::filesystem::exists(path, error)) return make_error("path " + json(path).dump() + " does not exist");
  if (show_in_file_manager(path)) return json(nullptr);
  // No file manager on the bus: open the folder that holds the item.
  auto opened = hand_to_default_handler(std::filesystem::path(path).parent_path().string());
  if (!opened) return make_error(opened.error());
  return json(nullptr);
}

BuiltinCommand refuse_program() {
  return [](const BuiltinCall& call) -> Result<json> {
    // The program name is read only for the message; if it is missing or not a string, the message
    // shows "".
    auto program = call.args.is_object() && call.args.contains("program") && call.args["program"].is_string()
                       ? call.args["program"].get<std::string>()
                       : std::string();
    return make_error("program " + json(program).dump() + " not allowed: this application lets no program run");
  };
}

}  // namespace

bool url_allowed_by_scope(const Scope& scope, const std::string& url) {
  std::string read = with_lowercase_scheme(url);
  // Denied values are checked first, so a URL matching both lists is refused.
  for (const auto& value : scope.denied_values) {
    if (scope_value_accepts(value, read)) return false;
  }
  for (const auto& value : scope.allowed_values) {
    if (scope_value_accepts(value, read)) return true;
  }
  // An empty allowed list therefore refuses every URL.
  return false;
}

std::string link_opener_script() {
  // The window flag stops a second install from adding a second listener. Only unhandled
  // primary-button clicks without Alt or Meta count, and only on a link whose target is _blank or
  // that is clicked with Ctrl or Shift. SVG links keep href and target as objects, so their
  // baseVal is read. The URL resolves against document.baseURI, and only http, https, mailto and
  // tel links are taken over.
  return R"JS((function () {
  if (window.__ZORLA_LINKS__) return;
  window.__ZORLA_LINKS__ = true;
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var link = event.target && event.target.closest ? event.target.closest('a') : null;
    if (!link) return;
    var href = typeof link.href === 'string' ? link.href : (link.href && link.href.baseVal);
    var target = typeof link.target === 'string' ? link.target : (link.target && link.target.baseVal);
    if (!href || !(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__ZORLA__.invoke('opener:open_url', { url: url.href }).catch(function (e) { console.error(e); });
  });
})();
)JS";
}

Plugin url_opener_plugin() {
  // The set name "opener" is also the scope name open_url looks up and the prefix the page script
  // invokes.
  return make_command_set("opener", {{"open_url", open_url}, {"reveal_item_in_dir", reveal_item_in_dir}},
                          link_opener_script());
}

Plugin program_launcher_plugin() {
  return make_command_set("shell", {{"execute", refuse_program()}, {"spawn", refuse_program()}});
}

}  // namespace platform
