// The built-in command sets, called as the gate hands calls to them, in an
// application without windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "../support/temp_dir.h"
#include "capabilities.h"
#include "platform/builtin/builtin.h"
#include "platform/builtin/plugins.h"
#include "static_config.h"

using namespace platform;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Remembers the current value before changing it, so the destructor can put it back; the third
  // argument of setenv makes it overwrite a value that is already there.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  // Also remembered, so a variable that had a value before the test gets that value back.
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // Restores in reverse order, so a name changed twice ends at its first remembered value.
  // Example: HOME is orig, then set to A, then to B; saved_ holds (HOME, orig) and (HOME, A), and
  // walking backwards writes A and then orig.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An empty optional means the variable did not exist, so it is removed rather than set to an
      // empty string.
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // The text getenv points at is copied at once, since a later setenv or unsetenv may change the
    // storage behind that pointer.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // One entry per set or unset call, in call order; the same name may appear more than once.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class BuiltinSets : public ::testing::Test {
 protected:
  // Each test gets a new headless application built from the embedded assets and its own temporary
  // folder, so no state carries over between tests.
  void SetUp() override {
    app_ = create_headless_app(create_app_builder(), build_generated_context(embedded_assets()));
    dir_ = test_support::make_temp_dir("builtin");
  }
  // Removes the temporary folder with everything the test wrote into it, scripts and logs
  // included.
  void TearDown() override { fs::remove_all(dir_); }

  // Calls "<set>:<command>" as a local page of the window `main`.
  std::optional<Result<json>> call(const std::string& name, const json& args = json::object()) {
    // Splits at the first colon. Without a colon, find gives npos, substr(0, npos) takes the whole
    // name, and npos + 1 wraps to 0, so both set and command become the whole name.
    auto colon = name.find(':');
    std::string set = name.substr(0, colon), command = name.substr(colon + 1);
    // Every set with the matching name is tried in list order. A set that answers nullopt does not
    // serve the command, so the next set with the same name still gets a chance, and the first
    // answer wins.
    for (const auto& plugin : sets()) {
      if (plugin.name != set) continue;
      if (auto answer = plugin.handle(app_, origin_, command, args)) return answer;
    }
    // No set served the command; tests assert on this to show that a command has no handler at
    // all.
    return std::nullopt;
  }

  json ok(const std::string& name, const json& args = json::object()) {
    // Failures are recorded without stopping the test. The fallback string "<failed>" makes the
    // caller's comparison fail too, instead of reading value() from an error.
    auto answer = call(name, args);
    if (!answer) ADD_FAILURE() << name << " has no handler";
    if (answer && !*answer) ADD_FAILURE() << name << " failed: " << answer->error();
    return answer && *answer ? answer->value() : json("<failed>");
  }

  std::string fails(const std::string& name, const json& args = json::object()) {
    // The mirror of ok: it returns the error text, or "<answered>" when the call unexpectedly
    // succeeded, so a following comparison of the text fails.
    auto answer = call(name, args);
    if (!answer) ADD_FAILURE() << name << " has no handler";
    if (answer && *answer) ADD_FAILURE() << name << " answered " << answer->value().dump();
    return answer && !*answer ? answer->error() : "<answered>";
  }

  static const std::vector<Plugin>& sets() {
    // Built once per process and shared by all tests. The order fixes which set call tries first:
    // the core sets, then the URL opener, then the program launcher.
    static const std::vector<Plugin> all = [] {
      std::vector<Plugin> list = core_command_sets();
      list.push_back(url_opener_plugin());
      list.push_back(program_launcher_plugin());
      return list;
    }();
    return all;
  }

  void write_script(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod; mode
    // 0755 makes the script runnable when it is found on PATH.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  AppHandle app_;
  // Used for every call the fixture makes; no test changes it.
  CallOrigin origin_{true, "zorla://localhost/index.html", "main", "main"};
  fs::path dir_;
};

}  // namespace

// Every command in the grant table is called with an empty object, and a missing handler stops the
// test at once. Commands that fail for another reason, such as a missing argument, still count as
// served; only the exact not-supported text puts a name in not_served, in the grant table's own
// order.
TEST_F(BuiltinSets, EveryGrantedCommandHasAHandlerAndOnlyTheListedOnesAreNotServed) {
  std::vector<std::string> not_served;
  for (const auto& [name, grants] : build_grant_table().allowed_grants) {
    auto answer = call(name);
    ASSERT_TRUE(answer.has_value()) << name << " has no handler";
    if (!*answer && answer->error() == not_supported_text(name)) not_served.push_back(name);
  }
  // The list must match exactly, order included, so adding an unsupported command or serving one
  // of these means updating it.
  EXPECT_EQ(not_served, (std::vector<std::string>{
                            "menu:create_default", "menu:set_as_app_menu", "menu:set_as_help_menu_for_nsapp",
                            "menu:set_as_window_menu", "menu:set_as_windows_menu_for_nsapp",
                            "tray:set_icon_as_template", "tray:set_icon_with_as_template", "tray:set_temp_dir_path",
                            "window:activity_name", "window:scene_identifier"}));
  // The full refusal text, as not_supported_text builds it for this name.
  EXPECT_EQ(fails("window:activity_name"), "Command window:activity_name is not supported by this build");
  // Commands outside the sets get no answer at all from call, which differs from a refusal.
  EXPECT_FALSE(call("window:set_title").has_value());
  EXPECT_FALSE(call("opener:open_path").has_value());
  EXPECT_FALSE(call("shell:kill").has_value());
}

TEST_F(BuiltinSets, ApplicationInformation) {
  // These values come from the generated context that SetUp builds from the embedded assets.
  EXPECT_EQ(ok("app:name"), "zorla-desktop");
  EXPECT_EQ(ok("app:version"), "0.1.0");
  EXPECT_EQ(ok("app:identifier"), "com.dravoken.zorla-desktop");
  EXPECT_EQ(ok("app:framework_version"), kFrameworkVersion);
  EXPECT_EQ(ok("app:bundle_type"), nullptr);
  EXPECT_EQ(ok("app:supports_multiple_windows"), true);
  // Two registrations for the same event must get different unsigned ids, so that one can be
  // removed without the other.
  json first = ok("app:register_listener", {{"event", "resumed"}});
  json second = ok("app:register_listener", {{"event", "resumed"}});
  ASSERT_TRUE(first.is_number_unsigned() && second.is_number_unsigned());
  EXPECT_NE(first, second);
  EXPECT_EQ(ok("app:remove_listener", {{"event", "resumed"}, {"id", first}}), nullptr);
  // Without id the argument reader refuses the call; its text names the key, the command and the
  // reason, in that order.
  EXPECT_EQ(fails("app:remove_listener", {{"event", "resumed"}}),
            "invalid args `id` for command `app:remove_listener`: command app:remove_listener missing required key id");
}

TEST_F(BuiltinSets, EventsReachNativeListenersAndNamesAreChecked) {
  std::vector<std::pair<std::string, json>> seen;
  // The callback appends to seen by reference. It is removed before seen is checked, so no later
  // emit in this test is recorded.
  uint64_t id = listen_native(app_, [&](const std::string& name, const json& payload) { seen.emplace_back(name, payload); });
  EXPECT_EQ(ok("event:emit", {{"event", "model-ready"}, {"payload", {{"n", 2}}}}), nullptr);
  // Slash, colon, underscore, dash and digits are all accepted in a name; an emit without a
  // payload reaches listeners with null.
  EXPECT_EQ(ok("event:emit", {{"event", "a/b:c_d-1"}}), nullptr);
  unlisten_native(app_, id);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{"model-ready", {{"n", 2}}}, {"a/b:c_d-1", nullptr}}));

  // An empty name and names with a space, semicolon or quote are refused; only the start of the
  // message is checked.
  for (const char* bad : {"", "has space", "semi;colon", "quote\""}) {
    EXPECT_NE(fails("event:emit", {{"event", bad}}).find("Event name must include only"), std::string::npos) << bad;
  }
  // Listening checks the name by the same rule as emitting.
  EXPECT_NE(fails("event:listen", {{"event", "x y"}}).find("Event name"), std::string::npos);
  json listener = ok("event:listen", {{"event", "model-ready"}});
  EXPECT_TRUE(listener.is_number_unsigned());
  // The id returned by listen goes back under the key eventId, not under id as for
  // app:remove_listener.
  EXPECT_EQ(ok("event:unlisten", {{"event", "model-ready"}, {"eventId", listener}}), nullptr);
  // The application has no windows, so any named target is not found and window commands fail
  // outright.
  EXPECT_EQ(fails("event:emit_to", {{"target", "other"}, {"event", "x"}}), "window not found: other");
  EXPECT_EQ(fails("window:title"), "this application has no windows");
}

TEST_F(BuiltinSets, PathCommands) {
  // Each row is one call. An expected string that starts with "!" marks a refusal; anything else,
  // booleans included, is the expected answer. From the table: basename with ext "txt" strips the
  // extension just as ".txt" does, but a path of ".txt" keeps its name because nothing would be
  // left; join gives "a/b" even when a later part is absolute, while resolve restarts at "/etc".
  struct Case {
    const char* name;
    json args;
    json expected;  // a string starting with "!" is the start of the expected error
  } cases[] = {
      {"path:basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"path:basename", {{"path", "/a/b/"}}, "b"},
      {"path:basename", {{"path", "c.txt"}, {"ext", ".txt"}}, "c"},
      {"path:basename", {{"path", "c.txt"}, {"ext", "txt"}}, "c"},
      {"path:basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},
      {"path:basename", {{"path", "/"}}, "!path \"/\" has no final component"},
      {"path:basename", {{"path", ""}}, "!path \"\" has no final component"},
      {"path:basename", {{"path", 5}}, "!invalid args `path` for command `path:basename`: invalid type: integer `5`, expected a string"},
      {"path:basename", json::object(), "!invalid args `path` for command `path:basename`: command path:basename missing required key path"},
      {"path:dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"path:dirname", {{"path", "/a//b//"}}, "/a"},
      {"path:dirname", {{"path", "/a"}}, "/"},
      {"path:dirname", {{"path", "a"}}, "!path \"a\" has no parent"},
      {"path:dirname", {{"path", "/"}}, "!path \"/\" has no parent"},
      {"path:extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"path:extname", {{"path", "/a.d/b"}}, "!path \"/a.d/b\" has no extension"},
      {"path:extname", {{"path", ".bashrc"}}, "!path \".bashrc\" has no extension"},
      {"path:extname", {{"path", "name."}}, "!path \"name.\" has no extension"},
      {"path:is_absolute", {{"path", "/x"}}, true},
      {"path:is_absolute", {{"path", "x/y"}}, false},
      {"path:is_absolute", {{"path", ""}}, false},
      {"path:join", {{"paths", {"/a", "b", "../c", "./d/"}}}, "/a/c/d"},
      {"path:join", {{"paths", {"a", "", "/b"}}}, "a/b"},
      {"path:join", {{"paths", json::array()}}, "."},
      {"path:join", {{"paths", {"a", 1}}}, "!invalid args `paths` for command `path:join`: invalid type: integer `1`, expected a string"},
      {"path:normalize", {{"path", "/a/./b/../../.."}}, "/"},
      {"path:normalize", {{"path", "a/../../b//c/"}}, "../b/c"},
      {"path:normalize", {{"path", ""}}, "."},
      {"path:normalize", {{"path", "./"}}, "."},
      {"path:resolve", {{"paths", {"/srv", "x", "/etc", "y/../z"}}}, "/etc/z"},
      {"path:resolve", {{"paths", {"/srv/a", ".."}}}, "/srv"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    ASSERT_TRUE(answer.has_value()) << c.name;
    std::string what = std::string(c.name) + " " + c.args.dump();
    // rfind with position 0 only checks whether the text starts with "!".
    if (c.expected.is_string() && c.expected.get<std::string>().rfind("!", 0) == 0) {
      // The message reads value() only when the assertion fails, that is when the call succeeded,
      // so it never reads a value out of an error.
      ASSERT_FALSE(*answer) << what << " answered " << answer->value().dump();
      // substr(1) drops the "!" marker before the comparison.
      EXPECT_EQ(answer->error(), c.expected.get<std::string>().substr(1)) << what;
    } else {
      ASSERT_TRUE(*answer) << what << ": " << answer->error();
      EXPECT_EQ(answer->value(), c.expected) << what;
    }
  }
  // Relative paths resolve against the current folder.
  EXPECT_EQ(ok("path:resolve", {{"paths", {"x"}}}), normalize_path(fs::current_path().string() + "/x"));
}

TEST_F(BuiltinSets, BaseDirectoriesFollowTheEnvironment) {
  // Every variable changed below is restored when env goes out of scope at the end of the test.
  ScopedEnv env;
  env.set("HOME", dir_.string());
  env.set("XDG_DATA_HOME", (dir_ / "data").string());
  // A relative value is ignored, so cache falls back to HOME plus ".cache", as checked further
  // down.
  env.set("XDG_CACHE_HOME", "relative/is/ignored");
  env.set("XDG_CONFIG_HOME", (dir_ / "config").string());
  // Without this variable the runtime folder has no value, which is checked to be an error below.
  env.unset("XDG_RUNTIME_DIR");
  fs::create_directories(dir_ / "config");
  // The lines exercise the reader of this file. $HOME is expanded, the trailing slash of the music
  // path is dropped, and the relative video path is ignored, so video has no folder. Desktop is
  // absent from the file and falls back to HOME plus "Desktop".
  std::ofstream(dir_ / "config" / "user-dirs.dirs") << "# written by a test\n"
                                                       "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                                                       "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                                                       "XDG_VIDEOS_DIR=relative\n";
  std::string home = dir_.string();
  // The path key is added only when a path is given, so the default null means the call carries no
  // path at all.
  auto dir = [&](const char* name, json path = nullptr) {
    json args = {{"directory", name}};
    if (!path.is_null()) args["path"] = path;
    return ok("path:resolve_directory", args);
  };
  EXPECT_EQ(dir("home"), home);
  EXPECT_EQ(dir("data"), home + "/data");
  EXPECT_EQ(dir("appData"), home + "/data/com.dravoken.zorla-desktop");
  // The extra path is normalised before joining: "models/.." cancels out, so the file lands
  // directly in the app data folder.
  EXPECT_EQ(dir("appData", "models/../full.litertlm"), home + "/data/com.dravoken.zorla-desktop/full.litertlm");
  EXPECT_EQ(dir("appLog"), home + "/data/com.dravoken.zorla-desktop/logs");
  EXPECT_EQ(dir("cache"), home + "/.cache");
  EXPECT_EQ(dir("appCache"), home + "/.cache/com.dravoken.zorla-desktop");
  EXPECT_EQ(dir("appConfig"), home + "/config/com.dravoken.zorla-desktop");
  EXPECT_EQ(dir("download"), home + "/Fetched");
  EXPECT_EQ(dir("audio"), "/srv/music");
  EXPECT_EQ(dir("desktop"), home + "/Desktop");
  EXPECT_EQ(fails("path:resolve_directory", {{"directory", "video"}}), "unknown path: no VIDEOS folder is configured");
  EXPECT_EQ(fails("path:resolve_directory", {{"directory", "runtime"}}), "unknown path: XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(fails("path:resolve_directory", {{"directory", "nowhere"}}), "unknown base directory `nowhere`");
  // An absolute extra path is refused rather than joined or allowed to replace the base.
  EXPECT_EQ(fails("path:resolve_directory", {{"directory", "home"}, {"path", "/etc"}}), "path \"/etc\" is not relative");
}

TEST(OpenerScope, AcceptsTheFourAllowedKindsOfAddressOnly) {
  // This is the opener set's scope as the grant table defines it; at throws if the table has no
  // such entry.
  const Scope scope = build_grant_table().set_scopes.at("opener");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b#c", true}, {"http://127.0.0.1:8080/", true}, {"mailto:someone@example.com", true},
      {"tel:+15551234", true},             {"https://", true},               {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"ftp://example.com/", false},    {"HTTPS://example.com", true},
      {" https://example.com", false},     {"https:example.com", false},     {"", false},
      {"zorla://localhost/index.html", false}, {"data:text/html,x", false},
      // Schemes are read as a URL parser reads them: in any case.
      {"HTTP://EXAMPLE.COM/", true},       {"MailTo:a@example.com", true},   {"TEL:+1", true},
      {"FILE:///etc/passwd", false},       {"HTTPX://example.com", false},   {"Http:/example.com", false},
  };
  // The rows show that only the scheme is compared without regard to case. A leading space, an
  // http or https scheme without slashes after the colon, and any scheme other than the four all
  // fail, while an address made of the https scheme and its slashes alone passes.
  for (const auto& c : cases) EXPECT_EQ(url_allowed_by_scope(scope, c.url), c.allowed) << c.url;

  Scope with_denied = scope;
  // Adds one denied entry to a copy, leaving the table's scope unchanged for the checks above.
  with_denied.denied_values.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(url_allowed_by_scope(with_denied, "https://blocked.example/x"));
  // The denied pattern still matches when only the scheme's case differs.
  EXPECT_FALSE(url_allowed_by_scope(with_denied, "HTTPS://blocked.example/x"));
  // The host and path keep their case: the pattern compares them as written.
  EXPECT_TRUE(url_allowed_by_scope(with_denied, "https://BLOCKED.example/x"));
  // An entry written with an upper-case scheme still matches an address whose scheme is lower
  // case.
  Scope upper{{{{"url", "HTTPS://*"}}}, {}};
  EXPECT_TRUE(url_allowed_by_scope(upper, "https://x"));
  // The denied entry blocks only its own host; other https addresses stay allowed.
  EXPECT_TRUE(url_allowed_by_scope(with_denied, "https://open.example/x"));
  // Neither entry counts: one is a bare string and the other uses the key link instead of url, so
  // nothing is allowed.
  Scope malformed{{json("https://*"), {{"link", "https://*"}}}, {}};
  EXPECT_FALSE(url_allowed_by_scope(malformed, "https://x"));
}

TEST_F(BuiltinSets, OpenUrlHandsAllowedAddressesToTheDefaultHandlerOnly) {
  ScopedEnv env;
  fs::path log = dir_ / "opened.log";
  // The log appears whole: written aside, then renamed.
  std::string out = log.string();
  write_script(dir_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + out + ".all' && cp '" + out + ".all' '" + out +
                                      ".new' && mv '" + out + ".new' '" + out + "'\n");
  // The temporary folder comes first, so this script is found before any installed opener; the
  // system folders stay so that the script's printf, cp and mv resolve.
  env.set("PATH", dir_.string() + ":/usr/bin:/bin");

  // The scope is checked before any program runs, and choosing a program through "with" is refused
  // whatever it names.
  EXPECT_EQ(fails("opener:open_url", {{"url", "file:///etc/passwd"}}), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(fails("opener:open_url", {{"url", "https://example.com"}, {"with", "firefox"}}),
            "opening with a chosen program is not allowed: firefox");
  EXPECT_EQ(ok("opener:open_url", {{"url", "mailto:a@example.com"}}), nullptr);
  // The call returns before the opener has run, so the test waits up to 500 times 20 milliseconds,
  // ten seconds, for the log to appear.
  for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A single line means the opener ran once, with the address as its only argument.
  EXPECT_EQ(text, "mailto:a@example.com\n");

  // A PATH that holds only a folder that does not exist leaves no opener to find.
  env.set("PATH", (dir_ / "empty").string());
  EXPECT_EQ(fails("opener:open_url", {{"url", "https://example.com"}}),
            "cannot open https://example.com: xdg-open was not found on PATH");
  // The path must first be absolute and then exist; each check has its own text.
  EXPECT_EQ(fails("opener:reveal_item_in_dir", {{"path", "relative"}}), "path \"relative\" is not absolute");
  EXPECT_EQ(fails("opener:reveal_item_in_dir", {{"path", (dir_ / "missing").string()}}),
            "path \"" + (dir_ / "missing").string() + "\" does not exist");
}

TEST_F(BuiltinSets, ProgramLaunchingRefusesEveryProgram) {
  // Each command is tried with a shell, with an absolute program path and with no arguments at
  // all, and every call must be refused.
  for (const char* command : {"shell:execute", "shell:spawn"}) {
    for (json args : {json{{"program", "sh"}, {"args", {"-c", "true"}}}, json{{"program", "/bin/true"}}, json::object()}) {
      std::string error = fails(command, args);
      EXPECT_NE(error.find("not allowed"), std::string::npos) << command << " " << args.dump() << ": " << error;
    }
  }
  EXPECT_EQ(fails("shell:execute", {{"program", "sh"}}), "program \"sh\" not allowed: this application lets no program run");
}

TEST_F(BuiltinSets, ImagesAreResourcesUntilClosed) {
  // A 1 by 1 RGBA image needs 4 bytes, so 3 bytes do not fit.
  EXPECT_EQ(fails("image:new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "image data of 3 bytes does not fit 1 x 1 RGBA pixels");
  // 256 lies outside a byte's range of 0 to 255, so the argument reader refuses it.
  EXPECT_NE(fails("image:new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}).find("expected a byte"),
            std::string::npos);
  // 2 by 1 pixels at 4 bytes each match the 8 values given.
  json rid = ok("image:new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(ok("image:size", {{"rid", rid}}), (json{{"height", 1}, {"width", 2}}));
  EXPECT_EQ(ok("image:rgba", {{"rid", rid}}), (json{1, 2, 3, 4, 5, 6, 7, 8}));
  // Closing frees the id: afterwards it names no image, and closing it again reports it as
  // invalid.
  EXPECT_EQ(ok("resources:close", {{"rid", rid}}), nullptr);
  EXPECT_EQ(fails("image:size", {{"rid", rid}}), "resource id " + rid.dump() + " is not an image");
  EXPECT_EQ(fails("resources:close", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");

  json png = ok("image:from_path", {{"path", std::string(TEST_SOURCE_DIR) + "/icons/32x32.png"}});
  EXPECT_EQ(ok("image:size", {{"rid", png}}), (json{{"height", 32}, {"width", 32}}));
  // The decoded file yields 32 by 32 pixels at 4 bytes each, 4096 values.
  EXPECT_EQ(ok("image:rgba", {{"rid", png}}).size(), 32u * 32u * 4u);
  std::ifstream file(std::string(TEST_SOURCE_DIR) + "/icons/32x32.png", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The whole argument is a JSON binary value holding the file's bytes, and decoding them must
  // give the same pixels as reading the file.
  json from_bytes = ok("image:from_bytes", json::binary(bytes));
  EXPECT_EQ(ok("image:rgba", {{"rid", from_bytes}}), ok("image:rgba", {{"rid", png}}));
  // Three arbitrary bytes under the bytes key reach the decoder and are refused.
  EXPECT_NE(fails("image:from_bytes", {{"bytes", {1, 2, 3}}}).find("cannot decode the image"), std::string::npos);
}

// Reading a file may wait: image:from_path runs off the main thread, reads a
// regular file of at most 32 MiB and refuses everything else.
TEST_F(BuiltinSets, ImageFilesAreReadOffTheMainThreadWithinABound) {
  // 32 MiB is 33554432 bytes, the number in the error text below.
  EXPECT_EQ(kMaxImageFileBytes, 32u * 1024 * 1024);
  // Only these two commands are checked to run off the main thread; the others listed run on it.
  for (const char* name : {"image:from_path", "opener:reveal_item_in_dir"}) EXPECT_TRUE(runs_off_main(name)) << name;
  for (const char* name :
       {"image:from_bytes", "image:new", "opener:open_url", "path:resolve_directory", "window:title"}) {
    EXPECT_FALSE(runs_off_main(name)) << name;
  }
  fs::path large = dir_ / "large.png";
  // The file is created empty and then grown past the bound by resize_file, without writing any
  // content.
  std::ofstream(large, std::ios::binary).close();
  fs::resize_file(large, kMaxImageFileBytes + 1);
  // /dev/zero is a character device, so it fails the regular-file check.
  EXPECT_EQ(fails("image:from_path", {{"path", "/dev/zero"}}),
            "cannot read the image file \"/dev/zero\": it is not a regular file");
  EXPECT_EQ(fails("image:from_path", {{"path", large.string()}}),
            "cannot read the image file " + json(large.string()).dump() + ": it is larger than 33554432 bytes");
}

TEST_F(BuiltinSets, MenusHoldEntriesInOrder) {
  // menu:new answers an object whose rid field names the new entry in later calls.
  auto rid_of = [](const json& made) { return made.at("rid"); };
  json quit = ok("menu:new", {{"id", "quit"}, {"text", "Quit"}, {"accelerator", "Ctrl+Q"}});
  json check = ok("menu:new", {{"kind", "check"}, {"id", "dark"}, {"text", "Dark"}, {"checked", true}});
  json sub = ok("menu:new", {{"kind", "submenu"}, {"id", "more"}, {"text", "More"}, {"items", {rid_of(check)}}});
  json menu = ok("menu:new", {{"kind", "menu"}, {"items", {rid_of(quit)}}});
  json m = rid_of(menu);

  // Prepending gives more, quit; inserting the separator at position 1 then gives more, separator,
  // quit.
  EXPECT_EQ(ok("menu:prepend", {{"rid", m}, {"items", {rid_of(sub)}}}), nullptr);
  json sep = ok("menu:new", {{"kind", "separator"}});
  EXPECT_EQ(ok("menu:insert", {{"rid", m}, {"items", {rid_of(sep)}}, {"position", 1}}), nullptr);
  json items = ok("menu:items", {{"rid", m}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("id"), "more");
  EXPECT_EQ(items[1].at("kind"), "separator");
  // A plain entry is described by its id, kind and rid.
  EXPECT_EQ(items[2], (json{{"id", "quit"}, {"kind", "item"}, {"rid", rid_of(quit)}}));

  // The search reaches into submenus: dark lives only in more, which sits in the menu.
  EXPECT_EQ(ok("menu:get", {{"rid", m}, {"id", "dark"}}).at("rid"), rid_of(check));
  EXPECT_EQ(ok("menu:get", {{"rid", m}, {"id", "absent"}}), nullptr);
  EXPECT_EQ(ok("menu:is_checked", {{"rid", rid_of(check)}}), true);
  EXPECT_EQ(ok("menu:set_checked", {{"rid", rid_of(check)}, {"checked", false}}), nullptr);
  EXPECT_EQ(ok("menu:is_checked", {{"rid", rid_of(check)}}), false);
  // Only check entries hold a checked state, so setting it on a plain entry fails.
  EXPECT_NE(fails("menu:set_checked", {{"rid", rid_of(quit)}, {"checked", true}}).find("is not a check entry"),
            std::string::npos);
  EXPECT_EQ(ok("menu:set_text", {{"rid", rid_of(quit)}, {"text", "Leave"}}), nullptr);
  EXPECT_EQ(ok("menu:text", {{"rid", rid_of(quit)}}), "Leave");
  EXPECT_EQ(ok("menu:set_enabled", {{"rid", rid_of(quit)}, {"enabled", false}}), nullptr);
  EXPECT_EQ(ok("menu:is_enabled", {{"rid", rid_of(quit)}}), false);
  EXPECT_EQ(fails("menu:set_accelerator", {{"rid", rid_of(quit)}, {"accelerator", "Ctrl+Nope+Q"}}),
            "invalid accelerator `Ctrl+Nope+Q`");

  // Appending a submenu to itself is refused, and appending to a plain entry fails because that
  // entry is no menu.
  EXPECT_EQ(fails("menu:append", {{"rid", rid_of(sub)}, {"items", {rid_of(sub)}}}), "a menu cannot contain itself");
  EXPECT_NE(fails("menu:append", {{"rid", rid_of(quit)}, {"items", {rid_of(sep)}}}).find("is not a menu"),
            std::string::npos);
  // With three entries, position 9 lies past the end, so the insert is refused.
  EXPECT_EQ(fails("menu:insert", {{"rid", m}, {"items", {rid_of(sep)}}, {"position", 9}}),
            "position 9 is past the end of a menu of 3 entries");
  // remove_at answers the entry it removed, which leaves separator, quit; removing quit then
  // leaves a single entry.
  EXPECT_EQ(ok("menu:remove_at", {{"rid", m}, {"position", 0}}).at("id"), "more");
  EXPECT_EQ(ok("menu:remove", {{"rid", m}, {"item", rid_of(quit)}}), nullptr);
  EXPECT_EQ(fails("menu:remove", {{"rid", m}, {"item", rid_of(quit)}}), "the entry is not in this menu");
  EXPECT_EQ(ok("menu:items", {{"rid", m}}).size(), 1u);
  // A position past the end makes remove_at answer null rather than fail, unlike insert.
  EXPECT_EQ(ok("menu:remove_at", {{"rid", m}, {"position", 5}}), nullptr);
  EXPECT_EQ(fails("menu:new", {{"kind", "ribbon"}}), "unknown menu kind `ribbon`");
}
