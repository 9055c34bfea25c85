#pragma once
// The HTTPS client of the downloads: one client per download, a streamed
// response body, and the texts of a refused response.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_text.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace platform {

inline constexpr std::chrono::milliseconds kHttpConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kHttpReadTimeout{300'000};
inline constexpr long kHttpMaxRedirects = 10;
// A body chunk that is not full is handed to the reader once its first byte
// is this old, so that a slow or pausing body still moves.
inline constexpr std::chrono::milliseconds kPartialChunkDelay{20};
// How much of a refused body is read for its excerpt.
inline constexpr size_t kBodyTextLimit = 4096;

struct HttpClientSettings {
  // Establishing a connection, TLS handshake included.
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  // The response head after the request was sent, and each wait for the
  // next piece of the body; the transfer as a whole has no limit.
  std::chrono::milliseconds read_timeout = kHttpReadTimeout;
  long max_redirects = kHttpMaxRedirects;
  std::chrono::milliseconds partial_chunk_delay = kPartialChunkDelay;
  // Trusted roots (PEM) in place of the built-in set.
  std::optional<std::string> roots_pem;
};

namespace http_detail {
struct ClientHandle;
struct Transfer;
struct BufferPool;
}  // namespace http_detail

class HttpResponse;

struct HttpRequest {
  std::string method;
  std::string url;
  // Header lines ("name: value") sent beside the client's own, on every hop.
  std::vector<std::string> headers;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  explicit HttpClient(std::unique_ptr<http_detail::ClientHandle> handle);
  friend Result<HttpClient> build_http_client(const HttpClientSettings& settings);
  friend Task<Result<HttpResponse>> send_http_request(const HttpClient& client, HttpRequest request);
  std::unique_ptr<http_detail::ClientHandle> handle_;
};

// Builds a client: the time-outs and redirect limit of `settings`, the
// proxies of the environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY,
// upper or lower case) and only the built-in trusted roots.
Result<HttpClient> build_http_client(const HttpClientSettings& settings = {});

// A GET request; a URL that cannot be used is reported by the send.
HttpRequest make_get_request(std::string url);

// Adds the header line "name: value" to `request`.
void add_request_header(HttpRequest& request, std::string_view name, std::string_view value);

// A piece of body data. Its buffer goes back to the transfer for reuse when
// the piece is dropped.
class BodyChunk {
 public:
  BodyChunk(std::vector<char> bytes, std::shared_ptr<http_detail::BufferPool> pool);
  BodyChunk(BodyChunk&& other) noexcept = default;
  BodyChunk& operator=(BodyChunk&& other) noexcept;
  ~BodyChunk();

  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<const char> bytes() const { return bytes_; }

 private:
  void recycle();
  std::vector<char> bytes_;
  std::shared_ptr<http_detail::BufferPool> pool_;
};

// The head of a response and the stream of its body. Dropping it ends the
// transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  const std::vector<HttpHeader>& headers() const;
  // The body length when the head announces it exactly by Content-Length.
  std::optional<uint64_t> content_length() const;

 private:
  explicit HttpResponse(std::shared_ptr<http_detail::Transfer> transfer);
  friend Task<Result<HttpResponse>> send_http_request(const HttpClient& client, HttpRequest request);
  friend Task<Result<std::string>> read_body_text(HttpResponse& response, size_t limit);
  friend Task<Result<std::optional<BodyChunk>>> next_body_chunk(HttpResponse& response);
  std::shared_ptr<http_detail::Transfer> transfer_;
};

// Sends the request, follows redirects and waits for the head of the final
// response; the transfer runs on a thread of its own and no worker thread is
// held meanwhile.
Task<Result<HttpResponse>> send_http_request(const HttpClient& client, HttpRequest request);

// The first value of the header `name` (any case) when all its bytes are
// visible ASCII, blank or tab; none otherwise.
std::optional<std::string> read_response_header(const HttpResponse& response, std::string_view name);

// At most `limit` bytes of the rest of the body, decoded by the character set
// of the response's content type (decode_body_text).
Task<Result<std::string>> read_body_text(HttpResponse& response, size_t limit = kBodyTextLimit);

// The next piece of body data, none at the end of the body, or the transfer's
// error (a read time-out included). Pieces never are empty.
Task<Result<std::optional<BodyChunk>>> next_body_chunk(HttpResponse& response);

// The code in three digits, a blank and its standard reason phrase
// ("404 Not Found"), or "<unknown status code>" in place of the phrase.
std::string status_text(int code);

}  // namespace platform
