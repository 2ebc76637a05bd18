#pragma once
// A value behind a mutex that is left poisoned when a holder fails (an exception
// leaves the scope while the lock is held). Later lock() calls then report the
// poisoning instead of handing out state that may be half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/result.h"

namespace qm {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}

  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  // Fails with "lock poisoned" when an earlier holder failed.
  Result<Lock> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail("lock poisoned");
    }
    return Lock(this);
  }
  // For the few callers that may skip a poisoned holder's damage.
  Lock lock_ignoring_poison() {
    mutex_.lock();
    return Lock(this);
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace qm
