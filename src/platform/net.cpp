/*
 * Checks whether a numeric IPv4 address accepts a TCP connection on a port, either by blocking or
 * as a coroutine. The blocking form starts a non-blocking connect and polls it against a fixed
 * deadline. The coroutine races the connect against a timer on the current executor. Neither sends
 * data, and the socket is closed once the answer is known.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>

namespace platform {

bool tcp_probe(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 1 only for dotted IPv4 text, so a host name or IPv6 text gives false without
  // any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;

  // Non-blocking, connect returns at once with EINPROGRESS instead of waiting out the system's own
  // time-out; CLOEXEC keeps the descriptor out of spawned programs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    // The deadline is fixed once, so a poll restarted after EINTR waits only for the time left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped to 0 so that poll checks once without blocking; a negative count would make it
      // wait forever.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // A time-out (0) or another poll error leaves open false; writable only means the attempt
      // finished, and SO_ERROR tells refusal from success.
      if (ready > 0) {
        int failure = 0;
        socklen_t size = sizeof failure;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

Task<bool> async_tcp_probe(std::string host, uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code invalid;
  // The error-code overload reports text that is not an IPv4 address instead of throwing.
  const asio::ip::address_v4 address = asio::ip::make_address_v4(host, invalid);
  if (invalid) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  // Whichever ends first cancels the other.
  auto first = co_await (socket.async_connect(asio::ip::tcp::endpoint(address, port), no_throw) ||
                         timer.async_wait(no_throw));
  // Index 1 means the timer ended first and the connect was cancelled.
  if (first.index() != 0) co_return false;
  // as_tuple hands back the connect error as a value, so a refused connection yields false rather
  // than an exception.
  auto [failure] = std::get<0>(first);
  co_return !failure;
}

}  // namespace platform
