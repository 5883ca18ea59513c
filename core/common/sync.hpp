#pragma once
// A mutex that owns its data and carries its name and its place in the lock
// order. When a holder leaves by an exception the lock is marked poisoned, and
// the next `lock()` throws PoisonedError("<name> poisoned"), which ends the
// thread that meets it (the thread wrapper logs it). `lock_recover()` takes a
// poisoned lock over for the few locks that must stay usable (the settings
// lock).
//
// Every lock names its place in the one lock order (the table in
// core/common/lock_order.cpp). Builds without NDEBUG keep a per-thread record
// of the locks held and abort when a thread takes a lock that does not come
// after every lock it already holds: an inverted pair is a deadlock waiting
// for the wrong moment, so it is caught on the first run that takes it, not on
// the rare one that hangs.
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/common/lock_order.hpp"

namespace tallyhand {

class PoisonedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace lock_order {
#ifndef NDEBUG
// Aborts, naming both locks, when `id` does not come after every lock this
// thread holds; asked before waiting, so an inversion aborts instead of
// hanging.
void check(LockId id, const std::string& name);
void note_held(const void* lock, LockId id, const std::string& name);
void note_released(const void* lock);
#else
inline void check(LockId, const std::string&) {}
inline void note_held(const void*, LockId, const std::string&) {}
inline void note_released(const void*) {}
#endif
}  // namespace lock_order

template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lk_(std::move(o.lk_)), exc_(o.exc_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_) return;
            if (std::uncaught_exceptions() > exc_) m_->poisoned_ = true;
            lock_order::note_released(m_);
        }
        T& operator*() { return m_->value_; }
        T* operator->() { return &m_->value_; }
        const T& operator*() const { return m_->value_; }
        const T* operator->() const { return &m_->value_; }

    private:
        friend class Mutex;
        Guard(Mutex* m, std::unique_lock<std::mutex> lk)
            : m_(m), lk_(std::move(lk)), exc_(std::uncaught_exceptions()) {}
        Mutex* m_;
        std::unique_lock<std::mutex> lk_;
        int exc_;
    };

    Mutex(std::string name, LockId id, T value = T{}) : name_(std::move(name)), id_(id), value_(std::move(value)) {}

    Guard lock() {
        std::unique_lock<std::mutex> lk = acquire();
        if (poisoned_) {
            lk.unlock();
            lock_order::note_released(this);
            throw PoisonedError(name_ + " poisoned");
        }
        return Guard(this, std::move(lk));
    }
    Guard lock_recover() {
        std::unique_lock<std::mutex> lk = acquire();
        poisoned_ = false;
        return Guard(this, std::move(lk));
    }
    // Runs `fn` on the value under the lock and returns what it returns (by
    // value, so nothing of the table leaves the lock); `see` hands it the value
    // read-only. The owners of the shared tables offer their multi-step
    // sections through these.
    template <class Fn>
    auto with(Fn&& fn) {
        auto guard = lock();
        return std::forward<Fn>(fn)(*guard);
    }
    template <class Fn>
    auto see(Fn&& fn) {
        auto guard = lock();
        return std::forward<Fn>(fn)(std::as_const(*guard));
    }
    bool poisoned() const { return poisoned_; }
    const std::string& name() const { return name_; }
    LockId id() const { return id_; }

private:
    std::unique_lock<std::mutex> acquire() {
        lock_order::check(id_, name_);
        std::unique_lock<std::mutex> lk(mu_);
        lock_order::note_held(this, id_, name_);
        return lk;
    }

    std::string name_;
    LockId id_;
    std::mutex mu_;
    // Atomic so that poisoned() may be asked without holding the lock.
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace tallyhand
