/*
 * Carries either a value or an error as a return value; err() wraps the failing side so that it
 * converts to a Result whose error type can be built from it. Callers test ok() before reaching
 * for value() or error(), and the asserts catch a wrong guess in builds without NDEBUG. The void
 * form keeps a flag beside a default-constructed error instead of a variant.
 */
#pragma once
// A value or an error. Small on purpose: operations that can fail return one of
// these instead of throwing, and callers decide whether the error reaches a user.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tallyhand {

template <class E>
struct Err {
    E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}
// Preferred over the template for string literals, so the error owns its text.
inline Err<std::string> err(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    // Built by index rather than by type, because T and E may both be std::string.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class E2>
    Result(Err<E2> e) : error_(E(std::move(e.error))), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(failed_);
        return error_;
    }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace tallyhand
