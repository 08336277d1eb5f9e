/*
 * Hides secrets in two ways: by value, anywhere in a text, and by field name, in a document's
 * normalised form. The masker prepares its values and a table of their first bytes once, then
 * scans each text against them. For documents, the names that sensitiveFields collects are what
 * maskedForm expects as its list.
 */
#include "sensitive.h"

#include <algorithm>
#include <cstring>

#include "planner.h"

namespace morl::client {

Masker::Masker(std::vector<std::string> values) {
    for (std::string& value : values)
        if (value.size() >= minSensitiveBytes)
            values_.push_back(std::move(value));
    // The search takes the first match, so this order makes it the longest: with "secret" and
    // "secret12" known, "secret12" becomes one mark instead of a mark followed by "12".
    std::sort(values_.begin(), values_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    // front() needs a value that is not empty, which the minimum length above ensures.
    for (const std::string& value : values_)
        first_[static_cast<unsigned char>(value.front())] = 1;
}

std::string Masker::operator()(std::string_view text) const {
    if (values_.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (first_[static_cast<unsigned char>(text[at])] == 0) {
            ++at;
            continue;
        }
        const std::string* found = nullptr;
        for (const std::string& value : values_)
            if (value.size() <= text.size() - at &&
                std::memcmp(text.data() + at, value.data(), value.size()) == 0) {
                found = &value;
                break;
            }
        if (found == nullptr) {
            ++at;
            continue;
        }
        // copied is the end of the last value replaced. With "pass" known, "x=pass;" appends "x="
        // and the mark, moves both positions to 6, and leaves ";" for the append after the loop.
        out.append(text.substr(copied, at - copied)).append(sensitiveMark);
        at += found->size();
        copied = at;
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> sensitiveFields(const Document& doc) {
    std::vector<std::string> names;
    if (!doc.Raw)
        return names;
    for (const auto& [key, value] : *doc.Raw) {
        if (!key.is<std::string>() || key.as<std::string>() != "sensitive")
            continue;
        // A single name or a list of names is accepted; items that are not texts are passed over.
        if (value.is<std::string>())
            names.push_back(value.as<std::string>());
        else if (value.is<yaml::Sequence>())
            for (const yaml::Value& item : value.as<yaml::Sequence>())
                if (item.is<std::string>())
                    names.push_back(item.as<std::string>());
    }
    return names;
}

std::string maskedForm(std::string_view normalised, const std::vector<std::string>& sensitive) {
    if (sensitive.empty())
        return std::string(normalised);
    std::string out;
    for (const Field& field : fieldsOf(normalised)) {
        // A named field shrinks to one line, however long its text was.
        if (std::find(sensitive.begin(), sensitive.end(), field.key) == sensitive.end())
            out += field.text;
        else
            out += field.key + ": " + std::string(sensitiveMark) + "\n";
    }
    return out;
}

} // namespace morl::client
