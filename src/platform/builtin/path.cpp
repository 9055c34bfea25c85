// The "path" set: lexical path operations and the named base folders.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/builtin/builtin.h"
#include "platform/process.h"

namespace platform {

namespace {

// A lone "/" is kept: "/a//" becomes "/a" and "///" becomes "/".
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Unset, empty and relative values are all treated as absent.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Only $HOME is consulted; there is no lookup in the user database.
Result<std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  return make_error("unknown path: no home folder");
}

// $<variable> when set and absolute, else the home folder joined with `fallback`.
Result<std::string> xdg_dir(const char* variable, const char* fallback) {
  // Example: with XDG_CACHE_HOME unset and HOME=/home/u, the result is /home/u/.cache.
  if (auto value = absolute_env(variable)) return *value;
  ZORLA_TRY(home, home_dir());
  return home + "/" + fallback;
}

// A folder of user-dirs.dirs ("DESKTOP", "DOWNLOAD", ...); none when it has no entry.
Result<std::optional<std::string>> user_dir(const std::string& key) {
  // Both folders are needed before the file is opened, so a missing home is an error even when no
  // entry would be used. A missing file reads as no lines and gives none.
  ZORLA_TRY(home, home_dir());
  ZORLA_TRY(config, xdg_dir("XDG_CONFIG_HOME", ".config"));
  std::ifstream file(config + "/user-dirs.dirs");
  std::string line, prefix = "XDG_" + key + "_DIR=";
  std::optional<std::string> found;
  while (std::getline(file, line)) {
    // Lines look like XDG_DESKTOP_DIR="$HOME/Desktop". The value must be wrapped in double quotes
    // and is not otherwise unquoted, and the last matching line wins.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // A leading $HOME is replaced by the home folder; any other value must already be absolute, or
    // the line is skipped.
    if (value.rfind("$HOME", 0) == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = strip_trailing_slashes(value);
  }
  return found;
}

// Falls back to home/fallback when a fallback is given. Only "desktop" passes one, so the other
// named folders fail when user-dirs.dirs lacks them.
Result<std::string> special_dir(const std::string& key, const char* fallback) {
  ZORLA_TRY(found, user_dir(key));
  if (found) return *found;
  if (fallback != nullptr) {
    ZORLA_TRY(home, home_dir());
    return home + "/" + fallback;
  }
  return make_error("unknown path: no " + key + " folder is configured");
}

// If the working directory cannot be read, paths are resolved against "/".
std::string current_dir() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

}  // namespace

// Purely lexical, with no file system access. Example: "a/../../b/./c/" gives "../b/c", "/../x"
// gives "/x", and "" gives ".". A leading ".." is kept in relative paths but dropped at the root.
std::string normalize_path(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // nothing above the root
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Example: "/usr/lib/" gives "lib", while "/" fails because nothing follows the last slash.
Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext) {
  std::string trimmed = strip_trailing_slashes(path);
  std::string name = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
  if (name.empty() || name == "/") return make_error("path " + nlohmann::json(path).dump() + " has no final component");
  if (ext && !ext->empty()) {
    // ext may come with or without its dot. The name must be longer than the suffix, so ".txt"
    // with ext "txt" stays ".txt".
    std::string suffix = (*ext)[0] == '.' ? *ext : "." + *ext;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
    }
  }
  return name;
}

// Example: "/a/b" gives "/a", "/a" gives "/", and "a//b" gives "a"; "a" and "/" fail.
Result<std::string> path_dirname(const std::string& path) {
  std::string trimmed = strip_trailing_slashes(path);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed == "/") {
    return make_error("path " + nlohmann::json(path).dump() + " has no parent");
  }
  if (slash == 0) return std::string("/");
  return strip_trailing_slashes(trimmed.substr(0, slash));
}

// Takes what follows the last dot of the final component, so "archive.tar.gz" gives "gz". A
// leading dot (".bashrc"), a trailing dot ("a.") or a missing final component is an error.
Result<std::string> path_extname(const std::string& path) {
  auto name = path_basename(path, std::nullopt);
  size_t dot = name ? name->rfind('.') : std::string::npos;
  if (!name || dot == std::string::npos || dot == 0 || dot + 1 == name->size() || *name == "..") {
    return make_error("path " + nlohmann::json(path).dump() + " has no extension");
  }
  return name->substr(dot + 1);
}

// Empty parts are skipped, and an absolute part does not restart the path: ["a", "/b"] joins to
// "a//b" and normalizes to "a/b". Empty input gives ".".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    joined += (joined.empty() ? "" : "/") + part;
  }
  return normalize_path(joined);
}

// Starts from current and lets each absolute part restart the path, skipping empty parts: ["a",
// "/b", "c"] from /w gives "/b/c".
std::string resolve_paths(const std::vector<std::string>& parts, const std::string& current) {
  std::string resolved = current;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    resolved = part[0] == '/' ? part : resolved + "/" + part;
  }
  return normalize_path(resolved);
}

Result<std::string> base_directory(const AppHandle& app, const std::string& name) {
  // The identifier is read up front, but only appConfig and appCache use it.
  const std::string& identifier = app_context(app).config.identifier;
  if (name == "home") return home_dir();
  if (name == "cache") return xdg_dir("XDG_CACHE_HOME", ".cache");
  if (name == "config") return xdg_dir("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return xdg_dir("XDG_DATA_HOME", ".local/share");
  if (name == "executable") return xdg_dir("XDG_BIN_HOME", ".local/bin");
  if (name == "appData" || name == "appLocalData") {
    // appData and appLocalData resolve to the same folder, and appLog is its logs subfolder.
    ZORLA_TRY(folder, resolve_app_data_dir(app));
    return folder.string();
  }
  if (name == "appLog") {
    ZORLA_TRY(folder, resolve_app_data_dir(app));
    return (folder / "logs").string();
  }
  if (name == "appConfig") {
    ZORLA_TRY(config, xdg_dir("XDG_CONFIG_HOME", ".config"));
    return config + "/" + identifier;
  }
  if (name == "appCache") {
    ZORLA_TRY(cache, xdg_dir("XDG_CACHE_HOME", ".cache"));
    return cache + "/" + identifier;
  }
  if (name == "font") {
    ZORLA_TRY(data, xdg_dir("XDG_DATA_HOME", ".local/share"));
    return data + "/fonts";
  }
  if (name == "runtime") {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
    return make_error("unknown path: XDG_RUNTIME_DIR is not set");
  }
  // TMPDIR counts only when it is absolute; otherwise the result is /tmp.
  if (name == "temp") return absolute_env("TMPDIR").value_or("/tmp");
  // The resource folder is the folder of the running executable.
  if (name == "resource") return executable_folder().string();
  if (name == "desktop") return special_dir("DESKTOP", "Desktop");
  if (name == "document") return special_dir("DOCUMENTS", nullptr);
  if (name == "download") return special_dir("DOWNLOAD", nullptr);
  if (name == "picture") return special_dir("PICTURES", nullptr);
  if (name == "audio") return special_dir("MUSIC", nullptr);
  if (name == "video") return special_dir("VIDEOS", nullptr);
  if (name == "public") return special_dir("PUBLICSHARE", nullptr);
  if (name == "template") return special_dir("TEMPLATES", nullptr);
  // Names are matched exactly and case-sensitively.
  return make_error("unknown base directory `" + name + "`");
}

Plugin path_command_set() {
  return make_command_set("path", {
      {"basename", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         ZORLA_TRY(ext, optional_text_arg(call, "ext"));
         ZORLA_TRY(name, path_basename(path, ext));
         return nlohmann::json(name);
       }},
      {"dirname", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         ZORLA_TRY(parent, path_dirname(path));
         return nlohmann::json(parent);
       }},
      {"extname", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         ZORLA_TRY(ext, path_extname(path));
         return nlohmann::json(ext);
       }},
      {"is_absolute", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         // Only a leading slash counts.
         return nlohmann::json(!path.empty() && path[0] == '/');
       }},
      {"join", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(paths, text_list_arg(call, "paths"));
         return nlohmann::json(join_paths(paths));
       }},
      {"normalize", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         return nlohmann::json(normalize_path(path));
       }},
      {"resolve", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(paths, text_list_arg(call, "paths"));
         // Relative parts resolve against the process working directory at the time of the call.
         return nlohmann::json(resolve_paths(paths, current_dir()));
       }},
      {"resolve_directory", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(directory, text_arg(call, "directory"));
         ZORLA_TRY(path, optional_text_arg(call, "path"));
         ZORLA_TRY(base, base_directory(call.app, directory));
         // With no path, or an empty one, the reply is the base itself. An absolute path is
         // rejected, and a relative one is normalized after joining, so "a/./b" under /h gives
         // /h/a/b.
         if (!path || path->empty()) return nlohmann::json(base);
         if ((*path)[0] == '/') return make_error("path " + nlohmann::json(*path).dump() + " is not relative");
         return nlohmann::json(normalize_path(base + "/" + *path));
       }},
  });
}

}  // namespace platform
