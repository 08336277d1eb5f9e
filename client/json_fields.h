#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

namespace morl::client {

// A field of a JSON object that another morl printed: its text, or empty when it is missing
// or not a string.
inline std::string_view textOf(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string_view(value->get_string())
                                                  : std::string_view();
}

// A count of a JSON object that another morl printed: 0 when it is missing, negative or not a
// number.
inline std::uint64_t countOf(const boost::json::object& counts, std::string_view key) {
    const boost::json::value* value = counts.if_contains(key);
    if (value == nullptr)
        return 0;
    if (value->is_uint64())
        return value->get_uint64();
    return value->is_int64() && value->get_int64() > 0
               ? static_cast<std::uint64_t>(value->get_int64())
               : 0;
}

} // namespace morl::client
