#pragma once
// A mutual-exclusion lock with a poisoned mark: a stop that unwinds through
// a held guard marks the lock for the rest of the run, and every later
// holder learns of it.
#include <exception>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class LockGuard;

template <class T>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

 private:
  friend class LockGuard<T>;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

template <class T>
class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(PoisonLock<T>& lock)
      : lock_(&lock), unwinding_at_entry_(std::uncaught_exceptions()) {
    lock_->mutex_.lock();
    poisoned_ = lock_->poisoned_;
  }
  LockGuard(LockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)),
        unwinding_at_entry_(other.unwinding_at_entry_),
        poisoned_(other.poisoned_) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() { release(); }

  // True when a holder before this one stopped inside the locked region.
  bool poisoned() const { return poisoned_; }
  T& operator*() { return lock_->value_; }
  T* operator->() { return &lock_->value_; }

  void release() {
    if (lock_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_at_entry_) lock_->poisoned_ = true;
    lock_->mutex_.unlock();
    lock_ = nullptr;
  }

 private:
  PoisonLock<T>* lock_;
  int unwinding_at_entry_;
  bool poisoned_ = false;
};

// Takes the lock; the guard tells whether it is poisoned and still gives
// access to the value.
template <class T>
LockGuard<T> acquire_lock(PoisonLock<T>& lock) {
  return LockGuard<T>(lock);
}

template <class T>
void release_lock(LockGuard<T>& guard) {
  guard.release();
}

}  // namespace platform
