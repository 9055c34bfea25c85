// The capability grants and the command gate that applies them.
#include <gtest/gtest.h>

#include "capabilities.h"
#include "platform/framework/gate.h"

using namespace platform;

namespace {

// The window name fills both the window label and the web-view label. A local page has the local
// flag set and the application's own scheme URL.
CallOrigin local_page(std::string window = "main") { return {true, "zorla://localhost/index.html", window, window}; }
// A remote page comes from the loopback address on port 9379, the address the remote grant in a
// later test matches.
CallOrigin remote_page(std::string window = "main") { return {false, "http://127.0.0.1:9379/", window, window}; }

// Turns a verdict kind into a word so a failed comparison prints readable names. Every kind other
// than Dispatch and BuiltIn prints as "refuse".
const char* kind_text(GateVerdict::Kind kind) {
  switch (kind) {
    case GateVerdict::Kind::Dispatch: return "dispatch";
    case GateVerdict::Kind::BuiltIn: return "built-in";
    default: return "refuse";
  }
}

}  // namespace

// Grant names split at the first colon into a set and a command. Each of the 96 names holds one
// grant, except the 12 tray names, which hold two equal grants. Every grant is local-only and
// limited to the window pattern "main", with no web-view pattern and no scope reference. The
// per-set counts add up to 96.
TEST(GrantTable, NinetySixLocalGrantsForTheWindowMain) {
  GrantTable table = build_grant_table();
  EXPECT_EQ(table.allowed_grants.size(), 96u);
  EXPECT_TRUE(table.denied_grants.empty());
  EXPECT_TRUE(table.scopes_by_ref.empty());

  std::map<std::string, int> per_set;
  size_t doubled = 0;
  for (const auto& [name, grants] : table.allowed_grants) {
    auto colon = name.find(':');
    ASSERT_NE(colon, std::string::npos) << name;
    std::string set = name.substr(0, colon);
    ++per_set[set];
    ASSERT_EQ(grants.size(), set == "tray" ? 2u : 1u) << name;
    if (grants.size() == 2) {
      ++doubled;
      EXPECT_EQ(grants[0], grants[1]) << name;
    }
    for (const auto& grant : grants) {
      EXPECT_FALSE(grant.scope_ref.has_value()) << name;
      ASSERT_EQ(grant.window_patterns.size(), 1u) << name;
      EXPECT_EQ(grant.window_patterns[0].text(), "main");
      EXPECT_TRUE(grant.webview_patterns.empty()) << name;
      EXPECT_EQ(grant.origin_kind.kind, OriginKind::Kind::Local) << name;
    }
  }
  EXPECT_EQ(doubled, 12u);
  EXPECT_EQ(per_set, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                 {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
                                                 {"opener", 2}, {"shell", 2}}));
  for (const char* name : {"app:framework_version", "window:title", "window:is_visible", "opener:open_url",
                           "shell:execute", "shell:spawn", "webview:internal_toggle_devtools"}) {
    EXPECT_EQ(table.allowed_grants.count(name), 1u) << name;
  }
}

TEST(GrantTable, OpenerScopeAllowsFourUrlKindsInOrder) {
  GrantTable table = build_grant_table();
  ASSERT_EQ(table.set_scopes.size(), 1u);
  const Scope& opener = table.set_scopes.at("opener");
  EXPECT_EQ(opener.allowed_values,
            (std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                         {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.denied_values.empty());
  EXPECT_TRUE(opener.allowed_values[0].is_object());
}

// Names without a colon are the application's own commands. From a local page they go to the
// dispatcher whatever the window, even when no such command exists. From an ungranted remote page
// they are refused. Names with a colon need a grant with a matching window pattern and a local
// origin. The set and command must match exactly in case, and neither may be empty.
TEST(CommandGate, JudgesEachCallByOriginWindowAndGrant) {
  const GrantTable table = build_grant_table();
  using K = GateVerdict::Kind;
  struct Case {
    const char* name;
    CallOrigin origin;
    K expected;
  } cases[] = {
      // the application's own commands: free for local pages, closed to remote ones
      {"get_setup_status", local_page(), K::Dispatch},
      {"restart_app", local_page("other"), K::Dispatch},
      {"get_setup_status", remote_page(), K::Refuse},
      {"save_settings", remote_page(), K::Refuse},
      {"no_such_command", local_page(), K::Dispatch},
      // granted queries
      {"window:title", local_page(), K::BuiltIn},
      {"window:is_visible", local_page(), K::BuiltIn},
      {"path:join", local_page(), K::BuiltIn},
      {"opener:open_url", local_page(), K::BuiltIn},
      {"shell:execute", local_page(), K::BuiltIn},
      {"tray:set_tooltip", local_page(), K::BuiltIn},
      // only the window `main`, only local pages
      {"window:title", local_page("other"), K::Refuse},
      {"window:title", local_page("main2"), K::Refuse},
      {"window:title", local_page(""), K::Refuse},
      {"tray:set_tooltip", local_page("other"), K::Refuse},
      {"window:title", remote_page(), K::Refuse},
      {"opener:open_url", remote_page(), K::Refuse},
      {"tray:new", remote_page(), K::Refuse},
      // unknown built-ins
      {"window:no_such_query", local_page(), K::Refuse},
      {"nothing:title", local_page(), K::Refuse},
      {":title", local_page(), K::Refuse},
      {"window:", local_page(), K::Refuse},
      {"Window:title", local_page(), K::Refuse},
  };
  for (const auto& c : cases) {
    GateVerdict verdict = judge_call(table, c.origin, c.name);
    EXPECT_STREQ(kind_text(verdict.kind), kind_text(c.expected))
        << c.name << " from " << (c.origin.local ? "local" : "remote") << " window " << c.origin.window_label;
  }
}

// Events go only to pages granted "event:listen": local pages in the window
// main, never the sidecar's interface nor a page in another window.
TEST(CommandGate, OnlyPagesGrantedListeningHearEvents) {
  // Listening is judged by the "event:listen" grant alone, so removing that entry silences even a
  // local page in main.
  const GrantTable table = build_grant_table();
  EXPECT_TRUE(may_hear_events(table, local_page()));
  EXPECT_FALSE(may_hear_events(table, remote_page()));
  EXPECT_FALSE(may_hear_events(table, local_page("other")));
  GrantTable without_listen = table;
  without_listen.allowed_grants.erase("event:listen");
  EXPECT_FALSE(may_hear_events(without_listen, local_page()));
}

// Each name is first shown to be absent from the allowed grants, so each refusal comes from having
// no grant at all.
TEST(CommandGate, RefusesEveryCommandThatIsNotGranted) {
  const GrantTable table = build_grant_table();
  for (const char* name :
       {"window:show", "window:hide", "window:close", "window:set_title", "window:set_size", "window:maximize",
        "window:minimize", "window:create", "webview:create_webview", "webview:webview_close", "app:app_show",
        "app:app_hide", "app:set_app_theme", "app:remove_data_store", "opener:open_path", "shell:kill",
        "shell:stdin_write", "shell:open"}) {
    EXPECT_EQ(table.allowed_grants.count(name), 0u) << name;
    EXPECT_EQ(judge_call(table, local_page(), name).kind, GateVerdict::Kind::Refuse) << name;
  }
}

// The verdict splits the name at the colon into set and command and carries every grant that
// matched: one for opener, and both equal entries for tray.
TEST(CommandGate, BuiltInVerdictNamesTheSetAndCarriesTheMatchingGrants) {
  const GrantTable table = build_grant_table();
  GateVerdict verdict = judge_call(table, local_page(), "opener:reveal_item_in_dir");
  ASSERT_EQ(verdict.kind, GateVerdict::Kind::BuiltIn);
  EXPECT_EQ(verdict.set, "opener");
  EXPECT_EQ(verdict.command, "reveal_item_in_dir");
  EXPECT_EQ(verdict.grants.size(), 1u);
  // Both equal tray entries go with the call; one would give the same access.
  EXPECT_EQ(judge_call(table, local_page(), "tray:set_visible").grants.size(), 2u);
}

// A table of hand-made grants for what the application's own table has none of:
// denied entries, remote entries and web-view patterns.
TEST(CommandGate, DeniedEntriesComeFirstAndRemoteEntriesMatchTheAddress) {
  auto pattern = [](const char* text) { return GlobPattern::compile(text).value(); };
  CommandGrant local_main{std::nullopt, {pattern("main")}, {}, OriginKind::local()};
  CommandGrant remote_site{std::nullopt, {pattern("*")}, {}, OriginKind::remote("http://127.0.0.1:9379/*").value()};
  CommandGrant by_webview{std::nullopt, {pattern("nomatch")}, {pattern("view-?")}, OriginKind::local()};

  GrantTable table;
  table.allowed_grants["window:title"] = {local_main, remote_site};
  table.denied_grants["window:title"] = {CommandGrant{std::nullopt, {}, {}, OriginKind::remote("http://evil/*").value()}};
  table.allowed_grants["window:theme"] = {local_main};
  // window:theme is both allowed and denied for the same local grant, and the denied entry wins.
  table.denied_grants["window:theme"] = {local_main};
  table.allowed_grants["window:scale_factor"] = {by_webview};
  table.allowed_grants["get_settings"] = {remote_site};

  using K = GateVerdict::Kind;
  // The remote grant's window pattern is "*", so window "any" passes. Port 9380 falls outside its
  // address pattern.
  EXPECT_EQ(judge_call(table, remote_page("any"), "window:title").kind, K::BuiltIn);
  EXPECT_EQ(judge_call(table, {false, "http://127.0.0.1:9380/", "main", "main"}, "window:title").kind, K::Refuse);
  EXPECT_EQ(judge_call(table, {false, "http://evil/x", "main", "main"}, "window:title").kind, K::Refuse);
  // Only the grants that matched go with the verdict, so the local main grant is left out for a
  // remote caller.
  EXPECT_EQ(judge_call(table, remote_page(), "window:title").grants, (std::vector<CommandGrant>{remote_site}));
  EXPECT_EQ(judge_call(table, local_page(), "window:theme").kind, K::Refuse);
  // A grant whose window pattern misses can still match through its web-view pattern. "view-?"
  // takes "view-1" but not "view-12", since ? stands for exactly one character.
  EXPECT_EQ(judge_call(table, {true, "", "main", "view-1"}, "window:scale_factor").kind, K::BuiltIn);
  EXPECT_EQ(judge_call(table, {true, "", "main", "view-12"}, "window:scale_factor").kind, K::Refuse);
  // A remote grant for an application command lets the call through to the dispatcher.
  EXPECT_EQ(judge_call(table, remote_page(), "get_settings").kind, K::Dispatch);
  // An application command with no grant at all stays refused to remote pages.
  EXPECT_EQ(judge_call(table, remote_page(), "get_api_key").kind, K::Refuse);
}

// Matching covers the whole text. * takes any run of characters, including none and across '/' and
// ':', and ? takes exactly one. A backslash makes the next character literal. A pattern ending in
// a lone backslash does not compile.
TEST(GlobPattern, MatchesStarsQuestionMarksAndEscapes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"main", "main", true},       {"main", "main2", false},        {"main", "mai", false},
      {"main", "", false},          {"", "", true},                  {"*", "", true},
      {"*", "anything/at:all", true}, {"ma?n", "main", true},        {"ma?n", "man", false},
      {"m*n", "main", true},        {"m*n", "mainx", false},         {"*in*", "main", true},
      {"a*b*c", "axxbyyc", true},   {"a*b*c", "axxbyy", false},      {"a**b", "ab", true},
      {"http://*", "http://x/y", true}, {"http://*", "https://x", false}, {"mailto:*", "mailto:", true},
      {"\\*", "*", true},           {"\\*", "a", false},             {"a\\?", "a?", true},
  };
  for (const auto& c : cases) {
    auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled) << c.pattern;
    EXPECT_EQ(compiled->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(GlobPattern::compile("ends in \\"));
}
