#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/runtime.h"

namespace platform {

// One TCP connection attempt to host:port (a numeric IPv4 address), waiting at
// most `timeout`. True when the connection opened; it is closed at once
// without sending anything.
bool tcp_probe(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// The same attempt as a task: the connect and its time-out are waited for
// without holding a thread.
Task<bool> async_tcp_probe(std::string host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace platform
