#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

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
#include "platform/http_text.h"

extern "C" const unsigned char zorla_trusted_roots_pem[];
extern "C" const unsigned long zorla_trusted_roots_pem_size;

namespace platform {
namespace {

// What curl may read from the socket at once.
constexpr long kReceiveBufferSize = 256 * 1024;
// Body pieces are joined into chunks of this size; the reader takes only
// whole chunks, so that each write and each hand-over carries a full one.
constexpr size_t kChunkCapacity = 1024 * 1024;
// The transfer pauses when this much body data waits for the reader, and
// goes on once the reader has taken it down to half: one wake-up for
// several chunks.
constexpr size_t kQueueCapacity = 4 * 1024 * 1024;
constexpr size_t kQueueResume = kQueueCapacity / 2;

// The most that one response head may take, all its lines together.
constexpr size_t kMaxHeadBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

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

// The scheme of `url` in lower case; empty when it has none.
std::string url_scheme(std::string_view url) {
  std::string scheme;
  size_t end = url.find("://");
  if (end == std::string_view::npos) return scheme;
  for (char c : url.substr(0, end)) scheme.push_back(ascii_lower(c));
  return scheme;
}

// The absolute URL that `location` names, read against `base` as curl
// would read it when following.
Result<std::string> resolve_redirect(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return make_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) return make_error("Redirect to an unusable URL: " + std::string(curl_url_strerror(code)));
  std::string url(text);
  curl_free(text);
  return url;
}

// The proxy for a request by the URL's scheme; empty for none.
std::string proxy_for(const ProxySettings& proxies, const std::string& scheme) {
  if (scheme == "https" && !proxies.https.empty()) return proxies.https;
  if (scheme == "http" && !proxies.http.empty()) return proxies.http;
  return proxies.all;
}

std::string curl_error_text(CURLcode code) { return curl_easy_strerror(code); }

std::string head_too_large_text() {
  return "The response head is too large (more than " + std::to_string(kMaxHeadBytes / 1024) + " KiB)";
}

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
  // Every chunk that can be in flight: the queue's, the one being filled
  // and the one being written.
  static constexpr size_t kKept = kQueueCapacity / kChunkCapacity + 2;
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
  std::chrono::milliseconds partial_chunk_delay{};
  long max_redirects = 0;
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
  std::chrono::milliseconds partial_chunk_delay{};
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The read clock: it runs from the moment a request is sent and restarts
  // with every head and every piece of the body.
  std::atomic<int64_t> last_piece{0};
  std::atomic<bool> awaiting_server{false};
  std::atomic<bool> abandoned{false};
  bool timed_out = false;

  // The head being parsed (transfer thread only).
  HeadParser head;
  size_t head_bytes = 0;
  bool head_too_large = false;
  bool published = false;

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  std::condition_variable space;
  bool head_ready = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  std::optional<uint64_t> length;
  // Chunks in arrival order; the first `sealed` are complete and the
  // reader's to take, the one after them (if any) is being filled.
  std::deque<std::vector<char>> queue;
  size_t sealed = 0;
  size_t queued = 0;
  Clock::time_point filling_since{};  // first byte of the chunk being filled
  bool transfer_paused = false;
  bool finished = false;
  std::optional<std::string> failure;
  std::unique_ptr<Waiter> waiter;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

  void restart_clock() { last_piece.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // The chunk being filled is complete; under `mutex`.
  void seal() {
    if (queue.size() > sealed) ++sealed;
  }
  // The reader has something to take; under `mutex`.
  bool chunk_ready() const { return sealed > 0 || (finished && !queue.empty()); }

  // Wakes the reader; called with `mutex` held, resumes after it is released.
  std::unique_ptr<Waiter> take_waiter() { return std::move(waiter); }
};

}  // namespace http_detail

using http_detail::Transfer;

namespace {

// Makes the parsed head the response's head (transfer thread).
void publish_head(Transfer& t) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(t.mutex);
    t.status = t.head.status;
    t.headers = std::move(t.head.headers);
    t.length = announced_length(t.headers);
    t.head_ready = true;
    waiter = t.take_waiter();
  }
  t.published = true;
  t.restart_clock();
  if (waiter) waiter->resume();
}

// Ends a transfer whose answer is not wanted.
void abandon(Transfer& t) {
  {
    std::lock_guard lock(t.mutex);
    t.abandoned = true;
    t.queue.clear();
    t.sealed = 0;
    t.queued = 0;
  }
  t.space.notify_all();
}

// A redirect that is followed: one of the codes that name a new location,
// with the location given.
std::optional<std::string> redirect_location(int status, const std::vector<HttpHeader>& headers) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_case(header.name, "location") && !header.value.empty()) return header.value;
  }
  return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (t.published) return bytes;  // trailers
  t.head_bytes += bytes;
  if (t.head_bytes > kMaxHeadBytes) {
    t.head_too_large = true;
    return 0;
  }
  if (t.head.feed(std::string_view(data, bytes)) != HeadParser::Line::kEnd) return bytes;
  // A redirect ends here: its body is never waited for.
  bool redirect = redirect_location(t.head.status, t.head.headers).has_value();
  publish_head(t);
  return redirect ? 0 : bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes_taken = size * count;
  size_t bytes = bytes_taken;
  if (bytes == 0) return 0;
  if (!t.published) publish_head(t);
  std::unique_ptr<Waiter> waiter;
  {
    std::unique_lock lock(t.mutex);
    if (t.queued >= kQueueCapacity) {
      t.transfer_paused = true;
      t.space.wait(lock, [&] { return t.abandoned || t.queued <= kQueueResume; });
      t.transfer_paused = false;
    }
    if (t.abandoned) return 0;  // ends the transfer
    size_t sealed_before = t.sealed;
    while (bytes > 0) {
      if (t.queue.size() == t.sealed) {
        t.queue.push_back(t.pool->take());
        t.filling_since = Clock::now();
      }
      std::vector<char>& filling = t.queue.back();
      size_t room = kChunkCapacity - filling.size();
      size_t part = std::min(room, bytes);
      filling.insert(filling.end(), data, data + part);
      data += part;
      bytes -= part;
      t.queued += part;
      if (filling.size() >= kChunkCapacity) t.seal();
    }
    if (t.sealed > sealed_before) waiter = t.take_waiter();
  }
  t.restart_clock();
  if (waiter) waiter->resume();
  return bytes_taken;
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
    if (t.queue.size() > t.sealed && Clock::now() - t.filling_since >= t.partial_chunk_delay) {
      t.seal();
      waiter = t.take_waiter();
    }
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
  // curl turns away a single head line beyond its own limit as out of
  // memory, before any of it reaches us.
  if (t.head_too_large || (code == CURLE_OUT_OF_MEMORY && !t.published)) return head_too_large_text();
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
    if (t->head.status == 0) t->head.status = static_cast<int>(status);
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
  // Redirects are followed hop by hop in send_http_request.
  set(CURLOPT_FOLLOWLOCATION, 0L);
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
  // A transfer's thread is detached and may still be inside OpenSSL (curl's
  // TLS) when the process ends, so OpenSSL keeps its state until then
  // instead of freeing it under that thread from an exit handler.
  static const CURLcode global = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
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
  handle->partial_chunk_delay = settings.partial_chunk_delay;
  handle->max_redirects = settings.max_redirects;
  return HttpClient(std::move(handle));
}

HttpRequest make_get_request(std::string url) { return HttpRequest{"GET", std::move(url), {}}; }

void add_request_header(HttpRequest& request, std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  request.headers.push_back(std::move(line));
}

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
  if (transfer_) abandon(*transfer_);
}

int HttpResponse::status() const { return transfer_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }
std::optional<uint64_t> HttpResponse::content_length() const { return transfer_->length; }

namespace {

// Starts one exchange with `url` on a thread of its own: a handle of the
// client's settings, with the proxy for this URL's scheme.
Result<std::shared_ptr<Transfer>> start_transfer(const http_detail::ClientHandle& handle, const std::string& method,
                                                 const std::string& url, const std::vector<std::string>& headers) {
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_duphandle(handle.easy);
  if (t->easy == nullptr) return make_error(curl_error_text(CURLE_OUT_OF_MEMORY));
  t->request_headers = handle.request_headers;
  t->read_timeout = handle.read_timeout;
  t->partial_chunk_delay = handle.partial_chunk_delay;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(t->easy, option, value);
  };
  // The request's own header lines after the client's.
  if (!headers.empty()) {
    std::shared_ptr<curl_slist> list(nullptr, curl_slist_free_all);
    auto append = [&](const char* line) {
      curl_slist* longer = curl_slist_append(list.get(), line);
      if (longer == nullptr) return false;
      if (list == nullptr) list.reset(longer, curl_slist_free_all);
      return true;
    };
    for (const curl_slist* item = handle.request_headers.get(); item != nullptr; item = item->next) {
      if (!append(item->data)) return make_error(curl_error_text(CURLE_OUT_OF_MEMORY));
    }
    for (const std::string& line : headers) {
      if (!append(line.c_str())) return make_error(curl_error_text(CURLE_OUT_OF_MEMORY));
    }
    t->request_headers = list;
    set(CURLOPT_HTTPHEADER, list.get());
  }
  std::string proxy = proxy_for(handle.proxies, url_scheme(url));
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, handle.proxies.no_proxy.c_str());
  set(CURLOPT_URL, url.c_str());
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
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
  if (code != CURLE_OK) return make_error(curl_error_text(code));

  try {
    std::thread(run_transfer, t).detach();
  } catch (const std::system_error& error) {
    return make_error(std::string("cannot start the transfer thread: ") + error.what());
  }
  return t;
}

}  // namespace

Task<Result<HttpResponse>> send_http_request(const HttpClient& client, HttpRequest request) {
  const http_detail::ClientHandle& handle = *client.handle_;
  std::string url = std::move(request.url);
  // Once on https, a download never goes back to plain http.
  bool secure = url_scheme(url) == "https";
  for (long redirects = 0;; ++redirects) {
    auto started = start_transfer(handle, request.method, url, request.headers);
    if (!started) co_return make_error(started.error());
    std::shared_ptr<Transfer> t = std::move(*started);

    co_await wait_until(*t, [&] { return t->head_ready || t->finished; });
    std::string failure;
    {
      std::lock_guard lock(t->mutex);
      if (!t->head_ready) failure = t->failure.value_or("the transfer ended without a response");
    }
    if (!failure.empty()) co_return make_error(std::move(failure));

    auto location = redirect_location(t->status, t->headers);
    if (!location) co_return HttpResponse(std::move(t));
    abandon(*t);
    if (redirects >= handle.max_redirects) {
      co_return make_error("Maximum (" + std::to_string(handle.max_redirects) + ") redirects followed");
    }
    auto next = resolve_redirect(url, *location);
    if (!next) co_return make_error(next.error());
    std::string scheme = url_scheme(*next);
    if (scheme != "http" && scheme != "https") {
      co_return make_error("Redirect to a URL that is neither http nor https refused: " + *next);
    }
    if (secure && scheme == "http") co_return make_error("Redirect from https to plain http refused: " + *next);
    secure = secure || scheme == "https";
    url = std::move(*next);
  }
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
  co_await wait_until(t, [&] { return t.chunk_ready() || t.finished; });
  std::vector<char> chunk;
  std::optional<std::string> failure;
  bool resume_transfer = false;
  {
    std::lock_guard lock(t.mutex);
    if (t.queue.empty()) {
      failure = t.failure;
    } else {
      chunk = std::move(t.queue.front());
      t.queue.pop_front();
      if (t.sealed > 0) --t.sealed;
      t.queued -= chunk.size();
      resume_transfer = t.transfer_paused && t.queued <= kQueueResume;
    }
  }
  if (!chunk.empty()) {
    if (resume_transfer) t.space.notify_one();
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
