// Downloads one URL alternately through download_file and with `curl -o`,
// and reports throughput, CPU time per GiB and the peak resident memory
// that the download added to this process.
//
//   download_bench --url URL --ca CA.pem [--rounds N] [--work DIR] [--curl PROGRAM]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/download_task.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "platform/runtime.h"
#include "static_config.h"
#include "types/app_state.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Binary units: throughput is reported in MiB per second and CPU time in seconds per GiB of file.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// The targets: download_file against `curl -o` of the same URL.
constexpr double kSpeedTarget = 1.5;  // throughput, at least this times curl's
constexpr double kCpuTarget = 1.0;    // CPU time per GiB, at most this times curl's
// The largest peak resident growth allowed for download_file, in MiB. It is compared with the
// worst round, not with a median.
constexpr double kGrowthTargetMiB = 16.0;

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
  uint64_t bytes = 0;
  double rss_growth_mib = 0;  // ours only
};

// Adds user and system time, summing seconds and microseconds separately. User 1.4 s and system
// 0.8 s give 1 + 1200000 / 1e6 = 2.2 s.
double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB.
uint64_t status_kib(const std::string& field) {
  // The stream is reopened on each call, so each reading is current.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The match is anchored at the start of the line and includes the colon, so a longer field
    // name cannot match. std::stoull skips the padding after the colon and stops at " kB", so
    // "VmRSS:   20480 kB" gives 20480. A missing field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts the peak (VmHWM) afresh at the present resident size.
void reset_peak_rss() {
  // Writing 5 to the kernel's clear_refs file resets VmHWM to the present resident size. Without
  // it the peak would carry over from setup and from earlier rounds.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

platform::Task<std::optional<platform::Result<void>>> download(platform::AppHandle app, StateRef state,
                                                                std::string url, DownloadSettings settings) {
  co_return co_await download_file(app, state, "model", kModelFileName, url, settings);
}

// Times one download_file run inside this process. RUSAGE_SELF counts every thread, the task
// pool's included, over the run.
Sample ours(platform::AppHandle app, StateRef state, const std::string& url, const DownloadSettings& settings,
            const fs::path& destination) {
  reset_peak_rss();
  // The baseline is read after the reset, so growth counts only what the download adds.
  uint64_t base_kib = status_kib("VmRSS");
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  // Blocks this thread on the future until the coroutine, run on the task pool, has finished.
  auto result = asio::co_spawn(platform::task_pool(), download(app, state, url, settings), asio::use_future).get();
  auto end = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  if (!result->ok()) {
    std::fprintf(stderr, "download_file failed: %s\n", result->error().c_str());
    std::exit(1);
  }
  Sample sample;
  sample.seconds = std::chrono::duration<double>(end - start).count();
  sample.cpu_seconds = cpu_of(after) - cpu_of(before);
  // The size is read from disk, so destination must be where download_file writes. The file is
  // removed so the next round starts with no file in place.
  sample.bytes = fs::file_size(destination);
  uint64_t peak_kib = status_kib("VmHWM");
  // Clamped so that a peak below the baseline gives 0 rather than an unsigned wrap. Peak 200704
  // KiB over base 180224 KiB gives 20480 / 1024 = 20 MiB.
  sample.rss_growth_mib = static_cast<double>(peak_kib - std::min(peak_kib, base_kib)) / 1024.0;
  fs::remove(destination);
  return sample;
}

// The timing runs from spawn to exit, so curl's process start-up counts against it.
Sample with_curl(const std::string& curl, const std::string& url, const std::string& ca, const fs::path& out) {
  // -s hides the progress meter while -S still prints errors. --cacert gives curl the same roots
  // that download_file gets.
  std::vector<std::string> args = {curl, "-s", "-S", "--cacert", ca, "-o", out.string(), url};
  std::vector<char*> argv;
  // argv points into the strings of args, which must outlive the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH, so --curl may give a bare program name.
  if (posix_spawnp(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("curl");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and returns its own resource usage, so the CPU time is curl's alone.
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  // Death by a signal or a nonzero exit ends the benchmark with status 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  Sample sample;
  sample.seconds = std::chrono::duration<double>(end - start).count();
  sample.cpu_seconds = cpu_of(usage);
  sample.bytes = fs::file_size(out);
  fs::remove(out);
  return sample;
}

// The vector is sorted as a copy. An even count averages the two middle values: {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, ca, curl = "curl";
  fs::path work = fs::temp_directory_path() / "zorla-download-bench";
  int rounds = 7;
  // Options are read in pairs. An unknown option is skipped together with its value, and a
  // trailing option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--url") url = argv[i + 1];
    else if (option == "--ca") ca = argv[i + 1];
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--work") work = argv[i + 1];
    else if (option == "--curl") curl = argv[i + 1];
  }
  // std::atoi gives 0 for text that is not a number, which this check rejects.
  if (url.empty() || ca.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: %s --url URL --ca CA.pem [--rounds N] [--work DIR] [--curl PROGRAM]\n", argv[0]);
    return 2;
  }

  fs::create_directories(work);
  // This is set before the app is built, so the app's data directory falls under work, where
  // destination below points.
  setenv("XDG_DATA_HOME", work.c_str(), 1);
  auto state = std::make_shared<AppState>("");
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  platform::register_managed_state(builder, state);
  platform::AppContext context;
  context.config.identifier = kAppIdentifier;
  platform::AppHandle app = platform::create_headless_app(std::move(builder), std::move(context));
  fs::path destination = work / kAppIdentifier / kModelFileName;

  DownloadSettings settings;
  // download_file gets the PEM text of the CA file while curl gets its path, so both trust the
  // same roots.
  settings.http.roots_pem = read_text(ca);

  std::vector<Sample> our_samples, curl_samples;
  // Each round runs download_file and then curl, so a slow drift in network or machine speed falls
  // on both alike.
  for (int round = 1; round <= rounds; ++round) {
    Sample a = ours(app, state, url, settings, destination);
    Sample b = with_curl(curl, url, ca, work / "curl.out");
    our_samples.push_back(a);
    curl_samples.push_back(b);
    std::printf("round %d: download_file %7.1f MiB/s %6.3f s CPU/GiB, peak RSS +%.1f MiB | curl %7.1f MiB/s %6.3f s CPU/GiB\n",
                round, a.bytes / kMiB / a.seconds, a.cpu_seconds / (a.bytes / kGiB), a.rss_growth_mib,
                b.bytes / kMiB / b.seconds, b.cpu_seconds / (b.bytes / kGiB));
    // Flushed each round so that progress shows even when stdout is a pipe.
    std::fflush(stdout);
  }

  auto collect = [](const std::vector<Sample>& samples, auto field) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(field(s));
    return values;
  };
  auto throughput = [](const Sample& s) { return s.bytes / kMiB / s.seconds; };
  // 2.2 s of CPU for a 2 GiB file gives 1.1 s per GiB.
  auto cpu_per_gib = [](const Sample& s) { return s.cpu_seconds / (s.bytes / kGiB); };
  double our_speed = median(collect(our_samples, throughput));
  double curl_speed = median(collect(curl_samples, throughput));
  double growth = 0;
  for (const Sample& s : our_samples) growth = std::max(growth, s.rss_growth_mib);
  // Above 1 means download_file was faster. 300 MiB/s against 180 MiB/s gives 1.667, which meets
  // the 1.5 target.
  double ratio = our_speed / curl_speed;
  double our_cpu = median(collect(our_samples, cpu_per_gib));
  double curl_cpu = median(collect(curl_samples, cpu_per_gib));
  double cpu_ratio = our_cpu / curl_cpu;

  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  bool speed_met = ratio >= kSpeedTarget;
  bool cpu_met = cpu_ratio <= kCpuTarget;
  bool growth_met = growth <= kGrowthTargetMiB;
  // The size comes from the first round; every round fetches the same URL.
  std::printf("\nfile size            %.2f GiB, %d rounds (medians)\n", our_samples[0].bytes / kGiB, rounds);
  std::printf("throughput           download_file %.1f MiB/s, curl %.1f MiB/s, ratio %.3f (target >= %.2f): %s\n",
              our_speed, curl_speed, ratio, kSpeedTarget, verdict(speed_met));
  std::printf("CPU time per GiB     download_file %.3f s, curl %.3f s, ratio %.3f (target <= %.2f): %s\n", our_cpu,
              curl_cpu, cpu_ratio, kCpuTarget, verdict(cpu_met));
  std::printf("peak RSS growth      %.1f MiB at most (target <= %.0f MiB): %s\n", growth, kGrowthTargetMiB,
              verdict(growth_met));
  // The exit status is 0 only when all three targets are met.
  return speed_met && cpu_met && growth_met ? 0 : 1;
}
