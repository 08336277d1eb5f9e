/*
 * Reads, extends and applies the list of secret fields that a document carries in its own Raw
 * entries. What addSensitiveFields writes under the "sensitive" key is what sensitiveFieldsOf
 * later reads and maskedDocument masks by, so the names must be added before a masked copy is
 * made.
 */
#include "sensitive.h"

#include <algorithm>

namespace morl::client {

namespace {

yaml::Value* entry(yaml::Mapping& raw, std::string_view key) {
    for (auto& [k, v] : raw)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &v;
    return nullptr;
}

} // namespace

std::vector<std::string> sensitiveFieldsOf(const Document& doc) {
    std::vector<std::string> fields;
    if (!doc.Raw)
        return fields;
    for (const auto& [key, value] : *doc.Raw)
        if (key.is<std::string>() && key.as<std::string>() == sensitiveField &&
            value.is<yaml::Sequence>())
            for (const yaml::Value& item : value.as<yaml::Sequence>())
                if (item.is<std::string>())
                    fields.push_back(item.as<std::string>());
    return fields;
}

void addSensitiveFields(Document& doc, const std::set<std::string>& fields) {
    if (fields.empty())
        return;
    if (!doc.Raw)
        doc.Raw.emplace();
    yaml::Value* list = entry(*doc.Raw, sensitiveField);
    // A declared list that is no list of texts is the field check's to refuse; it is kept.
    if (list != nullptr && !list->is<yaml::Sequence>())
        return;
    // The set sorts and drops duplicates: a declared list of token and mode with fields content
    // and token becomes content, mode, token.
    std::set<std::string> all(fields);
    yaml::Sequence items;
    if (list != nullptr) {
        for (const yaml::Value& item : list->as<yaml::Sequence>()) {
            // Nothing has been written to doc yet, so one item that is not a text leaves the
            // declared list exactly as it was.
            if (!item.is<std::string>())
                return;
            all.insert(item.as<std::string>());
        }
    }
    for (const std::string& field : all)
        items.emplace_back(field);
    if (list != nullptr)
        *list = yaml::Value(std::move(items));
    else
        doc.Raw->emplace_back(yaml::Value(std::string(sensitiveField)),
                              yaml::Value(std::move(items)));
}

Document maskedDocument(const Document& doc) {
    Document masked = doc;
    std::vector<std::string> fields = sensitiveFieldsOf(doc);
    if (!masked.Raw || fields.empty())
        return masked;
    // The list itself is passed over, so the copy still shows which fields are hidden even if the
    // list names "sensitive".
    for (auto& [key, value] : *masked.Raw)
        if (key.is<std::string>() && key.as<std::string>() != sensitiveField &&
            std::find(fields.begin(), fields.end(), key.as<std::string>()) != fields.end())
            value = yaml::Value(std::string(sensitiveShown));
    return masked;
}

} // namespace morl::client
