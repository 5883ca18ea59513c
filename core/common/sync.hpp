#pragma once
// A mutex that owns its data and carries its name. When a holder leaves by an
// exception the lock is marked poisoned, and the next `lock()` throws
// PoisonedError("<name> poisoned"), which ends the thread that meets it (the
// thread wrapper logs it). `lock_recover()` takes a poisoned lock over for the
// few locks that must stay usable (the settings lock).
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tallyhand {

class PoisonedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
            if (m_ && std::uncaught_exceptions() > exc_) m_->poisoned_ = true;
        }
        T& operator*() { return m_->value_; }
        T* operator->() { return &m_->value_; }
        const T& operator*() const { return m_->value_; }
        const T* operator->() const { return &m_->value_; }
        std::unique_lock<std::mutex>& raw() { return lk_; }

    private:
        friend class Mutex;
        Guard(Mutex* m, std::unique_lock<std::mutex> lk)
            : m_(m), lk_(std::move(lk)), exc_(std::uncaught_exceptions()) {}
        Mutex* m_;
        std::unique_lock<std::mutex> lk_;
        int exc_;
    };

    explicit Mutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

    Guard lock() {
        std::unique_lock<std::mutex> lk(mu_);
        if (poisoned_) throw PoisonedError(name_ + " poisoned");
        return Guard(this, std::move(lk));
    }
    Guard lock_recover() {
        std::unique_lock<std::mutex> lk(mu_);
        poisoned_ = false;
        return Guard(this, std::move(lk));
    }
    bool poisoned() const { return poisoned_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::mutex mu_;
    // Atomic so that poisoned() may be asked without holding the lock.
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace tallyhand
