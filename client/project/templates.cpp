#include "templates.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <kainjow/mustache.hpp>
#include <optional>

#include "base/fd.h"
#include "base/syserror.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "variables.h"

namespace morl::client {

namespace mustache = kainjow::mustache;

namespace {

// The variables as the template library holds them: texts stay texts, booleans stay booleans
// (for sections), numbers and other scalars become the text YAML writes for them, null is
// false.
mustache::data dataOf(const yaml::Value& value) {
    if (value.is<std::string>())
        return mustache::data(value.as<std::string>());
    if (value.is<bool>())
        return mustache::data(value.as<bool>());
    if (value.is<yaml::Null>())
        return mustache::data(false);
    if (value.is<yaml::Sequence>()) {
        mustache::data list(mustache::data::type::list);
        for (const yaml::Value& item : value.as<yaml::Sequence>())
            list.push_back(dataOf(item));
        return list;
    }
    if (value.is<yaml::Mapping>()) {
        mustache::data object(mustache::data::type::object);
        for (const auto& [key, item] : value.as<yaml::Mapping>())
            object.set(key.is<std::string>() ? key.as<std::string>() : yaml::writtenScalar(key),
                       dataOf(item));
        return object;
    }
    return mustache::data(yaml::writtenScalar(value));
}

// Looks names up as the library does, and remembers the first one that is not defined.
class StrictContext : public mustache::basic_context<std::string> {
public:
    explicit StrictContext(const mustache::data* root) : inner_(root) {}
    void push(const mustache::data* data) override { inner_.push(data); }
    void pop() override { inner_.pop(); }
    const mustache::data* get(const std::string& name) const override {
        const mustache::data* found = inner_.get(name);
        if (found == nullptr && !missing)
            missing = name;
        return found;
    }
    // No partials: a template is one file.
    const mustache::data* get_partial(const std::string& name) const override {
        if (!missing)
            missing = "> " + name;
        return nullptr;
    }

    mutable std::optional<std::string> missing;

private:
    mustache::context<std::string> inner_;
};

// The 0-based line of text that holds the first tag naming name, or 0.
std::size_t tagLine(std::string_view text, std::string_view name) {
    for (std::size_t at = text.find("{{"); at != std::string_view::npos;
         at = text.find("{{", at + 2)) {
        std::size_t i = at + 2;
        while (i < text.size() &&
               std::string_view("#^/&{> ").find(text[i]) != std::string_view::npos)
            ++i;
        if (text.substr(i, name.size()) != name)
            continue;
        std::size_t after = i + name.size();
        if (after < text.size() && (text[after] == '}' || text[after] == ' '))
            return static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    }
    return 0;
}

// The line of the scalar value that reads text in the index-th document of content (for a
// block scalar, the first line of its text), or 0.
unsigned valueLine(const std::string& content, std::size_t index, std::string_view text) {
    yaml::Parser parser(content);
    const yaml::Tree* tree = yaml::documentAt(parser, index);
    if (tree == nullptr)
        return 0;
    for (const yaml::Node& node : tree->nodes)
        if (node.kind == yaml::NodeKind::scalar && tree->text(node) == text)
            return node.line + (node.style == yaml::ScalarStyle::block ? 1 : 0);
    return 0;
}

void appendList(std::string& out, const std::vector<std::string>& list) {
    if (list.empty()) {
        out += " []\n";
        return;
    }
    out += '\n';
    for (const std::string& item : list) {
        out += "        - ";
        yaml::appendText(out, item, 10);
    }
}

// A document in the daemon's layout, keeping whether its annotations have lists at all (an
// empty "blocks" list means something to the daemon; a missing one something else).
void appendDocument(std::string& out, const Document& doc) {
    out += "---\nkind: ";
    yaml::appendText(out, doc.Kind, 4);
    out += "id: ";
    yaml::appendText(out, doc.ID, 4);
    out += "annotations:\n    pwd: ";
    yaml::appendText(out, doc.Annotations.Pwd, 8);
    if (doc.Annotations.Triggers) {
        out += "    triggers:";
        appendList(out, *doc.Annotations.Triggers);
    }
    if (doc.Annotations.Blocks) {
        out += "    blocks:";
        appendList(out, *doc.Annotations.Blocks);
    }
    if (doc.Raw)
        yaml::appendEntries(out, *doc.Raw, 0);
}

yaml::Value* rawEntry(Document& doc, std::string_view key) {
    if (!doc.Raw)
        return nullptr;
    for (auto& [k, v] : *doc.Raw)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &v;
    return nullptr;
}

// Renders the texts of one document in place.
class DocumentRenderer {
public:
    DocumentRenderer(Renderer& renderer, const InputFile& file, std::size_t index,
                     std::vector<std::string>& problems)
        : renderer_(renderer), file_(file), index_(index), problems_(problems) {}

    bool changed = false;

    void text(std::string& value) {
        if (value.find("{{") == std::string::npos)
            return;
        std::size_t line = 0;
        Result<std::string> out = renderer_.render(value, line);
        if (!out) {
            unsigned start = valueLine(file_.content, index_, value);
            std::string place = file_.path;
            if (start != 0)
                place += ":" + std::to_string(start + line);
            problems_.push_back(place + ": " + out.error().text);
            return;
        }
        if (out.value() != value) {
            value = std::move(out).value();
            changed = true;
        }
    }

    void value(yaml::Value& v) {
        if (v.is<std::string>())
            text(v.as<std::string>());
        else if (v.is<yaml::Sequence>())
            for (yaml::Value& item : v.as<yaml::Sequence>())
                value(item);
        else if (v.is<yaml::Mapping>())
            for (auto& [key, item] : v.as<yaml::Mapping>())
                value(item);
    }

    void document(Document& doc) {
        text(doc.Kind);
        text(doc.ID);
        text(doc.Annotations.Pwd);
        for (auto* list : {&doc.Annotations.Triggers, &doc.Annotations.Blocks})
            if (*list)
                for (std::string& item : **list)
                    text(item);
        if (doc.Raw)
            for (auto& [key, item] : *doc.Raw)
                value(item);
    }

private:
    Renderer& renderer_;
    const InputFile& file_;
    std::size_t index_;
    std::vector<std::string>& problems_;
};

// A file document's template, rendered, becomes its content.
Result<void> expandTemplate(Document& doc, const std::string& where, Renderer& renderer,
                            const std::string& sourceDir) {
    yaml::Value* entry = rawEntry(doc, "template");
    if (entry == nullptr)
        return {};
    if (rawEntry(doc, "content") != nullptr || rawEntry(doc, "source") != nullptr)
        return Error{where + ": template goes with neither content nor source"};
    if (!entry->is<std::string>() || entry->as<std::string>().empty())
        return Error{where + ": template must be the path of a file in the project directory"};
    std::string path = entry->as<std::string>();
    Result<std::string> text = readBeneath(sourceDir, path);
    if (!text)
        return Error{where + ": template " + path + ": " + text.error().text};
    std::size_t line = 0;
    Result<std::string> content = renderer.render(text.value(), line);
    if (!content)
        return Error{path + ":" + std::to_string(line + 1) + ": " + content.error().text +
                     " (template of " + where + ")"};
    for (auto& [key, value] : *doc.Raw) {
        if (key.is<std::string>() && key.as<std::string>() == "template") {
            key = yaml::Value(std::string("content"));
            value = yaml::Value(std::move(content).value());
        }
    }
    return {};
}

} // namespace

struct Renderer::Impl {
    yaml::Mapping values;
    std::function<yaml::Mapping()> facts;
    std::optional<mustache::data> data;
};

Renderer::Renderer(yaml::Mapping values, std::function<yaml::Mapping()> facts)
    : impl_(new Impl{std::move(values), std::move(facts), std::nullopt}) {}

Renderer::~Renderer() = default;

Result<std::string> Renderer::render(std::string_view text, std::size_t& line) {
    line = 0;
    if (text.find("{{") == std::string_view::npos)
        return std::string(text);
    if (!impl_->data) {
        yaml::Mapping all = impl_->values;
        all.emplace_back(yaml::Value(std::string(factsName)),
                         yaml::Value(impl_->facts ? impl_->facts() : yaml::Mapping{}));
        impl_->data = dataOf(yaml::Value(std::move(all)));
    }
    mustache::mustache tmpl{std::string(text)};
    if (!tmpl.is_valid())
        return Error{"template error: " + tmpl.error_message()};
    tmpl.set_custom_escape([](const std::string& s) { return s; });
    StrictContext context(&*impl_->data);
    std::string out = tmpl.render(context);
    if (context.missing) {
        line = tagLine(text, *context.missing);
        if (context.missing->starts_with("> "))
            return Error{"partial " + context.missing->substr(2) + ": partials are not supported"};
        return Error{"variable " + *context.missing + " is not defined"};
    }
    if (!tmpl.is_valid())
        return Error{"template error: " + tmpl.error_message()};
    return out;
}

Result<std::string> readBeneath(const std::string& dir, const std::string& path) {
    if (path.empty() || path.front() == '/')
        return Error{"must be relative to the project directory"};
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, "..") == 0)
            return Error{"must not have a \"..\" component"};
        start = end + 1;
    }
    Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return systemError("open", dir, errno);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    Fd fd(static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
    if (!fd.valid()) {
        if (errno == EXDEV)
            return Error{"leads outside the project directory " + dir};
        return systemError("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return systemError("stat", path, errno);
    if (!S_ISREG(info.st_mode))
        return Error{"not a regular file"};
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return out;
        else if (errno != EINTR)
            return systemError("read", path, errno);
    }
}

Result<void> renderFile(InputFile& file, Renderer& renderer, const std::string& sourceDir) {
    std::vector<std::string> problems;
    bool changed = false;
    for (std::size_t i = 0; i < file.docs.size(); ++i) {
        Document& doc = file.docs[i];
        DocumentRenderer texts(renderer, file, i, problems);
        texts.document(doc);
        changed = changed || texts.changed;
        if (doc.Kind == "file" && rawEntry(doc, "template") != nullptr) {
            std::string where = file.path;
            if (unsigned line = documentLine(file.content, i, "template"))
                where += ":" + std::to_string(line);
            if (Result<void> r = expandTemplate(doc, where, renderer, sourceDir); !r)
                problems.push_back(r.error().text);
            changed = true;
        }
    }
    if (!problems.empty()) {
        std::string text;
        for (const std::string& problem : problems)
            text += (text.empty() ? "" : "\n") + problem;
        return Error{text};
    }
    if (!changed)
        return {};
    file.chunk.clear();
    for (Document& doc : file.docs) {
        doc.Hash = hashDoc(normalisedForm(doc));
        appendDocument(file.chunk, doc);
    }
    return {};
}

} // namespace morl::client
