// Substitute sidecar: HTTP on 127.0.0.1:9379.
//   GET /        the interface page
//   GET /health  200 with a small JSON body, open to every origin
//   anything else 404
// Settings from the environment:
//   SIDECAR_LISTEN_DELAY_MS  wait this long before listening
//   SIDECAR_REQUEST_LOG      append "METHOD PATH" for each request to this file
//   SIDECAR_CHILDREN=N       keep a chain of N descendant processes that sleep
// It runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Passed to posix_spawn so each link of the chain inherits this process's environment.
extern char** environ;

namespace {

constexpr uint16_t kPort = 9379;

const char kPage[] = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zorla Sidecar</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 3rem; color: #1d2330; }
  .status { color: #1f7a3d; }
</style>
</head>
<body>
<h1>Zorla Sidecar</h1>
<p class="status" id="status">Local AI service is running.</p>
</body>
</html>
)";

const char kHealth[] = R"({"status":"ok"})";

// An unset variable and a value atol cannot read both give 0, which both callers treat as off.
long number_setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atol(value) : 0;
}

// pause returns after any caught signal, so it is called again.
[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// Starts this program again as the next link of the sleeping chain.
void start_chain(long links) {
  if (links <= 0) return;
  char path[4096];
  // readlink adds no terminating null, so the string is built from the returned length. On failure
  // the /proc link itself is run.
  ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = size > 0 ? std::string(path, static_cast<size_t>(size)) : "/proc/self/exe";
  std::string count = std::to_string(links - 1);
  char* argv[] = {self.data(), const_cast<char*>("--sleep-chain"), count.data(), nullptr};
  pid_t pid;
  int failure = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
  if (failure != 0) std::fprintf(stderr, "sidecar: cannot start child: %s\n", std::strerror(failure));
}

// send may write only part of the data, so the loop sends the remainder. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE, and any other error drops the rest of the reply.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// The file is opened per request with O_APPEND, so lines from connections served on different
// threads each land at the end. An unset or empty variable turns logging off.
void log_request(const std::string& method, const std::string& path) {
  const char* log = std::getenv("SIDECAR_REQUEST_LOG");
  if (log == nullptr || *log == '\0') return;
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = method + " " + path + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Content-Length is the body's size even when with_body is false, as a HEAD reply needs. Every
// reply closes the connection.
std::string response(int code, const char* reason, const char* type, const std::string& body, bool cors,
                     bool with_body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  head += std::string("Content-Type: ") + type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (cors) head += "Access-Control-Allow-Origin: *\r\n";
  head += "Connection: close\r\n\r\n";
  return with_body ? head + body : head;
}

// The 10-second receive timeout keeps a silent client from holding its thread forever. Reading
// stops at the blank line ending the headers, at 64 KiB, or when the peer closes; any request body
// is ignored.
void serve(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  size_t line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  // A request line with no line end or without two spaces is closed without a reply and is not
  // logged.
  if (line_end == std::string::npos || second == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  // Query and fragment are cut off, so "/health?x=1" is served as /health.
  std::string path = target.substr(0, target.find_first_of("?#"));
  log_request(method, path);

  // HEAD gets the same status and headers as GET, without the body; other methods on / get 404.
  bool with_body = method != "HEAD";
  if ((method == "GET" || method == "HEAD") && path == "/") {
    write_all(fd, response(200, "OK", "text/html; charset=utf-8", kPage, false, with_body));
  } else if ((method == "GET" || method == "HEAD") && path == "/health") {
    write_all(fd, response(200, "OK", "application/json", kHealth, true, with_body));
  } else {
    write_all(fd, response(404, "Not Found", "text/plain; charset=utf-8", "not found\n", false, with_body));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // A chain link starts its own successor and never reaches the server code.
  if (argc == 3 && std::strcmp(argv[1], "--sleep-chain") == 0) {
    start_chain(std::atol(argv[2]));
    sleep_forever();
  }
  ::signal(SIGPIPE, SIG_IGN);

  // During this wait nothing listens on the port yet.
  if (long delay = number_setting("SIDECAR_LISTEN_DELAY_MS"); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  // Bound to the loopback address only.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "sidecar: cannot listen on 127.0.0.1:%u: %s\n", kPort, std::strerror(errno));
    return 1;
  }

  // The chain starts only after listening succeeded, so a bind failure returns before any child
  // exists.
  start_chain(number_setting("SIDECAR_CHILDREN"));

  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // These errors are retried at once; any other accept failure ends the server with status 1.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "sidecar: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    // Each connection is served on its own detached thread, which closes the socket itself.
    std::thread(serve, connection).detach();
  }
}
