#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morl {

// An expected failure, carried as its text. Texts that come from the system (strerror, an
// exit status) are kept unchanged, since they reach the client as they are.
struct Error {
    std::string text;
};

// No value: success. A value: the failure.
using MaybeError = std::optional<Error>;

// A value or the failure that prevented it.
template <class T> class Result {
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

} // namespace morl
