#include "document_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/syserror.h"
#include "documents/yaml/parser.h"
#include "input_files.h"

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

const std::string* textField(const Document& doc, std::string_view key) {
    if (!doc.Raw)
        return nullptr;
    for (const auto& [k, v] : *doc.Raw)
        if (k.is<std::string>() && k.as<std::string>() == key && v.is<std::string>())
            return &v.as<std::string>();
    return nullptr;
}

// Why source leads outside dir, or nothing: opened as the file kind opens it, beneath dir
// with every symbolic link resolved inside it. A source that does not exist yet is judged by
// its name alone; the kind reports it missing.
std::optional<std::string> sourceEscape(const std::string& source, const std::string& dir) {
    if (!source.empty() && source.front() == '/')
        return "source " + source + " must be relative to the project directory " + dir;
    Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return std::nullopt;
    Fd fd = openBeneath(root.get(), source, O_PATH);
    if (fd.valid() || errno != EXDEV)
        return std::nullopt;
    std::string text = "source " + source + " leads outside the project directory " + dir;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::path(dir) / source, ec);
    fs::path named = (fs::path(dir) / source).lexically_normal();
    if (!ec && real != named)
        text += " (through a symbolic link, to " + real.string() + ")";
    return text;
}

} // namespace

void checkShippedFields(const Document& doc, std::size_t index, const DocumentSource& source,
                        const TemplateFiles& files, std::vector<std::string>& problems) {
    auto where = [&](yaml::NodeRef node) {
        return source.name + ":" + std::to_string(node.node().line) + ": document " +
               std::to_string(index + 1) + ": ";
    };
    const yaml::NodeRef root = source.root;
    if (root.node().kind != yaml::NodeKind::mapping)
        return;
    if (doc.Kind == "file" || doc.Kind == "directory") {
        if (yaml::NodeRef mode = valueOf(root, "mode"); isPlainDecimal(mode)) {
            std::string digits(mode.text());
            problems.push_back(where(mode) + "mode: " + digits + " is read as the decimal number " +
                               digits + ", not as permission bits; write mode: \"" +
                               (digits.size() < 4 ? "0" : "") + digits + "\"");
        }
    }
    const std::string* named = textField(doc, "source");
    if (named == nullptr || files.dir.empty())
        return;
    yaml::NodeRef at = valueOf(root, "source");
    if (doc.Kind == "file") {
        if (std::optional<std::string> escape = sourceEscape(*named, files.dir)) {
            problems.push_back(where(at ? at : root) + *escape);
            return;
        }
    }
    // Whatever reads it, a source is the project's own file.
    if (files.trust != nullptr && !named->empty() && named->front() != '/')
        if (Result<void> r = checkUnchangeable(*files.trust, files.dir + "/" + *named, "source");
            !r)
            problems.push_back(where(at ? at : root) + r.error().text);
}

} // namespace morl::client
