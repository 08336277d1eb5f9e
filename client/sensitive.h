#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/project/project.h"
#include "documents/document.h"

namespace morl::client {

// What stands for a secret wherever the client would show one.
inline constexpr std::string_view sensitiveMark = "(sensitive)";

// Values shorter than this are not masked: they would hide ordinary words and numbers, and
// give away nothing worth the guess.
inline constexpr std::size_t minSensitiveBytes = 4;

// Replaces every occurrence of a sensitive variable's value in a text by "(sensitive)". One
// pass over the text, the longest value that starts at a place winning, so a value that holds
// another, or the mark itself, never leaves part of a secret behind.
class Masker {
public:
    Masker() = default;
    explicit Masker(std::vector<std::string> values);

    std::string operator()(std::string_view text) const;
    bool empty() const { return values_.empty(); }

private:
    std::vector<std::string> values_; // longest first
    std::array<std::uint8_t, 256> first_{};
};

// The values of a project's secrets, once it has been read.
inline std::vector<std::string> sensitiveValuesOf(const Project& project) {
    return project.sensitiveValues;
}

// The top-level fields a document lists in its "sensitive" field.
std::vector<std::string> sensitiveFields(const Document& doc);

// A document's normalised form with the value of every field that sensitive names shown as
// "(sensitive)".
std::string maskedForm(std::string_view normalised, const std::vector<std::string>& sensitive);

} // namespace morl::client
