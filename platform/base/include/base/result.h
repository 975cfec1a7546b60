// How failure travels in every tool: as a value, up to `main`, which alone prints and picks the
// exit status. An error names its domain (what kind of trouble, for `main` to map to a status)
// and carries the message meant for the caller.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lb {

struct Error {
    std::string domain;
    std::string message;
};

// Domains the platform itself raises; each tool adds its own.
inline constexpr const char* kOutOfMemory = "memory";
inline constexpr const char* kOutputLost = "output";

inline Error outOfMemory() { return Error{kOutOfMemory, "out of memory"}; }
inline bool isOutOfMemory(const Error& error) { return error.domain == kOutOfMemory; }

// A value or an error (GCC 12's C++20 has no std::expected).
template <class T>
class [[nodiscard]] Result {
   public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    bool has_value() const { return ok(); }  // reads like std::optional at call sites
    explicit operator bool() const { return ok(); }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

   private:
    std::variant<T, Error> state_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
   public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

   private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace lb
