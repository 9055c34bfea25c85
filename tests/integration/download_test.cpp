// The download task against the loopback HTTPS fixture server: the HTTP
// exchange, the refusals, the transfer and file failures, the events, the
// part file, the destination and the `downloads` entry.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "build_settings.h"
#include "commands/download.h"
#include "download_support.h"
#include "platform/framework/app.h"

using namespace download_test;

namespace {

class Download : public DownloadFixture {
 protected:
  fs::path sidecar() const { return data_dir_ / kSidecarFileName; }
  fs::path sidecar_part() const { return data_dir_ / (std::string(kSidecarFileName) + ".part"); }

  // After a failure: one diagnostic line that names it, no entry, and the
  // destination untouched.
  void expect_failed(const std::string& key, const std::string& text) {
    EXPECT_EQ(last_line(), failed_line(key, text));
    EXPECT_FALSE(entry(key).has_value());
    expect_sent_before_removal(events());
  }
};

// The command answers and leaves the rest to the task. The built-in base
// URL is not for tests: a dead proxy on loopback turns the task's request away.
TEST_F(Download, CommandAnswersAndStartsTheTask) {
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  const std::string base = ZORLA_DOWNLOAD_BASE_URL;
  const std::string sidecar_base = base + "/sidecar/" + ZORLA_PLATFORM_WORD + "/";
  EXPECT_STREQ(ZORLA_PLATFORM_WORD, "linux");
  struct Case {
    std::string key;
    std::optional<std::string> filename;
    std::string name, url, called;
    std::string requested = url;  // the URL of the request, the name encoded
  };
  const Case cases[] = {
      {"sidecar", std::nullopt, "litert-sidecar.exe", sidecar_base + "litert-sidecar.exe", "filename=None"},
      {"sidecar", "litert-sidecar.exe.new", "litert-sidecar.exe.new", sidecar_base + "litert-sidecar.exe.new",
       "filename=Some(\"litert-sidecar.exe.new\")"},
      {"sidecar", "my side car\xC3\xA9%#?.exe", "my side car\xC3\xA9%#?.exe", sidecar_base + "my side car\xC3\xA9%#?.exe",
       "filename=Some(\"my side car\xC3\xA9%#?.exe\")", sidecar_base + "my%20side%20car%C3%A9%25%23%3F.exe"},
      {"model", "other.bin", "full.litertlm", base + "/models/full.litertlm", "filename=Some(\"other.bin\")"},
      {"model", std::nullopt, "full.litertlm", base + "/models/full.litertlm", "filename=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.called);
    StderrCapture capture;
    auto answer = run_to_end(download_setup_file(app_, c.key, c.filename));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), "{\"file_key\":\"" + c.key + "\",\"filename\":\"" + c.name + "\",\"started\":true}");
    std::string failed = failed_line(c.key, "Request failed: ");
    ASSERT_TRUE(eventually([&] { return capture.peek().find(failed) != std::string::npos; }));
    auto lines = lines_of(capture.finish());
    std::vector<std::string> expected = {"[zorla-desktop] download_setup_file called: file_key=" + c.key + ", " + c.called};
    if (c.key == "sidecar") expected.push_back("[zorla-desktop] Sidecar download URL: " + c.url);
    expected.push_back("[zorla-desktop] Spawning download: " + c.requested + " -> " + c.name);
    expected.push_back("[zorla-desktop] download_file: " + c.name + " from " + c.requested);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
    EXPECT_TRUE(lines.back().starts_with(failed));
    EXPECT_TRUE(eventually([&] { return !entry(c.key).has_value(); }));
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(Download, FileArrivesWithProgressEventsAndExecutableMode) {
  const uint64_t total = 1'000'000;
  std::string url = server().url("/file/1000000");
  run("sidecar", url);

  expect_completed("sidecar", sidecar(), total);
  EXPECT_EQ(read_file(sidecar()), pattern(total));
  EXPECT_FALSE(fs::exists(sidecar_part()));
  EXPECT_FALSE(entry("sidecar").has_value());
  EXPECT_EQ(fs::status(sidecar()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Success writes only the line of the start.
  EXPECT_EQ(lines_of(stderr_), std::vector<std::string>{"[zorla-desktop] download_file: litert-sidecar.exe from " + url});

  // The only header of our own is accept */*: no user agent, cookies or
  // compression.
  auto logged = requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["path"], "/file/1000000");
  std::vector<std::string> names;
  for (const auto& header : logged[0]["headers"]) {
    std::string name = header[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
    if (name == "accept") {
      EXPECT_EQ(header[1], "*/*");
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "host"}));
}

// A file name with a blank, non-ASCII and URL delimiters travels as one
// path segment.
TEST_F(Download, FileNameIsOnePathSegment) {
  const std::string name = "my side car\xC3\xA9%#?.exe";
  run("sidecar", name, server().url("/file/1000/") + url_path_segment(name), settings());
  expect_completed("sidecar", data_dir_ / name, 1000);
  auto logged = requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["path"], "/file/1000/my%20side%20car%C3%A9%25%23%3F.exe");
}

TEST_F(Download, ModelFileIsNotExecutable) {
  run("model", server().url("/file/5000"));
  fs::path model = data_dir_ / kModelFileName;
  expect_completed("model", model, 5000);
  EXPECT_EQ(read_file(model), pattern(5000));
  EXPECT_EQ(fs::status(model).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
}

TEST_F(Download, SingleChunkSendsHundredTwice) {
  run("sidecar", server().url("/file/10"));
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  json hundred = {{"downloaded", 10}, {"percent", 100}, {"total", 10}};
  EXPECT_EQ(all[0].payload, hundred);
  EXPECT_EQ(all[1].payload, hundred);
  EXPECT_EQ(all[2].name, "sidecar-download-done");
}

TEST_F(Download, AcceptedContentTypes) {
  for (std::string type : {"TEXT%2FHTML", "none", "application%2Foctet-stream"}) {
    SCOPED_TRACE(type);
    clear_events();
    run("sidecar", server().url("/file/2000?type=" + type));
    expect_completed("sidecar", sidecar(), 2000);
    EXPECT_FALSE(entry("sidecar").has_value());
  }
}

// Refused before any part file exists: one error event, no file.
TEST_F(Download, RefusedResponses) {
  std::string letters;
  for (int i = 0; i < 300; ++i) letters.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    std::string path;
    std::string event;
    std::string ending;
  };
  const Case cases[] = {
      {"/status/404?len=1000", "Server returned 404 Not Found: " + letters, "Server error 404 Not Found"},
      {"/status/500", "Server returned 500 Internal Server Error: ", "Server error 500 Internal Server Error"},
      {"/status/599?len=5", "Server returned 599 <unknown status code>: abcde", "Server error 599 <unknown status code>"},
      {"/multibyte", "Server returned 404 Not Found: " + std::string(299, 'a'), "Server error 404 Not Found"},
      {"/latin1", "Server returned 404 Not Found: caf\xC3\xA9 cr\xC3\xA8me", "Server error 404 Not Found"},
      {"/badutf8", "Server returned 404 Not Found: ok\xEF\xBF\xBD\xEF\xBF\xBD" "end", "Server error 404 Not Found"},
      {"/cututf8", "Server returned 404 Not Found: ab\xEF\xBF\xBD", "Server error 404 Not Found"},
      {"/latin1label", "Server returned 404 Not Found: \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D",
       "Server error 404 Not Found"},
      {"/iso2022cnext", "Server returned 404 Not Found: \x0E", "Server error 404 Not Found"},
      {"/iso2022cnextalias", "Unexpected content type (text/html; charset=ISO2022CNEXT): ab\x0E",
       "Unexpected content type"},
      {"/html", "Unexpected content type (text/html; charset=utf-8): <html><body>not a file</body></html>",
       "Unexpected content type"},
      {"/json", "Unexpected content type (application/json): {\"error\":\"not a file\"}", "Unexpected content type"},
      {"/chunked/5000", "No Content-Length.", "No Content-Length"},
      {"/empty", "No Content-Length.", "No Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clear_events();
    run("sidecar", server().url(c.path));
    auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "sidecar-download-error");
    EXPECT_EQ(all[0].payload, (json{{"error", c.event}}));
    expect_failed("sidecar", c.ending);
    EXPECT_FALSE(fs::exists(sidecar_part()));
    EXPECT_FALSE(fs::exists(sidecar()));
  }
  // The key is free again at once.
  clear_events();
  run("sidecar", server().url("/file/100"));
  expect_completed("sidecar", sidecar(), 100);
}

// Failures before the head: no event, no file, only the diagnostic line.
TEST_F(Download, RequestFailures) {
  auto short_read = settings(std::chrono::milliseconds(1000));
  auto built_in_roots = settings();
  built_in_roots.http.roots_pem.reset();
  struct Case {
    std::string name;
    std::string url;
    DownloadSettings settings;
    std::string detail;  // part of curl's description
  };
  const Case cases[] = {
      {"eleven redirects", server().url("/redirect/11/100"), settings(), "Maximum (10) redirects followed"},
      {"one header line of 200 KB", server().url("/bighead?len=200000"), settings(), "response head is too large"},
      {"a head of 80 KB in lines of 8 KB", server().url("/manyheads?count=10"), settings(),
       "response head is too large"},
      {"untrusted certificate", server().url("/file/100", server().untrusted_port()), settings(), "certificate"},
      {"wrong host name", server().url("/file/100", server().wronghost_port()), settings(), "localhost"},
      {"fixture CA not built in", server().url("/file/100"), built_in_roots, "certificate"},
      {"head later than the read time-out", server().url("/stallhead?sleep=3"), short_read, "timed out"},
      {"nothing listening", "https://127.0.0.1:1/file/100", settings(), ""},
      {"unusable URL", "not a url at all", settings(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    run("sidecar", kSidecarFileName, c.url, c.settings);
    EXPECT_TRUE(events().empty());
    std::string prefix = failed_line("sidecar", "Request failed: ");
    ASSERT_TRUE(last_line().starts_with(prefix)) << last_line();
    EXPECT_GT(last_line().size(), prefix.size());
    EXPECT_NE(last_line().find(c.detail), std::string::npos) << last_line();
    EXPECT_FALSE(entry("sidecar").has_value());
    EXPECT_FALSE(fs::exists(sidecar_part()));
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

TEST_F(Download, TenRedirectsAreFollowed) {
  run("sidecar", server().url("/redirect/10/3000"));
  expect_completed("sidecar", sidecar(), 3000);
  EXPECT_EQ(requests().size(), 11u);
}

// Redirects are followed by our own rules, hop by hop.
TEST_F(Download, RedirectsHopByHop) {
  // The body of a redirect is never waited for, even when it never comes.
  run("sidecar", kSidecarFileName, server().url("/redirectstall/3000"), settings(std::chrono::milliseconds(1000)));
  expect_completed("sidecar", sidecar(), 3000);
  EXPECT_EQ(read_file(sidecar()), pattern(3000));

  // A relative location is read against the URL of its hop, its escapes as
  // they are.
  clear_events();
  run("sidecar", server().redirect_url("/file/500/a%20b%C3%A9"));
  expect_completed("sidecar", sidecar(), 500);
  EXPECT_EQ(requests().back()["path"], "/file/500/a%20b%C3%A9");

  // http to https is followed; https to http is refused before any request.
  clear_events();
  run("sidecar", server().redirect_url(server().url("/file/2000"), true));
  expect_completed("sidecar", sidecar(), 2000);
  const std::string plain_target = server().plain_url("/file/100");
  for (const std::string& start : {server().redirect_url(plain_target),
                                   server().redirect_url(server().redirect_url(plain_target), true)}) {
    SCOPED_TRACE(start);
    clear_events();
    size_t before = requests().size();
    run("sidecar", start);
    EXPECT_TRUE(events().empty());
    expect_failed("sidecar", "Request failed: Redirect from https to plain http refused: " + plain_target);
    auto logged = requests();
    for (size_t i = before; i < logged.size(); ++i) EXPECT_NE(logged[i]["path"], "/file/100");
  }
}

// Each hop takes the proxy of its own scheme.
TEST_F(Download, ProxyChosenPerHop) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(server().proxy_port());
  std::string target = "localhost:" + std::to_string(server().port());
  int tunnels = 0;
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, proxy.c_str(), 1);
    clear_events();
    run("sidecar", server().redirect_url(server().url("/file/1000"), true));
    ::unsetenv(variable);
    expect_completed("sidecar", sidecar(), 1000);
    int plain_requests = 0;
    tunnels = 0;
    for (const auto& request : requests()) {
      plain_requests += request["listener"] == "plain";
      tunnels += request["method"] == "CONNECT" && request["path"] == target;
    }
    EXPECT_GE(plain_requests, 1);  // the first hop went straight to the plain listener
    EXPECT_GE(tunnels, 1);         // the second through the proxy
    requests_before_ = server().requests().size();
  }
}

TEST_F(Download, SystemTrustSettingsAreNotConsulted) {
  // The server's CA is trusted only through the variables OpenSSL reads.
  ::setenv("SSL_CERT_FILE", server().other_ca_path().c_str(), 1);
  ::setenv("SSL_CERT_DIR", fs::path(server().other_ca_path()).parent_path().c_str(), 1);
  std::string url = server().url("/file/100", server().untrusted_port());
  DownloadSettings built_in = settings();
  built_in.http.roots_pem.reset();
  run("sidecar", kSidecarFileName, url, built_in);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(last_line().starts_with(failed_line("sidecar", "Request failed: "))) << last_line();

  // The same server with its CA among the client's roots is accepted.
  DownloadSettings trusting = settings();
  trusting.http.roots_pem = read_file(server().other_ca_path());
  run("sidecar", kSidecarFileName, url, trusting);
  expect_completed("sidecar", sidecar(), 100);
}

// Failures while streaming with no retry left: the error event is the last,
// the ending text is the event's, and the part file stays for the next call.
TEST_F(Download, TransferErrors) {
  struct Case {
    std::string path;
    uint64_t total;
    std::string detail;
  };
  const Case cases[] = {
      {"/truncated/100000", 100000, ""},
      {"/stall/100000?after=20000&sleep=4", 100000, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clear_events();
    auto no_retry = settings(std::chrono::milliseconds(1000));
    no_retry.retries = 0;
    run("sidecar", kSidecarFileName, server().url(c.path), no_retry);
    auto all = events();
    ASSERT_FALSE(all.empty());
    const Event& error = all.back();
    EXPECT_EQ(error.name, "sidecar-download-error");
    std::string text = error.payload.at("error");
    EXPECT_TRUE(text.starts_with("Download error: ")) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    expect_progress("sidecar", std::vector<Event>(all.begin(), all.end() - 1), c.total, false);
    expect_failed("sidecar", text);
    EXPECT_EQ(stderr_.find(" interrupted at "), std::string::npos) << stderr_;
    ASSERT_TRUE(fs::exists(sidecar_part()));
    EXPECT_EQ(read_file(sidecar_part()), pattern(fs::file_size(sidecar_part())));
    EXPECT_GT(fs::file_size(sidecar_part()), 0u);
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

// Interruptions after the first byte are retried within the call, at most
// five times; a server that names no validator gets the whole request again.
TEST_F(Download, InterruptionsAreRetriedWithinTheCall) {
  run("sidecar", kSidecarFileName, server().url("/truncated/100000"), settings());
  auto lines = lines_of(stderr_);
  std::vector<std::string> interrupted;
  for (const std::string& line : lines) {
    if (line.find(" interrupted at ") != std::string::npos) interrupted.push_back(line);
  }
  ASSERT_EQ(interrupted.size(), 5u) << stderr_;
  const char* pauses[] = {"0.01", "0.02", "0.04", "0.08", "0.16"};
  for (size_t i = 0; i < interrupted.size(); ++i) {
    EXPECT_TRUE(interrupted[i].starts_with("[zorla-desktop] Download sidecar interrupted at 50000 of 100000 bytes: "))
        << interrupted[i];
    EXPECT_TRUE(interrupted[i].ends_with(std::string("; resuming in ") + pauses[i] + " s")) << interrupted[i];
  }
  auto all = events();
  ASSERT_FALSE(all.empty());
  std::string text = all.back().payload.at("error");
  EXPECT_TRUE(text.starts_with("Download error: ")) << text;
  expect_failed("sidecar", text);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 6u);
  for (const json& request : sent) {
    for (const auto& header : request.at("headers")) EXPECT_NE(header.at(0).get<std::string>(), "Range");
  }
  EXPECT_TRUE(fs::exists(sidecar_part()));

  // A failure before the first byte of the body is not retried.
  clear_events();
  run("sidecar", kSidecarFileName, server().url("/stall/100000?after=0&sleep=3"), settings(std::chrono::milliseconds(500)));
  EXPECT_EQ(stderr_.find(" interrupted at "), std::string::npos) << stderr_;
  EXPECT_EQ(last_line().rfind(failed_line("sidecar", "Download error: Operation timed out"), 0), 0u) << stderr_;
}

// The road a page takes when no retry is left: a stalled download fails
// with its event, the key is free at once, and the next call succeeds.
TEST_F(Download, StallThenFailureEventThenRetrySucceeds) {
  std::string token = std::to_string(::getpid()) + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string url = server().redirect_url("/stallonce/" + token + "/60000");
  auto short_read = settings(std::chrono::milliseconds(1000));
  short_read.retries = 0;
  run("sidecar", kSidecarFileName, url, short_read);
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "sidecar-download-error");
  std::string text = all.back().payload.at("error");
  EXPECT_TRUE(text.starts_with("Download error: Operation timed out")) << text;
  expect_failed("sidecar", text);
  auto progress = run_to_end(get_download_progress(state_, "sidecar"));
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->dump(), R"({"active":false})");

  clear_events();
  run("sidecar", kSidecarFileName, url, short_read);
  expect_completed("sidecar", sidecar(), 60000);
  EXPECT_EQ(read_file(sidecar()), pattern(60000));
}

// With retries the same stall heals within the one call.
TEST_F(Download, StallHealsWithinTheCall) {
  std::string token = std::to_string(::getpid()) + "-heal-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  run("sidecar", kSidecarFileName, server().redirect_url("/stallonce/" + token + "/60000"),
      settings(std::chrono::milliseconds(1000)));
  EXPECT_NE(stderr_.find("[zorla-desktop] Download sidecar interrupted at 1000 of 60000 bytes: Operation timed out"),
            std::string::npos)
      << stderr_;
  EXPECT_EQ(read_file(sidecar()), pattern(60000));
  // The whole file again: the fixture names no validator. Two roads, each
  // rising.
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "sidecar-download-done");
}

TEST_F(Download, ReadTimeOutRestartsWithEveryPiece) {
  // 2.7 s in all, never more than 0.3 s without data: a 1.5 s time-out holds.
  run("sidecar", kSidecarFileName, server().url("/file/50000?pause_every=5000&pause=0.3"),
      settings(std::chrono::milliseconds(1500)));
  expect_completed("sidecar", sidecar(), 50000);
}

// The body goes to the file in large chunks, joined from the client's
// pieces across chunk boundaries (the server writes 100,000 bytes at a time;
// a long delay for partial chunks makes every chunk but the last full);
// what arrived before a pause is written during the pause, not held back
// until a chunk is full.
TEST_F(Download, BodyChunksAcrossBoundariesAndBeforeAPause) {
  const uint64_t large = 2'500'000;
  const std::string path = "/file/2500000?pause_every=100000&pause=0";
  for (const std::string& url : {server().url(path), server().plain_url(path)}) {
    SCOPED_TRACE(url);
    clear_events();
    DownloadSettings full_chunks = settings();
    full_chunks.http.partial_chunk_delay = std::chrono::milliseconds(60'000);
    run("sidecar", kSidecarFileName, url, full_chunks);
    expect_completed("sidecar", sidecar(), large);
    EXPECT_EQ(read_file(sidecar()), pattern(large));
  }

  clear_events();
  run("sidecar", kSidecarFileName, server().url("/stall/100000?after=20000&sleep=4"), settings());
  expect_completed("sidecar", sidecar(), 100000);
  EXPECT_EQ(read_file(sidecar()), pattern(100000));
  auto all = events();
  bool before_pause = std::any_of(all.begin(), all.end(), [](const Event& event) {
    return event.payload.contains("downloaded") && event.payload.at("downloaded") == 20000;
  });
  EXPECT_TRUE(before_pause) << "no progress event for the 20000 bytes before the pause";
}

// A reader that falls behind pauses the transfer once 4 MiB wait for it;
// the transfer goes on as the reader catches up, and the body arrives whole.
platform::Task<std::string> read_slowly(std::string url, std::string ca_pem) {
  platform::HttpClientSettings settings;
  settings.roots_pem = std::move(ca_pem);
  auto client = platform::build_http_client(settings);
  if (!client) co_return "client: " + client.error();
  auto response = co_await platform::send_http_request(*client, platform::make_get_request(url));
  if (!response) co_return "request: " + response.error();
  std::string body;
  for (bool first = true;; first = false) {
    auto chunk = co_await platform::next_body_chunk(*response);
    if (!chunk) co_return "chunk: " + chunk.error();
    if (!chunk.value()) break;
    body.append(chunk.value()->data(), chunk.value()->size());
    // Time for the server to fill the queue while nothing is taken.
    if (first) co_await platform::async_delay(std::chrono::seconds(2));
  }
  co_return body;
}

TEST_F(Download, TransferPausedForASlowReaderGoesOn) {
  const size_t total = 12'000'000;
  auto body = asio::co_spawn(platform::task_pool(), read_slowly(server().url("/file/12000000"), server().ca_pem()),
                             asio::use_future);
  ASSERT_EQ(body.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the transfer never went on";
  std::string bytes = body.get();
  ASSERT_EQ(bytes.size(), total) << bytes.substr(0, 200);
  EXPECT_EQ(bytes, pattern(total));
}

TEST_F(Download, FailedWriteDeletesPartFile) {
  // Files of this process may grow to 64 KiB; beyond, writes fail.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  run("sidecar", server().url("/file/1000000"));
  ::setrlimit(RLIMIT_FSIZE, &saved);

  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "sidecar-download-error");
  EXPECT_EQ(all.back().payload, (json{{"error", "Write failed"}}));
  EXPECT_TRUE(all.back().part_present);
  expect_progress("sidecar", std::vector<Event>(all.begin(), all.end() - 1), 1'000'000, false);
  expect_failed("sidecar", "Write failed");
  EXPECT_FALSE(fs::exists(sidecar_part()));
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(Download, PartFileThatCannotBeCreated) {
  fs::create_directories(sidecar_part());  // a folder in its place
  run("sidecar", server().url("/file/1000"));
  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload, (json{{"error", "Create failed"}}));
  expect_failed("sidecar", "Create failed: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(Download, DataFolderThatCannotBeResolved) {
  ::unsetenv("XDG_DATA_HOME");
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto expected = platform::resolve_app_data_dir(app_);
  run("sidecar", server().url("/file/1000"));
  ::setenv("HOME", home.c_str(), 1);

  ASSERT_FALSE(expected.ok());
  EXPECT_TRUE(events().empty());
  expect_failed("sidecar", "Failed to get app data dir: " + expected.error());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Download, OldPartFileIsEmptied) {
  fs::create_directories(data_dir_);
  write_file(sidecar_part(), std::string(3'000'000, 'x'));
  run("sidecar", server().url("/file/1000"));
  expect_completed("sidecar", sidecar(), 1000);
  EXPECT_EQ(read_file(sidecar()), pattern(1000));
  EXPECT_FALSE(fs::exists(sidecar_part()));
}

TEST_F(Download, ExistingDestinationIsReplacedOnlyWhenComplete) {
  fs::create_directories(data_dir_);
  write_file(sidecar(), "old");
  // The part file of an interrupted run was runnable.
  write_file(sidecar_part(), "stale");
  fs::permissions(sidecar_part(), static_cast<fs::perms>(0755));

  // A failed download leaves it alone.
  run("sidecar", kSidecarFileName, server().url("/truncated/100000"), settings());
  EXPECT_EQ(read_file(sidecar()), "old");

  // While the new file arrives the old one stays.
  clear_events();
  StderrCapture capture;
  auto running = start("sidecar", kSidecarFileName, server().url("/file/200000?pause_every=50000&pause=0.5"), settings());
  ASSERT_TRUE(eventually([&] { return fs::exists(sidecar_part()) && fs::file_size(sidecar_part()) >= 50000; }));
  EXPECT_EQ(read_file(sidecar()), "old");
  // Not runnable until it is whole.
  EXPECT_EQ(fs::status(sidecar_part()).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  running.get();
  capture.finish();
  expect_completed("sidecar", sidecar(), 200000);
  EXPECT_EQ(read_file(sidecar()), pattern(200000));
  EXPECT_EQ(fs::status(sidecar()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(Download, RenameAndCopyBothRefusedKeepsCompletePartFile) {
  fs::create_directories(sidecar() / "inside");  // a folder in the destination's place
  run("sidecar", server().url("/file/40000"));
  auto all = events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back().payload, (json{{"error", "Finalize failed"}}));
  expect_progress("sidecar", std::vector<Event>(all.begin(), all.end() - 1), 40000, true);
  expect_failed("sidecar", "Finalize failed");
  EXPECT_EQ(read_file(sidecar_part()), pattern(40000));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(data_dir_)) entries += entry.is_regular_file() || entry.is_directory();
  EXPECT_EQ(entries, 2u);  // the part file and the folder: no copy left behind

  // The next download of the key empties the part file again.
  fs::remove_all(sidecar());
  clear_events();
  run("sidecar", server().url("/file/100"));
  expect_completed("sidecar", sidecar(), 100);
  EXPECT_FALSE(fs::exists(sidecar_part()));
}

// Whether a rename onto the mount point `target` fails on the task and
// blocking pools: their threads must have been started inside the mount
// namespace of the test.
bool pools_see_mount(const fs::path& scratch, const fs::path& target) {
  auto refused = [&] {
    write_file(scratch, "x");
    bool failed = ::rename(scratch.c_str(), target.c_str()) != 0;
    ::unlink(scratch.c_str());
    return failed;
  };
  auto probe = [&]() -> platform::Task<bool> {
    bool on_task = refused();
    bool on_blocking = co_await platform::run_blocking_work([&] { return refused(); });
    co_return on_task && on_blocking;
  };
  return asio::co_spawn(platform::task_pool(), probe(), asio::use_future).get();
}

// A part file that is a mount point cannot be renamed, but it can be read:
// the copy takes over, through a temporary file that replaces the old
// destination. Needs a private mount namespace, entered before the run time
// starts its threads (a test process of its own).
TEST_F(Download, RenameRefusedCopySucceeds) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  fs::create_directories(data_dir_);
  fs::path mounted = root_ / "mounted";
  write_file(mounted, "");
  write_file(sidecar_part(), "");
  write_file(sidecar(), "old");
  ASSERT_EQ(::mount(mounted.c_str(), sidecar_part().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  if (!pools_see_mount(data_dir_ / "probe", sidecar_part())) {
    ::umount(sidecar_part().c_str());
    GTEST_SKIP() << "the run time's threads predate the mount namespace (run this test in a process of its own)";
  }

  run("sidecar", server().url("/file/30000"));
  ::umount(sidecar_part().c_str());

  expect_completed("sidecar", sidecar(), 30000);
  EXPECT_EQ(read_file(sidecar()), pattern(30000));
  EXPECT_EQ(fs::status(sidecar()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(entry("sidecar").has_value());
  // Besides the destination only the part file's mount point is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kSidecarFileName, std::string(kSidecarFileName) + ".part"}));
}

TEST_F(Download, SecondDownloadOfOneKeyIsRefused) {
  StderrCapture capture;
  auto first = start("sidecar", kSidecarFileName, server().url("/file/200000?pause_every=50000&pause=0.4"), settings());
  ASSERT_TRUE(eventually([&] { return entry("sidecar").has_value(); }));
  start("sidecar", kSidecarFileName, server().url("/file/100"), settings()).get();
  EXPECT_TRUE(entry("sidecar").has_value());
  EXPECT_NE(capture.peek().find(failed_line("sidecar", "Download already in progress") + "\n"), std::string::npos);
  first.get();
  std::string text = capture.finish();

  expect_completed("sidecar", sidecar(), 200000);
  EXPECT_EQ(read_file(sidecar()), pattern(200000));
  // The refused one sent nothing and fetched nothing.
  EXPECT_EQ(requests().size(), 1u);
  auto lines = lines_of(text);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("download_file:") != std::string::npos; }), 1);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Download, SidecarAndModelSideBySide) {
  StderrCapture capture;
  auto sidecar_run = start("sidecar", kSidecarFileName, server().url("/file/100000?pause_every=25000&pause=0.3"), settings());
  auto model_run = start("model", kModelFileName, server().url("/file/150000?pause_every=25000&pause=0.3"), settings());
  EXPECT_TRUE(eventually([&] { return entry("sidecar").has_value() && entry("model").has_value(); }));
  sidecar_run.get();
  model_run.get();
  capture.finish();

  std::vector<Event> sidecar_events, model_events;
  for (const Event& event : events()) (event.name.starts_with("sidecar-") ? sidecar_events : model_events).push_back(event);
  ASSERT_FALSE(sidecar_events.empty());
  ASSERT_FALSE(model_events.empty());
  EXPECT_EQ(sidecar_events.back().name, "sidecar-download-done");
  EXPECT_EQ(model_events.back().name, "model-download-done");
  expect_progress("sidecar", std::vector<Event>(sidecar_events.begin(), sidecar_events.end() - 1), 100000, true);
  expect_progress("model", std::vector<Event>(model_events.begin(), model_events.end() - 1), 150000, true);
  EXPECT_EQ(read_file(sidecar()), pattern(100000));
  EXPECT_EQ(read_file(data_dir_ / kModelFileName), pattern(150000));
  EXPECT_NE(fs::status(sidecar()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(data_dir_ / kModelFileName).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(entry("sidecar").has_value());
  EXPECT_FALSE(entry("model").has_value());
}

TEST_F(Download, PoisonedLockAtTheStartRefuses) {
  poison(state_->downloads);
  run("sidecar", server().url("/file/100"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(lines_of(stderr_), std::vector<std::string>{failed_line("sidecar", "poisoned lock: another task failed inside")});
  EXPECT_TRUE(requests().empty());
}

TEST_F(Download, PoisonedLockLaterSkipsTheUpdates) {
  StderrCapture capture;
  auto running = start("sidecar", kSidecarFileName, server().url("/file/100000?pause_every=25000&pause=0.4"), settings());
  ASSERT_TRUE(eventually([&] { return entry("sidecar").has_value(); }));
  poison(state_->downloads);
  DownloadCounts at_poisoning = *entry("sidecar");
  running.get();
  capture.finish();
  expect_completed("sidecar", sidecar(), 100000);
  // Neither updated nor removed after the mark.
  EXPECT_EQ(entry("sidecar"), at_poisoning);
}

// Proxies come from the environment, in upper or lower case.
TEST_F(Download, ProxiesFromTheEnvironment) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(server().proxy_port());
  std::string target = "localhost:" + std::to_string(server().port());
  auto tunnels = [&] {
    int count = 0;
    for (const auto& request : requests()) count += request["method"] == "CONNECT" && request["path"] == target;
    return count;
  };
  int expected = 0;
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, proxy.c_str(), 1);
    clear_events();
    run("sidecar", server().url("/file/1000"));
    ::unsetenv(variable);
    expect_completed("sidecar", sidecar(), 1000);
    EXPECT_EQ(tunnels(), ++expected);
  }

  // NO_PROXY exempts the host: the dead proxy is not tried.
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    ::setenv(variable, "localhost", 1);
    clear_events();
    run("sidecar", server().url("/file/1000"));
    ::unsetenv(variable);
    ::unsetenv("ALL_PROXY");
    expect_completed("sidecar", sidecar(), 1000);
  }

  // A proxy that is set is used: a dead one fails the request.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  clear_events();
  run("sidecar", server().url("/file/1000"));
  EXPECT_TRUE(last_line().starts_with(failed_line("sidecar", "Request failed: "))) << last_line();
  EXPECT_TRUE(events().empty());
}

TEST_F(Download, UpperCaseHttpProxyIsUsedForHttp) {
  // Without the proxy this address refuses the connection.
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(server().proxy_port())).c_str(), 1);
  run("sidecar", "http://127.0.0.1:1/plain/1000");
  expect_completed("sidecar", sidecar(), 1000);
  auto logged = requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["listener"], "proxy");
  EXPECT_EQ(logged[0]["path"], "http://127.0.0.1:1/plain/1000");
}

}  // namespace
