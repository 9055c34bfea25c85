/*
 * Tests the TCP readiness probe in two forms, once on the calling thread and once as a coroutine
 * on the task pool, against loopback listeners. A successful probe must connect, send nothing and
 * close. A refused port or an unparsable address must report not ready. A handshake the server
 * never answers must end near the probe's own timeout. Listener binds loopback with port 0 and
 * reads back the port the kernel picked, so tests never collide on a fixed port.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <string>

#include "platform/net.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port.
struct Listener {
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is left zero by the value initialisation, so the kernel chooses a free port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // getsockname fills in the chosen port in network order, and ntohs converts it.
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  uint16_t port;
};

// The probe on the calling thread, and the one that runs as a task.
const bool kKinds[] = {false, true};

bool probe(bool as_task, const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  if (!as_task) return platform::tcp_probe(host, port, timeout);
  // The coroutine is spawned onto the task pool, and get() blocks this thread until it produces
  // its result.
  return asio::co_spawn(platform::task_pool(), platform::async_tcp_probe(host, port, timeout), asio::use_future).get();
}

TEST(TcpProbe, OpensClosesAndSendsNothing) {
  for (bool as_task : kKinds) {
    SCOPED_TRACE(as_task ? "task" : "thread");
    Listener listener(4);
    EXPECT_TRUE(probe(as_task, "127.0.0.1", listener.port, 1000ms));

    int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    pollfd entry{accepted, POLLIN, 0};
    // The probe's connection sits in the backlog and is accepted only after the probe has
    // returned. Poll waits up to 2 s for it to become readable.
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    char byte;
    // recv returning 0 means end of stream with no bytes before it, so the probe wrote nothing and
    // closed.
    EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0) << "the probe sent data or did not close";
    ::close(accepted);
  }
}

TEST(TcpProbe, RefusedPortAndBadAddressAreNotReady) {
  uint16_t port;
  {
    Listener gone(1);
    // The listener closes at the end of this block, leaving a port with nothing listening on it.
    port = gone.port;
  }
  for (bool as_task : kKinds) {
    EXPECT_FALSE(probe(as_task, "127.0.0.1", port, 1000ms));
    EXPECT_FALSE(probe(as_task, "not-an-address", port, 1000ms));
  }
}

TEST(TcpProbe, UnansweredConnectionEndsAtTheTimeout) {
  // With a backlog of 0 the kernel queues one connection; further
  // handshakes go unanswered until that one is accepted.
  Listener listener(0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The filler occupies the one queued slot.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The second socket is non-blocking, so its connect returns at once while its handshake stays
  // pending.
  int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address);

  for (bool as_task : kKinds) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe(as_task, "127.0.0.1", listener.port, 300ms));
    // The probe gives up on its own rather than waiting for the system's limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  ::close(second);
  ::close(filler);
}

}  // namespace
