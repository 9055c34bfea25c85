// The substitute sidecar as pages and tests see it over HTTP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/process.h"
#include "sidecar_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

namespace {

// Opens a TCP connection to the sidecar port on loopback and returns -1 when nothing accepts, so
// callers get an empty answer instead of blocking.
int connect_to_sidecar() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSidecarPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The 10-second receive limit ends a read that would otherwise wait forever on a server that
  // never closes the connection: recv then fails and the read loop stops.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends one request and reads the whole answer.
std::string exchange(const std::string& request) {
  // An empty answer makes every status-line check below fail, so a refused connection shows up as
  // a failed expectation.
  int fd = connect_to_sidecar();
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the server closes (recv returns 0), an error occurs, or the receive limit runs out
  // (negative), so the answer is whole only if the sidecar closes after replying.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(const std::string& path) { return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9379\r\n\r\n"); }

class SidecarSubstitutePort9379 : public SidecarFixture {
 protected:
  // SIDECAR_CHILDREN is set only for a positive count; SetUp unsets it, so 0 leaves it absent. The
  // request log lies under root_ so the test can read back what the sidecar received. The method
  // returns only once a probe succeeds.
  void start(int children = 0) {
    install_sidecar(executable_);
    ::setenv("SIDECAR_REQUEST_LOG", (root_ / "requests.log").c_str(), 1);
    if (children > 0) ::setenv("SIDECAR_CHILDREN", std::to_string(children).c_str(), 1);
    auto child = platform::spawn_process(sidecar_command(executable_));
    ASSERT_TRUE(child.ok());
    sidecar_ = std::move(child).value();
    ASSERT_TRUE(eventually([] { return probe_sidecar(200ms); }));
  }
  platform::ChildProcess sidecar_;
};

TEST_F(SidecarSubstitutePort9379, ServesPageHealthAndNotFoundAndLogsEachRequest) {
  start();
  std::string page = get("/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.find("<title>Zorla Sidecar</title>"), std::string::npos);

  std::string health = get("/health?check=1");
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_NE(health.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(health.find("\r\n\r\n{\"status\":\"ok\"}"), std::string::npos);

  // Only a GET for exactly /health counts: a longer path and a POST both get 404.
  EXPECT_EQ(get("/health/more").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(exchange("POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);

  // The log holds method and path without the query, so "/health?check=1" is recorded as "GET
  // /health".
  EXPECT_EQ(read_proc_file((root_ / "requests.log").string()),
            "GET /\nGET /health\nGET /health/more\nPOST /health\n");
}

// The idle connection sends nothing and stays open while the second request is made, so the reply
// shows one silent client does not block the others.
TEST_F(SidecarSubstitutePort9379, SilentConnectionDoesNotHoldUpOthers) {
  start();
  int idle = connect_to_sidecar();
  ASSERT_GE(idle, 0);
  EXPECT_EQ(get("/health").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(idle);
}

TEST_F(SidecarSubstitutePort9379, KeepsAChainOfDescendants) {
  start(3);
  // start(3) should give four marked processes: the sidecar and three descendants.
  ASSERT_TRUE(eventually([&] { return marked_processes(mark_).size() == 4; }));
  // Each link is the child of the one before.
  int link = sidecar_.pid();
  // Walks down from the sidecar's pid, each round taking the marked process whose parent is the
  // current link: sidecar, then d1, d2 and d3.
  for (int depth = 0; depth < 3; ++depth) {
    int next = 0;
    for (int pid : marked_processes(mark_)) {
      if (parent_of(pid) == link) next = pid;
    }
    ASSERT_NE(next, 0) << "no link below depth " << depth;
    link = next;
  }
}

TEST_F(SidecarSubstitutePort9379, SecondCopyCannotListenAndEnds) {
  start();
  auto second = platform::spawn_process(sidecar_command(executable_));
  ASSERT_TRUE(second.ok());
  // The pid is kept before the handles are given up, so the test can still watch whether the
  // process is running.
  int pid = second->pid();
  platform::release_process_handles(std::move(*second));
  EXPECT_TRUE(eventually([&] { return !is_running(pid); }));
  // The first copy still holds the port and answers.
  EXPECT_EQ(get("/health").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
