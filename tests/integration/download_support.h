#pragma once
// For the download tests: the loopback HTTPS fixture server, a headless
// application with a private data folder, the events it sends, and standard
// error captured around a call.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fixtures/download_test_support.h"
#include "../support/eventually.h"
#include "../support/headless_app.h"
#include "../support/temp_dir.h"
#include "commands/download_task.h"
#include "platform/framework/app.h"
#include "platform/runtime.h"
#include "static_config.h"
#include "types/app_state.h"

extern char** environ;

namespace download_test {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture server's body of /file/n: byte i is i % 251.
inline std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

using test_support::eventually;

// tests/fixtures/https_server.py, started once per test process and ended
// with it (its standard input closes).
class FixtureServer {
 public:
  static FixtureServer& shared() {
    static FixtureServer server;
    return server;
  }

  int port() const { return info_.at("port"); }
  int untrusted_port() const { return info_.at("untrusted_port"); }
  int wronghost_port() const { return info_.at("wronghost_port"); }
  int proxy_port() const { return info_.at("proxy_port"); }
  int plain_port() const { return info_.at("plain_port"); }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string other_ca_path() const { return info_.at("other_ca"); }

  std::string url(const std::string& path, int port = 0) const {
    return "https://localhost:" + std::to_string(port != 0 ? port : this->port()) + path;
  }
  std::string plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port()) + path;
  }
  // /to on the main listener (or the plain one): a redirect to `target`.
  std::string redirect_url(const std::string& target, bool from_plain = false) const {
    std::string encoded;
    for (unsigned char c : target) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        encoded.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    return from_plain ? plain_url("/to?url=" + encoded) : url("/to?url=" + encoded);
  }

  // Every request logged so far, oldest first.
  std::vector<json> requests() const {
    std::vector<json> entries;
    std::ifstream log(info_.at("log").get<std::string>());
    for (std::string line; std::getline(log, line);) {
      if (!line.empty()) entries.push_back(json::parse(line));
    }
    return entries;
  }

  ~FixtureServer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  FixtureServer() {
    dir_ = test_support::make_temp_dir("https");
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string script = std::string(TEST_SOURCE_DIR) + "/tests/fixtures/https_server.py";
    std::vector<std::string> args = {"python3", script, "--dir", dir_.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (failed != 0) throw std::runtime_error("cannot start the fixture server");
    stdin_fd_ = to_child[1];

    std::string line;
    pollfd poll_fd{from_child[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (::poll(&poll_fd, 1, 30'000) <= 0) throw std::runtime_error("the fixture server did not start");
      char buffer[1024];
      ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the fixture server ended at its start");
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(from_child[0]);
    info_ = json::parse(line.substr(0, line.find('\n')));
    ca_pem_ = read_file(info_.at("ca").get<std::string>());
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  fs::path dir_;
  json info_;
  std::string ca_pem_;
};

struct Event {
  std::string name;
  json payload;
  bool entry_present;  // the key's entry, as the event was sent
  bool part_present;   // the key's part file, as the event was sent
};

inline const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// A headless application (tests/support/headless_app.h) whose events are
// recorded, and the fixture server's requests of this test.
class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    requests_before_ = server().requests().size();
    platform::listen_native(app_, [this](const std::string& name, const json& payload) {
      std::string key = name.substr(0, name.find('-'));
      bool entry_present = platform::acquire_lock(state_->downloads)->contains(key);
      std::string file = key == "model" ? kModelFileName : kSidecarFileName;
      bool part_present = fs::exists(data_dir_ / (file + ".part"));
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, payload, entry_present, part_present});
    });
  }

  // A test may take the data folder's permissions away.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(data_dir_, fs::perms::owner_all, ignored);
  }

  FixtureServer& server() { return FixtureServer::shared(); }

  // The requests that reached the fixture server during this test.
  std::vector<json> requests() {
    auto all = server().requests();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_before_, all.size())), all.end());
  }

  // Trusts the fixture's CA; `read_timeout` shortened where a test waits for
  // it; retries within a call after pauses of 10 ms, 20 ms, ...
  DownloadSettings settings(std::chrono::milliseconds read_timeout = platform::kHttpReadTimeout) {
    DownloadSettings settings;
    settings.http.roots_pem = server().ca_pem();
    settings.http.read_timeout = read_timeout;
    settings.first_retry_pause = std::chrono::milliseconds(10);
    return settings;
  }

  std::future<void> start(const std::string& key, const std::string& filename, const std::string& url,
                          DownloadSettings settings) {
    return asio::co_spawn(platform::task_pool(), download_task(app_, key, filename, url, std::move(settings)),
                          asio::use_future);
  }

  // Runs the download task to its end; its standard error is kept in `stderr_`.
  void run(const std::string& key, const std::string& filename, const std::string& url, DownloadSettings settings) {
    StderrCapture capture;
    start(key, filename, url, std::move(settings)).get();
    stderr_ = capture.finish();
  }

  void run(const std::string& key, const std::string& url) {
    run(key, key == "model" ? kModelFileName : kSidecarFileName, url, settings());
  }

  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  std::optional<DownloadCounts> entry(const std::string& key) {
    auto downloads = platform::acquire_lock(state_->downloads);
    auto found = downloads->find(key);
    if (found == downloads->end()) return std::nullopt;
    return found->second;
  }

  // The task's last diagnostic line.
  std::string last_line() const {
    auto lines = lines_of(stderr_);
    return lines.empty() ? "" : lines.back();
  }

  static std::string failed_line(const std::string& key, const std::string& text) {
    return "[zorla-desktop] Download " + key + " failed: " + text;
  }

  // The events of a download that ended normally: progress events that
  // follow the whole percent, 100 twice at the end, then the done event.
  void expect_completed(const std::string& key, const fs::path& destination, uint64_t total) {
    auto all = events();
    ASSERT_GE(all.size(), 3u);
    expect_progress(key, std::vector<Event>(all.begin(), all.end() - 1), total, true);
    EXPECT_EQ(all.back().name, key + "-download-done");
    expect_sent_before_removal(all);
    EXPECT_EQ(all.back().payload, (json{{"path", destination.string()}, {"size", total}}));
    EXPECT_EQ(all.back().payload.dump(),
              "{\"path\":" + json(destination.string()).dump() + ",\"size\":" + std::to_string(total) + "}");
  }

  // The entry goes only after the last event was sent.
  static void expect_sent_before_removal(const std::vector<Event>& events) {
    for (const Event& event : events) EXPECT_TRUE(event.entry_present) << event.name << " " << event.payload.dump();
  }

  // `progress` holds progress events only: one per change of the whole
  // percent, none for 0 %, and (when `ended`) the end of the stream's 100.
  static void expect_progress(const std::string& key, const std::vector<Event>& progress, uint64_t total,
                              bool ended) {
    EXPECT_LE(progress.size(), 101u);
    uint32_t last_percent = 0;
    uint64_t last_downloaded = 0;
    for (size_t i = 0; i < progress.size(); ++i) {
      const Event& event = progress[i];
      ASSERT_EQ(event.name, key + "-download-progress");
      ASSERT_EQ(event.payload.size(), 3u);
      uint64_t downloaded = event.payload.at("downloaded");
      uint32_t percent = event.payload.at("percent");
      EXPECT_EQ(event.payload.at("total").get<uint64_t>(), total);
      bool end_of_stream = ended && i + 1 == progress.size();
      if (end_of_stream) {
        EXPECT_EQ(percent, 100u);
        EXPECT_EQ(downloaded, last_downloaded);
      } else {
        EXPECT_EQ(percent, whole_percent(downloaded, total));
        EXPECT_GT(percent, last_percent) << "event " << i;
        EXPECT_GT(downloaded, last_downloaded);
      }
      last_percent = percent;
      last_downloaded = downloaded;
    }
    if (ended) {
      ASSERT_GE(progress.size(), 2u);
      EXPECT_EQ(progress[progress.size() - 2].payload, (json{{"downloaded", total}, {"percent", 100}, {"total", total}}));
    }
  }

  test_support::HeadlessApp headless_{"download"};
  const fs::path& root_ = headless_.root;
  const fs::path& data_dir_ = headless_.data_dir;
  StateRef& state_ = headless_.state;
  platform::AppHandle& app_ = headless_.app;
  std::mutex events_mutex_;
  std::vector<Event> events_;
  std::string stderr_;
  size_t requests_before_ = 0;
};

}  // namespace download_test
