#include "document_checks.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "documents/yaml/parser.h"

namespace morl::client {

namespace fs = std::filesystem;

namespace {

// The value of key in a mapping, or an empty reference.
yaml::NodeRef valueOf(yaml::NodeRef mapping, std::string_view key) {
    for (yaml::NodeRef k = mapping.firstChild(); k && k.next(); k = k.next().next())
        if (k.node().kind == yaml::NodeKind::scalar && k.text() == key)
            return k.next();
    return {};
}

bool isPlainDecimal(yaml::NodeRef value) {
    if (!value || value.node().kind != yaml::NodeKind::scalar ||
        value.node().style != yaml::ScalarStyle::plain || !value.tag().empty())
        return false;
    std::string_view text = value.text();
    if (text.empty() || text.front() == '0')
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool beneath(const fs::path& root, const fs::path& path) {
    auto [end, at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return end == root.end() && at != path.end();
}

// Why source leads outside pwd, or nothing. A source that does not exist yet is judged by its
// name alone; the kind reports it missing.
std::optional<std::string> sourceEscape(const std::string& source, const std::string& pwd) {
    if (!source.empty() && source.front() == '/')
        return "source " + source + " must be relative to the project directory " + pwd;
    fs::path root = fs::path(pwd).lexically_normal();
    fs::path named = (root / source).lexically_normal();
    if (!beneath(root, named))
        return "source " + source + " leads outside the project directory " + pwd;
    std::error_code ec;
    fs::path realRoot = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    fs::path real = fs::canonical(named, ec);
    if (!ec && !beneath(realRoot, real))
        return "source " + source + " leads outside the project directory " + pwd +
               " (through a symbolic link, to " + real.string() + ")";
    return std::nullopt;
}

} // namespace

void checkShippedFields(const InputFile& file, const std::string& pwd,
                        std::vector<std::string>& problems) {
    yaml::Parser parser(file.content);
    for (std::size_t index = 0; index < file.docs.size(); ++index) {
        Result<const yaml::Tree*> tree = parser.next();
        if (!tree || tree.value() == nullptr)
            return;
        yaml::NodeRef root{tree.value(), 0};
        if (root.node().kind != yaml::NodeKind::mapping)
            continue;
        const std::string& kind = file.docs[index].Kind;
        auto where = [&](yaml::NodeRef node) {
            return file.path + ":" + std::to_string(node.node().line) + ": document " +
                   std::to_string(index + 1) + ": ";
        };
        if (kind != "file" && kind != "directory")
            continue;
        if (yaml::NodeRef mode = valueOf(root, "mode"); isPlainDecimal(mode)) {
            std::string digits(mode.text());
            problems.push_back(where(mode) + "mode: " + digits + " is read as the decimal number " +
                               digits + ", not as permission bits; write mode: \"" +
                               (digits.size() < 4 ? "0" : "") + digits + "\"");
        }
        if (kind != "file")
            continue;
        yaml::NodeRef source = valueOf(root, "source");
        if (!source || source.node().kind != yaml::NodeKind::scalar)
            continue;
        if (std::optional<std::string> escape = sourceEscape(std::string(source.text()), pwd))
            problems.push_back(where(source) + *escape);
    }
}

} // namespace morl::client
