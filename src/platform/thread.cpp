/*
 * Starts POSIX threads from a heap-held ThreadStart, names them, runs each body under
 * run_guarded_on_thread, and joins or detaches a thread at most once through its joinable flag.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <thread>

#include "platform/stop.h"

namespace platform {
namespace detail {
namespace {

void* thread_entry(void* raw) {
  // Takes ownership of the block allocated in start_raw_thread, so it is freed when the thread
  // ends, whether or not the body stopped.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Linux thread names hold at most 15 characters plus the NUL, and a longer one makes
  // pthread_setname_np fail, so it is cut.
  if (start->name) pthread_setname_np(pthread_self(), start->name->substr(0, 15).c_str());
  run_guarded_on_thread(start->body);
  return nullptr;
}

}  // namespace

Result<RawThread> start_raw_thread(ThreadStart start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (start.stack_size) {
    int rc = pthread_attr_setstacksize(&attr, *start.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return make_error(std::strerror(rc));
    }
  }
  auto* owned = new ThreadStart(std::move(start));
  pthread_t id;
  int rc = pthread_create(&id, &attr, thread_entry, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Creation failed, so thread_entry will never run to free the block.
    delete owned;
    return make_error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  return RawThread{static_cast<unsigned long>(id), true};
}

void join_raw_thread(RawThread& thread) {
  if (!thread.joinable) return;
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
  thread.joinable = false;
}

void detach_raw_thread(RawThread& thread) {
  if (!thread.joinable) return;
  pthread_detach(static_cast<pthread_t>(thread.id));
  thread.joinable = false;
}

}  // namespace detail

void pause_thread(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace platform
