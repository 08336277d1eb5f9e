#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morl::yaml {

// A point in time as written: civil date and time in its own offset from UTC. Kept as
// written (not converted to UTC) because the written form keeps the offset.
struct Timestamp {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0; // fraction of the second, 0..999'999'999
    int offsetMinutes = 0;        // east of UTC; 0 is written "Z"

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>; // in the order read

struct Null {
    friend bool operator==(Null, Null) { return true; }
};

// A typed YAML value: what a plain scalar resolves to, a text, or a collection.
struct Value {
    using Variant = std::variant<Null, bool, std::int64_t, std::uint64_t, double, Timestamp,
                                 std::string, Sequence, Mapping>;
    Variant v;

    Value() = default;
    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, Value>)Value(T&& x)
        : v(std::forward<T>(x)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }
    template <class T> T& as() { return std::get<T>(v); }
};

} // namespace morl::yaml
