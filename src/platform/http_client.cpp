#include "platform/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/debug_text.h"

extern "C" const unsigned char zorla_trusted_roots_pem[];
extern "C" const unsigned long zorla_trusted_roots_pem_size;

namespace platform {
namespace {

// What curl may read from the socket at once.
constexpr long kReceiveBufferSize = 256 * 1024;
// Body pieces that the reader has not taken yet are joined up to this size.
constexpr size_t kChunkCapacity = 1024 * 1024;
// The transfer pauses when this much body data waits for the reader.
constexpr size_t kQueueCapacity = 4 * 1024 * 1024;
// A waiting reader is woken once this much has arrived, or once the first
// byte it has not been told of is this old: fewer, larger pieces.
constexpr size_t kWakeBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kWakeDelay{20};

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first of the variables that is set and not empty.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = env_text(name);
    if (!value.empty()) return value;
  }
  return "";
}

struct ProxySettings {
  std::string http;
  std::string https;
  std::string all;
  std::string no_proxy;
};

// Read here and set explicitly, so that curl never consults the environment
// by itself (it would ignore HTTP_PROXY in upper case).
ProxySettings proxies_from_environment() {
  ProxySettings proxies;
  proxies.http = first_env({"http_proxy", "HTTP_PROXY"});
  proxies.https = first_env({"https_proxy", "HTTPS_PROXY"});
  proxies.all = first_env({"all_proxy", "ALL_PROXY"});
  proxies.no_proxy = first_env({"no_proxy", "NO_PROXY"});
  return proxies;
}

// The proxy for a request to `url`, by its scheme; empty for none.
std::string proxy_for(const ProxySettings& proxies, std::string_view url) {
  size_t end = url.find("://");
  std::string scheme;
  if (end != std::string_view::npos) {
    for (char c : url.substr(0, end)) scheme.push_back(ascii_lower(c));
  }
  if (scheme == "https" && !proxies.https.empty()) return proxies.https;
  if (scheme == "http" && !proxies.http.empty()) return proxies.http;
  return proxies.all;
}

std::string curl_error_text(CURLcode code) { return curl_easy_strerror(code); }

// A suspended task waiting for the transfer; resumed on its own executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
};

}  // namespace

namespace http_detail {

// Body buffers of one transfer, kept for reuse instead of allocating (and
// faulting in) fresh memory for every piece.
struct BufferPool {
  static constexpr size_t kKept = 4;
  std::mutex mutex;
  std::vector<std::vector<char>> free;

  std::vector<char> take() {
    {
      std::lock_guard lock(mutex);
      if (!free.empty()) {
        std::vector<char> buffer = std::move(free.back());
        free.pop_back();
        return buffer;
      }
    }
    std::vector<char> buffer;
    buffer.reserve(kChunkCapacity);
    return buffer;
  }

  void give(std::vector<char>&& buffer) {
    if (buffer.capacity() != kChunkCapacity) return;
    buffer.clear();
    std::lock_guard lock(mutex);
    if (free.size() < kKept) free.push_back(std::move(buffer));
  }
};

struct ClientHandle {
  CURL* easy = nullptr;
  std::shared_ptr<curl_slist> request_headers;
  ProxySettings proxies;
  std::chrono::milliseconds read_timeout{};
  ~ClientHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Set before the transfer starts, then owned by the transfer's thread.
  CURL* easy = nullptr;
  std::shared_ptr<curl_slist> request_headers;
  std::chrono::milliseconds read_timeout{};
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The read clock: it runs from the moment a request is sent and restarts
  // with every head and every piece of the body.
  std::atomic<int64_t> last_piece{0};
  std::atomic<bool> awaiting_server{false};
  std::atomic<bool> abandoned{false};
  bool timed_out = false;

  // The head being parsed (transfer thread only).
  int parsed_status = 0;
  std::vector<HttpHeader> parsed_headers;
  bool parsed_location = false;
  bool published = false;

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  std::condition_variable space;
  bool head_ready = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  std::optional<uint64_t> length;
  std::deque<std::vector<char>> queue;
  size_t queued = 0;
  Clock::time_point unannounced_since{};  // oldest data the waiting reader was not woken for
  bool finished = false;
  std::optional<std::string> failure;
  std::unique_ptr<Waiter> waiter;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

  void restart_clock() { last_piece.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Wakes the reader; called with `mutex` held, resumes after it is released.
  std::unique_ptr<Waiter> take_waiter() { return std::move(waiter); }
};

}  // namespace http_detail

using http_detail::Transfer;

namespace {

// The body length that `headers` announce exactly: one Content-Length (or
// several that agree), all digits, and no transfer coding.
std::optional<uint64_t> announced_length(const std::vector<HttpHeader>& headers) {
  std::optional<uint64_t> length;
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_case(header.name, "transfer-encoding")) return std::nullopt;
  }
  for (const HttpHeader& header : headers) {
    if (!equals_ignoring_case(header.name, "content-length")) continue;
    const std::string& value = header.value;
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    uint64_t parsed = std::strtoull(value.c_str(), nullptr, 10);
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length;
}

// Makes the parsed head the response's head (transfer thread).
void publish_head(Transfer& t) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(t.mutex);
    t.status = t.parsed_status;
    t.headers = std::move(t.parsed_headers);
    t.length = announced_length(t.headers);
    t.head_ready = true;
    waiter = t.take_waiter();
  }
  t.published = true;
  t.restart_clock();
  if (waiter) waiter->resume();
}

int parse_status_line(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (t.published) return bytes;  // trailers
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.parsed_status = parse_status_line(line);
    t.parsed_headers.clear();
    t.parsed_location = false;
  } else if (line.empty()) {
    if (t.parsed_status >= 100 && t.parsed_status < 200) return bytes;
    if (t.parsed_status >= 300 && t.parsed_status < 400 && t.parsed_location) {
      // Followed (or refused) by curl: not the final response. The read
      // clock waits for the next request.
      t.awaiting_server = false;
      return bytes;
    }
    publish_head(t);
  } else if ((line.front() == ' ' || line.front() == '\t') && !t.parsed_headers.empty()) {
    std::string& value = t.parsed_headers.back().value;
    value += ' ';
    value += trim_blanks(line);
  } else {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    HttpHeader header{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))};
    if (equals_ignoring_case(header.name, "location") && !header.value.empty()) t.parsed_location = true;
    t.parsed_headers.push_back(std::move(header));
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (bytes == 0) return 0;
  if (!t.published) publish_head(t);
  std::unique_ptr<Waiter> waiter;
  {
    std::unique_lock lock(t.mutex);
    t.space.wait(lock, [&] { return t.abandoned || t.queued < kQueueCapacity; });
    if (t.abandoned) return 0;  // ends the transfer
    if (t.queue.empty() || t.queue.back().size() + bytes > kChunkCapacity) {
      t.queue.push_back(t.pool->take());
      t.queue.back().reserve(bytes);
    }
    t.queue.back().insert(t.queue.back().end(), data, data + bytes);
    if (t.queued == 0) t.unannounced_since = Clock::now();
    t.queued += bytes;
    if (t.queued >= kWakeBytes) waiter = t.take_waiter();
  }
  t.restart_clock();
  if (waiter) waiter->resume();
  return bytes;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.restart_clock();
  t.awaiting_server = true;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.abandoned) return 1;
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(t.mutex);
    if (t.waiter && t.queued > 0 && Clock::now() - t.unannounced_since >= kWakeDelay) waiter = t.take_waiter();
  }
  if (waiter) waiter->resume();
  if (t.awaiting_server) {
    auto idle = Clock::now().time_since_epoch() - Clock::duration(t.last_piece.load(std::memory_order_relaxed));
    if (idle > t.read_timeout) {
      t.timed_out = true;
      return 1;
    }
  }
  return 0;
}

std::string describe_failure(const Transfer& t, CURLcode code) {
  if (t.timed_out) {
    return "Operation timed out: nothing received for " + std::to_string(t.read_timeout.count()) + " milliseconds";
  }
  if (t.error_buffer[0] != '\0') return t.error_buffer;
  return curl_error_text(code);
}

void run_transfer(std::shared_ptr<Transfer> t) {
  CURLcode code = curl_easy_perform(t->easy);
  if (code == CURLE_OK && !t->published) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->parsed_status == 0) t->parsed_status = static_cast<int>(status);
    publish_head(*t);
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(t->mutex);
    t->finished = true;
    if (code != CURLE_OK && !t->abandoned) t->failure = describe_failure(*t, code);
    waiter = t->take_waiter();
  }
  if (waiter) waiter->resume();
}

// Suspends the task until `ready` holds (checked under the transfer's lock)
// or the transfer changed; the caller checks again.
template <class Ready>
Task<void> wait_for_change(Transfer& t, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&t, &ready](auto handler) {
        std::unique_lock lock(t.mutex);
        if (ready()) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
          return;
        }
        t.waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
      },
      asio::use_awaitable);
}

template <class Ready>
Task<void> wait_until(Transfer& t, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(t.mutex);
      if (ready()) co_return;
    }
    co_await wait_for_change(t, ready);
  }
}

CURLcode configure_client(CURL* easy, const HttpClientSettings& settings, curl_slist* request_headers) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, settings.max_redirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  // Only the roots given here: neither the system store nor SSL_CERT_FILE
  // and SSL_CERT_DIR.
  curl_blob roots{};
  if (settings.roots_pem) {
    roots.data = const_cast<char*>(settings.roots_pem->data());
    roots.len = settings.roots_pem->size();
  } else {
    roots.data = const_cast<unsigned char*>(zorla_trusted_roots_pem);
    roots.len = zorla_trusted_roots_pem_size;
  }
  roots.flags = CURL_BLOB_COPY;
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  // No user agent, no cookies and no compressed transfer: none is set.
  set(CURLOPT_HTTPHEADER, request_headers);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return code;
}

}  // namespace

// --- client -----------------------------------------------------------------

HttpClient::HttpClient(std::unique_ptr<http_detail::ClientHandle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> build_http_client(const HttpClientSettings& settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return make_error(curl_error_text(global));

  auto handle = std::make_unique<http_detail::ClientHandle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return make_error("curl could not create a handle");
  curl_slist* list = curl_slist_append(nullptr, "accept: */*");
  if (list == nullptr) return make_error(curl_error_text(CURLE_OUT_OF_MEMORY));
  handle->request_headers = std::shared_ptr<curl_slist>(list, curl_slist_free_all);
  CURLcode code = configure_client(handle->easy, settings, list);
  if (code != CURLE_OK) return make_error(curl_error_text(code));
  handle->proxies = proxies_from_environment();
  handle->read_timeout = settings.read_timeout;
  return HttpClient(std::move(handle));
}

HttpRequest make_get_request(std::string url) { return HttpRequest{"GET", std::move(url)}; }

// --- response ---------------------------------------------------------------

BodyChunk::BodyChunk(std::vector<char> bytes, std::shared_ptr<http_detail::BufferPool> pool)
    : bytes_(std::move(bytes)), pool_(std::move(pool)) {}

BodyChunk& BodyChunk::operator=(BodyChunk&& other) noexcept {
  if (this != &other) {
    recycle();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

BodyChunk::~BodyChunk() { recycle(); }

void BodyChunk::recycle() {
  if (pool_) pool_->give(std::move(bytes_));
  pool_.reset();
}

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    HttpResponse previous(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  {
    std::lock_guard lock(transfer_->mutex);
    transfer_->abandoned = true;
    transfer_->queue.clear();
    transfer_->queued = 0;
  }
  transfer_->space.notify_all();
}

int HttpResponse::status() const { return transfer_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }
std::optional<uint64_t> HttpResponse::content_length() const { return transfer_->length; }

Task<Result<HttpResponse>> send_http_request(const HttpClient& client, HttpRequest request) {
  const http_detail::ClientHandle& handle = *client.handle_;
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_duphandle(handle.easy);
  if (t->easy == nullptr) co_return make_error(curl_error_text(CURLE_OUT_OF_MEMORY));
  t->request_headers = handle.request_headers;
  t->read_timeout = handle.read_timeout;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(t->easy, option, value);
  };
  std::string proxy = proxy_for(handle.proxies, request.url);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, handle.proxies.no_proxy.c_str());
  set(CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_ERRORBUFFER, t->error_buffer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_PREREQFUNCTION, on_prereq);
  set(CURLOPT_PREREQDATA, t.get());
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, t.get());
  if (code != CURLE_OK) co_return make_error(curl_error_text(code));

  try {
    std::thread(run_transfer, t).detach();
  } catch (const std::system_error& error) {
    co_return make_error(std::string("cannot start the transfer thread: ") + error.what());
  }

  co_await wait_until(*t, [&] { return t->head_ready || t->finished; });
  std::string failure;
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_ready) failure = t->failure.value_or("the transfer ended without a response");
  }
  if (!failure.empty()) co_return make_error(std::move(failure));
  co_return HttpResponse(std::move(t));
}

std::optional<std::string> read_response_header(const HttpResponse& response, std::string_view name) {
  for (const HttpHeader& header : response.headers()) {
    if (!equals_ignoring_case(header.name, name)) continue;
    bool visible = std::all_of(header.value.begin(), header.value.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
    if (!visible) return std::nullopt;
    return header.value;
  }
  return std::nullopt;
}

Task<Result<std::optional<BodyChunk>>> next_body_chunk(HttpResponse& response) {
  Transfer& t = *response.transfer_;
  co_await wait_until(t, [&] { return !t.queue.empty() || t.finished; });
  std::vector<char> chunk;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(t.mutex);
    if (t.queue.empty()) {
      failure = t.failure;
    } else {
      chunk = std::move(t.queue.front());
      t.queue.pop_front();
      t.queued -= chunk.size();
    }
  }
  if (!chunk.empty()) {
    t.space.notify_one();
    co_return std::optional<BodyChunk>(BodyChunk(std::move(chunk), t.pool));
  }
  if (failure) co_return make_error(std::move(*failure));
  co_return std::optional<BodyChunk>();
}

Task<Result<std::string>> read_body_text(HttpResponse& response, size_t limit) {
  std::string bytes;
  while (bytes.size() < limit) {
    auto chunk = co_await next_body_chunk(response);
    if (!chunk) co_return make_error(chunk.error());
    if (!chunk.value()) break;
    const BodyChunk& data = *chunk.value();
    bytes.append(data.data(), std::min(data.size(), limit - bytes.size()));
  }
  co_return decode_body_text(bytes, read_response_header(response, "content-type").value_or(""));
}

// --- texts ------------------------------------------------------------------

namespace {

std::string charset_of(std::string_view content_type) {
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    size_t end = content_type.find(';', start + 1);
    std::string_view param = trim_blanks(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    size_t equals = param.find('=');
    if (equals != std::string_view::npos && equals_ignoring_case(trim_blanks(param.substr(0, equals)), "charset")) {
      std::string_view value = trim_blanks(param.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end;
  }
  return "";
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || equals_ignoring_case(charset, "utf-8") || equals_ignoring_case(charset, "utf8")) {
    return to_valid_utf8(bytes);
  }
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);

  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* next = buffer;
    size_t room = sizeof buffer;
    size_t result = iconv(converter, &in, &in_left, &next, &room);
    out.append(buffer, static_cast<size_t>(next - buffer));
    if (result != static_cast<size_t>(-1)) continue;
    int error = errno;
    if (error == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement, then go on after it.
    out += kReplacement;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (error != EILSEQ) break;
    ++in;
    --in_left;
  }
  char* next = buffer;
  size_t room = sizeof buffer;
  iconv(converter, nullptr, nullptr, &next, &room);
  out.append(buffer, static_cast<size_t>(next - buffer));
  iconv_close(converter);
  return to_valid_utf8(out);
}

std::string status_text(int code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", code);
  return std::string(digits) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

}  // namespace platform
