// Interrupted downloads going on where they stopped, against the
// development download server in its drop, change and range modes, and
// against Debian's nginx: within one call, on the next call, and from zero
// whenever the kept bytes may not belong to the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "download_support.h"

using namespace download_test;

namespace {

std::string sha256_of(const fs::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char digest[65] = {};
  size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

// Random bytes: an offset that is wrong shows in the content.
std::string random_bytes(size_t length, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(length, '\0');
  for (size_t i = 0; i + 8 <= length; i += 8) {
    uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Version 1 of a file that the server changed once.
std::string changed_once(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ 38);
  return bytes;
}

// The port that follows `marker` in `text`; 0 when there is none yet.
int port_in(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  size_t end = text.find('\n', at);
  if (end == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + marker.size());
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void end_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The certificates of the development set-up, made once per test process
// and removed with it.
const fs::path& dev_certs() {
  struct Folder {
    fs::path path = test_support::make_temp_dir("dev-certs");
    Folder() {
      std::string command = std::string(TEST_SOURCE_DIR) + "/tools/download_server/make-dev-certs.sh '" +
                            path.string() + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
    }
    Folder(const Folder&) = delete;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// tools/download_server/server.py serving `model` on a port that stays the
// same when it is started again with other modes.
class DevServer {
 public:
  DevServer(fs::path folder, fs::path model) : folder_(std::move(folder)), model_(std::move(model)) {}
  ~DevServer() { stop(); }

  void start(const std::vector<std::string>& modes = {}) {
    stop();
    std::vector<std::string> args = {"python3",
                                      std::string(TEST_SOURCE_DIR) + "/tools/download_server/server.py",
                                      "--port",
                                      std::to_string(port_),
                                      "--cert",
                                      (dev_certs() / "server.pem").string(),
                                      "--key",
                                      (dev_certs() / "server.key").string(),
                                      "--sidecar",
                                      model_.string(),
                                      "--model",
                                      model_.string()};
    args.insert(args.end(), modes.begin(), modes.end());
    size_t before = log().size();
    pid_ = spawn(args, log_path());
    int port = 0;
    bool started = eventually([&] { return (port = port_in(log().substr(before), "serving https://localhost:")) != 0; },
                              std::chrono::seconds(30));
    if (!started) throw std::runtime_error("the download server did not start: " + log());
    port_ = port;
  }

  void stop() { end_process(pid_); }

  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/models/full.litertlm"; }
  std::string log() const { return read_file(log_path()); }
  // The request lines of the log, with their status and range.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(log())) {
      if (line.find("\"GET ") != std::string::npos) lines.push_back(line.substr(line.find('"')));
    }
    return lines;
  }

 private:
  fs::path log_path() const { return folder_ / "server.log"; }
  fs::path folder_;
  fs::path model_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class DownloadResume : public DownloadFixture {
 protected:
  // Half of it is more than one piece of the body, which the client joins
  // up to 1 MiB: a road from zero shows in its first event.
  static constexpr uint64_t kTotal = 4'000'000;

  void SetUp() override {
    DownloadFixture::SetUp();
    fs::create_directories(root_ / "serve");
    write_file(served(), random_bytes(kTotal, 7));
    dev_.emplace(root_ / "serve", served());
  }
  void TearDown() override {
    dev_.reset();
    DownloadFixture::TearDown();
  }

  fs::path served() const { return root_ / "serve" / "full.litertlm"; }
  fs::path model() const { return data_dir_ / kModelFileName; }
  fs::path part() const { return data_dir_ / (std::string(kModelFileName) + kPartFileSuffix); }
  fs::path record() const { return data_dir_ / (std::string(kModelFileName) + kResumeRecordSuffix); }

  // The development CA, short pauses, and `retries` retries within a call.
  DownloadSettings dev_settings(int retries = kDownloadRetries) {
    DownloadSettings settings;
    settings.http.roots_pem = read_file(dev_certs() / "ca.pem");
    settings.retries = retries;
    settings.first_retry_pause = std::chrono::milliseconds(10);
    return settings;
  }

  void run_model(DownloadSettings settings) {
    run("model", kModelFileName, dev_->url(), std::move(settings));
  }

  std::vector<std::string> interrupted_lines() const {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(stderr_)) {
      if (line.find(" interrupted at ") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // A first call that the server cut at half the file, with no retry left:
  // the Part's failure road, the part file and its record kept.
  void interrupt_first_call() {
    dev_->start({"--drop-after", std::to_string(kTotal / 2)});
    run_model(dev_settings(0));
    ASSERT_EQ(last_line().rfind(failed_line("model", "Download error: "), 0), 0u) << stderr_;
    ASSERT_EQ(fs::file_size(part()), kTotal / 2);
    ASSERT_TRUE(fs::exists(record()));
    clear_events();
  }

  // The progress events of one download split where the count fell back to
  // zero: each road rises, and only a road from zero follows another.
  static std::vector<std::vector<Event>> roads_of(const std::vector<Event>& events) {
    std::vector<std::vector<Event>> roads(1);
    uint64_t last = 0;
    for (const Event& event : events) {
      if (event.name != "model-download-progress") continue;
      uint64_t downloaded = event.payload.at("downloaded");
      if (downloaded < last) roads.emplace_back();
      roads.back().push_back(event);
      last = downloaded;
    }
    return roads;
  }

  std::optional<DevServer> dev_;
};

// A drop at half the file heals within the call.
TEST_F(DownloadResume, DropAtHalfHealsWithinTheCall) {
  dev_->start({"--drop-after", std::to_string(kTotal / 2)});
  run_model(dev_settings());

  expect_completed("model", model(), kTotal);
  EXPECT_EQ(sha256_of(model()), sha256_of(served()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
  auto lines = interrupted_lines();
  ASSERT_EQ(lines.size(), 1u) << stderr_;
  EXPECT_TRUE(lines[0].starts_with("[zorla-desktop] Download model interrupted at 2000000 of 4000000 bytes: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; resuming in 0.01 s")) << lines[0];
  auto requests = dev_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].find("\" 200 ") != std::string::npos) << requests[0];
  EXPECT_TRUE(requests[1].find("\" 206 - range=bytes=2000000- if-range=\"") != std::string::npos) << requests[1];
}

// A drop on every attempt: five retries, each from where the last ended,
// then the failure road with the part file kept; the next call goes on.
TEST_F(DownloadResume, DropOnEveryAttemptKeepsThePartFileForTheNextCall) {
  const uint64_t piece = 150'000;
  dev_->start({"--drop-after", std::to_string(piece), "--drop-mode", "always"});
  run_model(dev_settings());

  auto lines = interrupted_lines();
  ASSERT_EQ(lines.size(), 5u) << stderr_;
  const char* pauses[] = {"0.01", "0.02", "0.04", "0.08", "0.16"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string at = "interrupted at " + std::to_string(piece * (i + 1)) + " of 4000000 bytes: ";
    EXPECT_NE(lines[i].find(at), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(std::string("; resuming in ") + pauses[i] + " s")) << lines[i];
  }
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "model-download-error");
  std::string text = all.back().payload.at("error");
  EXPECT_TRUE(text.starts_with("Download error: ")) << text;
  EXPECT_EQ(last_line(), failed_line("model", text));
  EXPECT_FALSE(entry("model").has_value());
  expect_sent_before_removal(all);
  expect_progress("model", std::vector<Event>(all.begin(), all.end() - 1), kTotal, false);
  // Six answers' worth, every byte where it belongs.
  EXPECT_EQ(read_file(part()), read_file(served()).substr(0, 6 * piece));
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(model()));

  // The next call asks for the rest and counts what is already there.
  dev_->start();
  clear_events();
  run_model(dev_settings());
  expect_completed("model", model(), kTotal);
  EXPECT_EQ(sha256_of(model()), sha256_of(served()));
  for (const Event& event : events()) {
    if (event.name == "model-download-progress") {
      EXPECT_GT(event.payload.at("downloaded").get<uint64_t>(), 6 * piece);
    }
  }
  auto requests = dev_->requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_NE(requests.back().find("\" 206 - range=bytes=900000- if-range="), std::string::npos) << requests.back();
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
}

// A file that changed between two attempts is a new file: from zero, within
// one call (the retry's If-Range no longer holds) and on a new call.
TEST_F(DownloadResume, ChangedFileStartsFromZero) {
  dev_->start({"--drop-after", std::to_string(kTotal / 2), "--change", "once"});
  run_model(dev_settings());
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().payload, (json{{"path", model().string()}, {"size", kTotal}}));
  expect_sent_before_removal(all);
  EXPECT_EQ(read_file(model()), changed_once(read_file(served())));
  auto requests = dev_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\" 200 - range=bytes=2000000- if-range="), std::string::npos) << requests[1];
  auto roads = roads_of(events());
  ASSERT_EQ(roads.size(), 2u);
  EXPECT_LE(roads[1].front().payload.at("downloaded").get<uint64_t>(), kTotal / 2);
  expect_progress("model", roads[1], kTotal, true);
  fs::remove(model());

  // A new call after the file was replaced on the server.
  interrupt_first_call();
  std::string replaced = random_bytes(kTotal, 8);
  write_file(served(), replaced);
  dev_->start();
  run_model(dev_settings());
  expect_completed("model", model(), kTotal);
  EXPECT_EQ(read_file(model()), replaced);
  requests = dev_->requests();
  EXPECT_NE(requests.back().find("\" 200 - range=bytes=2000000- if-range="), std::string::npos) << requests.back();
}

// A server that ignores Range, or answers it with a range that does not fit
// the part file: the download starts from zero, as a first one does.
TEST_F(DownloadResume, AnswersThatDoNotContinueStartFromZero) {
  struct Case {
    std::string mode;
    size_t requests;         // of the second call
    std::string first_answer;  // to the Range request
  };
  const Case cases[] = {
      {"--ignore-range", 1, "\" 200 - range=bytes=2000000- if-range="},
      {"--misfit-range", 2, "\" 206 - range=bytes=2000000- if-range="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(model());
    interrupt_first_call();
    size_t before = dev_->requests().size();
    dev_->start({c.mode});
    run_model(dev_settings());
    expect_completed("model", model(), kTotal);
    EXPECT_EQ(sha256_of(model()), sha256_of(served()));
    auto requests = dev_->requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    EXPECT_NE(requests[before].find(c.first_answer), std::string::npos) << requests[before];
    // After a misfit the whole file is asked for.
    if (c.requests == 2) {
      EXPECT_EQ(requests.back().find("range="), std::string::npos) << requests.back();
    }
    // One road from the first byte.
    auto progress = events();
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.front().payload.at("downloaded").get<uint64_t>(), kTotal / 2);
  }
}

// Part files that may not be gone on with are emptied and fetched whole.
TEST_F(DownloadResume, PartFilesThatAreNotGoneOnWith) {
  dev_->start();
  const std::string good = dev_->url();
  struct Case {
    std::string name;
    uint64_t part_size;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"no record", 1000, std::nullopt},
      {"no validator", 1000, R"({"total":4000000,"url":")" + good + R"(","validator":""})"},
      {"another URL", 1000, resume_record_text(ResumeRecord{good + "x", "\"x\"", kTotal})},
      {"longer than the file", kTotal + 1, resume_record_text(ResumeRecord{good, "\"x\"", kTotal})},
      {"as long as the file", kTotal, resume_record_text(ResumeRecord{good, "\"x\"", kTotal})},
      {"torn record", 1000, "{\"total\":20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(model());
    fs::create_directories(data_dir_);
    write_file(part(), std::string(c.part_size, 'x'));
    if (c.record) write_file(record(), *c.record);
    size_t before = dev_->requests().size();
    clear_events();
    run_model(dev_settings());
    expect_completed("model", model(), kTotal);
    EXPECT_EQ(read_file(model()), read_file(served()));
    auto requests = dev_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().find("range="), std::string::npos) << requests.back();
    EXPECT_FALSE(fs::exists(record()));
  }
}

// Failures of the answer's checks on a new call leave the earlier bytes in
// place; failures of the part file delete it with its record.
TEST_F(DownloadResume, FailuresAndTheKeptPartFile) {
  interrupt_first_call();
  // The server has gone: the request fails, the bytes stay.
  dev_->stop();
  run_model(dev_settings());
  EXPECT_EQ(last_line().rfind(failed_line("model", "Request failed: "), 0), 0u) << stderr_;
  EXPECT_EQ(fs::file_size(part()), kTotal / 2);
  EXPECT_TRUE(fs::exists(record()));

  // A write that fails: the part file and its record go.
  dev_->start();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = kTotal / 2 + 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  clear_events();
  run_model(dev_settings());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().payload, (json{{"error", "Write failed"}}));
  EXPECT_EQ(last_line(), failed_line("model", "Write failed"));
  EXPECT_TRUE(interrupted_lines().empty());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(model()));
}

// Debian's nginx on loopback behind a relay that cuts the first connection
// at half the file: a resumed 1 GiB download ends byte-identical.
TEST_F(DownloadResume, LongNginxResumeOfOneGibibyteIsByteIdentical) {
  const char* nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  const uint64_t total = uint64_t{1} << 30;
  fs::path www = root_ / "www";
  fs::create_directories(www / "models");
  fs::path source = www / "models" / kModelFileName;
  {
    // Random words, written in pieces.
    std::ofstream out(source, std::ios::binary);
    uint64_t state = 11;
    std::vector<uint64_t> words(1 << 17);
    for (uint64_t written = 0; written < total; written += words.size() * 8) {
      for (uint64_t& word : words) {
        // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
      }
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
  }
  ASSERT_EQ(fs::file_size(source), total);

  int nginx_port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    nginx_port = ntohs(address.sin_port);
    ::close(s);
  }
  fs::path conf = root_ / "nginx.conf";
  fs::create_directories(root_ / "nginx-tmp");
  std::ofstream(conf) << "daemon off;\nuser root;\nworker_processes 1;\npid " << (root_ / "nginx.pid").string()
                      << ";\nerror_log " << (root_ / "nginx-error.log").string() << ";\nevents {}\nhttp {\n"
                      << "  log_format ranges '$request $status range=$http_range if-range=$http_if_range';\n"
                      << "  access_log " << (root_ / "nginx-access.log").string() << " ranges;\n"
                      << "  sendfile on;\n  default_type application/octet-stream;\n"
                      << "  client_body_temp_path " << (root_ / "nginx-tmp").string() << ";\n"
                      << "  server {\n    listen 127.0.0.1:" << nginx_port << " ssl;\n"
                      << "    ssl_certificate " << (dev_certs() / "server.pem").string() << ";\n"
                      << "    ssl_certificate_key " << (dev_certs() / "server.key").string() << ";\n"
                      << "    root " << www.string() << ";\n  }\n}\n";
  pid_t nginx_pid = spawn({nginx, "-c", conf.string(), "-p", root_.string()}, root_ / "nginx.out");
  pid_t relay_pid = -1;
  struct Ends {
    pid_t& a;
    pid_t& b;
    ~Ends() {
      end_process(a);
      end_process(b);
    }
  } ends{nginx_pid, relay_pid};

  relay_pid = spawn({"python3", std::string(TEST_SOURCE_DIR) + "/tests/fixtures/drop_relay.py", "--to",
                     std::to_string(nginx_port), "--drop-after", std::to_string(total / 2)},
                    root_ / "relay.log");
  int relay_port = 0;
  ASSERT_TRUE(eventually([&] { return (relay_port = port_in(read_file(root_ / "relay.log"), "listening on ")) != 0; },
                         std::chrono::seconds(30)))
      << read_file(root_ / "relay.log");
  std::string url = "https://localhost:" + std::to_string(relay_port) + "/models/full.litertlm";
  ASSERT_TRUE(eventually([&] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nginx_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return up;
  }, std::chrono::seconds(30))) << read_file(root_ / "nginx-error.log");

  run("model", kModelFileName, url, dev_settings());
  expect_completed("model", model(), total);
  auto lines = interrupted_lines();
  ASSERT_EQ(lines.size(), 1u) << stderr_;
  auto access = lines_of(read_file(root_ / "nginx-access.log"));
  ASSERT_EQ(access.size(), 2u);
  EXPECT_NE(access[1].find(" 206 range=bytes="), std::string::npos) << access[1];
  // nginx writes the tag's quotes as \x22.
  EXPECT_NE(access[1].find(" if-range=\\x22"), std::string::npos) << access[1];
  EXPECT_EQ(fs::file_size(model()), total);
  std::string got = sha256_of(model());
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(got, sha256_of(source));
}

}  // namespace
