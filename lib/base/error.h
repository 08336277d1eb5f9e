#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morl {

// An expected failure: its text and, when the system reported it, the errno. Texts that come
// from the system (strerror, an exit status) are kept unchanged, since they reach the client
// as they are.
struct [[nodiscard]] Error {
    std::string text;
    int errnum = 0; // 0 when no system call failed
};

// A value or the failure that prevented it. `if (result)` means success, for every T.
template <class T = void> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// Success without a value (`return {};`) or the failure.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

} // namespace morl
