/*
 * Renders Mustache templates in two passes: Parser turns the text into a tree of nodes, then
 * Renderer walks the tree and appends to one output string. Names are looked up through a stack of
 * frames that grows by one while a section's children are rendered. Nodes hold views into the
 * template and frames hold pointers to values, so both must stay alive and in place during a
 * render. It is stricter than usual Mustache: an undefined name is an error, partials are refused
 * and nothing is HTML-escaped. Syntax errors and render errors alike report where their tag
 * stands. resolveName offers the same lookup without a template.
 */
#include "mustache.h"

#include <algorithm>
#include <vector>

#include "documents/yaml/emitter.h"

namespace morl::client {

namespace {

// Sections nested deeper than this are refused: rendering recurses once per level.
constexpr std::size_t maxNesting = 1000;

enum class TagType { text, variable, section, inverted };

// children is filled for sections and inverted sections and stays empty for the other types.
struct Node {
    TagType type = TagType::text;
    std::string_view text;  // the text itself, or the tag's name
    std::size_t offset = 0; // where the tag starts in the template
    std::vector<Node> children;
};

// Line ends are left out on purpose: the test for a tag alone on its line must stop at them.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Takes line ends off too, so the name in a tag may stand on a line of its own.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Counts from the start of the text, which is fine as it runs on errors alone. The column starts
// at 1 and counts bytes: in "ab\n{{x" the tag's offset 3 is column 1, as its line starts at 3.
TemplatePlace placeOf(std::string_view text, std::size_t offset) {
    TemplatePlace place;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++place.line;
            lineStart = i + 1;
        }
    }
    place.column = offset - lineStart + 1;
    return place;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<std::vector<Node>> parse(TemplatePlace& place) {
        std::vector<Node> root;
        // The open sections and their children, innermost last. Nodes are only ever added to
        // the innermost, so none of these pointers moves while it is held.
        std::vector<std::vector<Node>*> open = {&root};
        // Grows and shrinks together with open, which has one entry more, for the root. It gives
        // the name a closing tag must match and the place of a section left open.
        std::vector<const Node*> sections;
        std::string open_ = "{{", close_ = "}}";
        // The text before a tag is added when that tag is met, so the stretch from here to the tag
        // has not been given to a node yet.
        std::size_t textStart = 0; // of the text not yet taken
        std::size_t pos = 0;
        auto fail = [&](std::size_t offset, const std::string& why) -> Error {
            place = placeOf(text_, offset);
            return Error{"template error: " + why};
        };
        for (;;) {
            std::size_t at = text_.find(open_, pos);
            if (at == std::string_view::npos) {
                addText(*open.back(), textStart, text_.size());
                break;
            }
            std::size_t inner = at + open_.size();
            char sigil = inner < text_.size() ? text_[inner] : '\0';
            // The closing depends on the sigil: "{{=<% %>=}}" ends at "=}}" and "{{{x}}}" at
            // "}}}", so that the extra brace is not left behind as text. Once the delimiters are
            // <% and %>, the latter form is written <%{x}%>.
            std::string closing = close_;
            if (sigil == '=')
                closing = "=" + close_;
            else if (sigil == '{')
                closing = "}" + close_;
            bool hasSigil =
                std::string_view("#^/!=&{>").find(sigil) != std::string_view::npos && sigil != '\0';
            std::size_t nameStart = inner + (hasSigil ? 1 : 0);
            // The first closing found ends the tag, even inside a comment, so a comment cannot
            // contain the closing delimiter.
            std::size_t end = text_.find(closing, nameStart);
            if (end == std::string_view::npos)
                return fail(at, "a tag opened here is not closed with " + closing);
            std::size_t tagEnd = end + closing.size();
            std::string_view name = trimmed(text_.substr(nameStart, end - nameStart));

            // A section, comment or delimiter tag alone on its line takes the line with it.
            bool canStand =
                std::string_view("#^/!=>").find(sigil) != std::string_view::npos && sigil != '\0';
            // At offset 0 there is nothing to search, and at - 1 would wrap round to the largest
            // value, making rfind search the whole text and find a later line end.
            std::size_t newline = at == 0 ? std::string_view::npos : text_.rfind('\n', at - 1);
            std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
            std::size_t after = tagEnd;
            bool standalone = canStand;
            for (std::size_t i = lineStart; standalone && i < at; ++i)
                standalone = isBlank(text_[i]);
            if (standalone) {
                // The blanks after the tag are skipped on trial: after counts only if a line end
                // or the end of the text follows, else the text goes on at tagEnd and keeps them.
                while (after < text_.size() && isBlank(text_[after]))
                    ++after;
                if (text_.substr(after, 1) == "\n")
                    after += 1;
                else if (text_.substr(after, 2) == "\r\n")
                    after += 2;
                else if (after != text_.size())
                    standalone = false;
            }
            if (standalone) {
                // Stops at the line's start, which drops the indentation. In "a\n  {{#s}}\nb" the
                // tag is at 4 and its line starts at 2, so "a\n" is kept and the text goes on at
                // 11, with "b".
                addText(*open.back(), textStart, lineStart);
                textStart = pos = after;
            } else {
                addText(*open.back(), textStart, at);
                textStart = pos = tagEnd;
            }

            switch (sigil) {
            case '!':
                break;
            case '=': {
                std::string_view delimiters = name;
                std::size_t gap = 0;
                // For "<% %>" the gap is at 2, giving "<%" and, once trimmed, "%>". A single word
                // leaves the second part empty and is refused below.
                while (gap < delimiters.size() && !isBlank(delimiters[gap]))
                    ++gap;
                std::string_view first = delimiters.substr(0, gap);
                std::string_view second = trimmed(delimiters.substr(gap));
                if (first.empty() || second.empty() ||
                    second.find_first_of(" \t") != std::string_view::npos ||
                    first.find('=') != std::string_view::npos ||
                    second.find('=') != std::string_view::npos)
                    return fail(at, "a delimiter change is written {{=OPEN CLOSE=}}, with two "
                                    "delimiters without spaces or \"=\"");
                // Takes effect from the next tag on, as this one has already been cut out with the
                // old pair.
                open_ = first;
                close_ = second;
                break;
            }
            case '>':
                place = placeOf(text_, at);
                return Error{"partial " + std::string(name) + ": partials are not supported"};
            case '#':
            case '^': {
                if (name.empty())
                    return fail(at, "a section without a name");
                if (sections.size() >= maxNesting)
                    return fail(at, "sections nested deeper than " + std::to_string(maxNesting));
                // The section joins its parent's children first, and then its own list becomes the
                // innermost, so what follows lands inside it until the closing tag.
                Node& node = open.back()->emplace_back();
                node.type = sigil == '#' ? TagType::section : TagType::inverted;
                node.text = name;
                node.offset = at;
                sections.push_back(&node);
                open.push_back(&node.children);
                break;
            }
            case '/':
                if (sections.empty())
                    return fail(at, "{{/" + std::string(name) + "}} closes no section");
                // Sections must close in reverse order: "{{#a}}{{#b}}{{/a}}" fails here, because b
                // is the innermost.
                if (sections.back()->text != name)
                    return fail(at, "{{/" + std::string(name) + "}} where section " +
                                        std::string(sections.back()->text) + " must close");
                sections.pop_back();
                open.pop_back();
                break;
            // Takes plain tags and those with "&" or "{" alike: as no output is escaped, the three
            // mean the same.
            default: {
                if (name.empty())
                    return fail(at, "a tag without a name");
                Node& node = open.back()->emplace_back();
                node.type = TagType::variable;
                node.text = name;
                node.offset = at;
                break;
            }
            }
        }
        // Reports the opening tag of the innermost open section, not the end of the text.
        if (!sections.empty())
            return fail(sections.back()->offset,
                        "section " + std::string(sections.back()->text) + " is not closed");
        return root;
    }

private:
    std::string_view text_;

    // The type is left at its default, text. An empty stretch adds no node, so adjacent tags cost
    // no extra render step.
    void addText(std::vector<Node>& into, std::size_t from, std::size_t to) {
        if (to <= from)
            return;
        Node& node = into.emplace_back();
        node.text = text_.substr(from, to - from);
        node.offset = from;
    }
};

// For lists, mappings and booleans alone: whatever is not one of the first two is read as a
// boolean.
const char* holds(const yaml::Value& v) {
    if (v.is<yaml::Sequence>())
        return "a list";
    if (v.is<yaml::Mapping>())
        return "a mapping";
    return v.as<bool>() ? "the boolean true" : "the boolean false";
}

// Keys that are not strings are passed over, so an integer key 1 is not found by the name "1". A
// list has no members either: {{hosts.0}} does not pick an item.
const yaml::Value* member(const yaml::Value& v, std::string_view key) {
    if (!v.is<yaml::Mapping>())
        return nullptr;
    for (const auto& [k, value] : v.as<yaml::Mapping>())
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &value;
    return nullptr;
}

// The number 0 and an empty mapping are not false here, so a section on them is rendered.
bool isFalse(const yaml::Value& v) {
    return v.is<yaml::Null>() || (v.is<bool>() && !v.as<bool>()) ||
           (v.is<yaml::Sequence>() && v.as<yaml::Sequence>().empty()) ||
           (v.is<std::string>() && v.as<std::string>().empty());
}

// The first binding of a name wins. One bound to a null pointer counts as not found, and the
// search goes on in the frames outside.
const yaml::Value* bound(const Bindings& bindings, std::string_view name) {
    for (const auto& [key, value] : bindings)
        if (key == name)
            return value;
    return nullptr;
}

// A frame with bindings is searched in those alone; a frame without them must have a value, which
// is dereferenced unchecked.
const yaml::Value* memberOf(const MustacheFrame& frame, std::string_view name) {
    return frame.bindings != nullptr ? bound(*frame.bindings, name) : member(*frame.value, name);
}

// A dotted name resolved as Mustache defines it: the first part looked up from the
// innermost frame outwards, every later part only in what the part before it found.
const yaml::Value* resolveIn(std::string_view name, const std::vector<MustacheFrame>& frames) {
    // With a holding {c: 1} in the inner frame and {b: 2} in the outer one, "a.b" is not found:
    // the inner a is taken and the outer one is not tried again.
    std::size_t dot = name.find('.');
    std::string_view first = name.substr(0, dot);
    const yaml::Value* found = nullptr;
    for (auto it = frames.rbegin(); it != frames.rend() && found == nullptr; ++it)
        found = memberOf(*it, first);
    // For "a.b.c" dot is 1 and next is 3, which gives "b"; then dot is 3 and next is npos, which
    // gives "c" and ends the loop.
    while (found != nullptr && dot != std::string_view::npos) {
        std::size_t next = name.find('.', dot + 1);
        found = member(*found,
                       name.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos
                                                                           : next - dot - 1));
        dot = next;
    }
    return found;
}

// Good for one render: the output and the step count are not reset. The scope's frames are copied,
// so pushing sections leaves the caller's scope as it was.
class Renderer {
public:
    Renderer(std::string_view text, const MustacheScope& scope, std::size_t maxBytes,
             TemplatePlace& place)
        : text_(text), maxBytes_(maxBytes), place_(place), stack_(scope.frames),
          sensitive_(scope.sensitive) {}

    Result<void> render(const std::vector<Node>& nodes) {
        for (const Node& node : nodes) {
            // The output bound alone would not stop nested sections that write nothing. A section
            // over 100 items with three child nodes takes 1 + 300 steps.
            if (++steps_ > maxSteps())
                return fail(node, "the template takes more than " + std::to_string(maxSteps()) +
                                      " steps to render (sections nested over long lists)");
            if (node.type == TagType::text) {
                if (Result<void> r = append(node, node.text); !r)
                    return r;
                continue;
            }
            // Done for sections and inverted sections too, so {{^x}} is an error when x is
            // undefined; to skip or show a part, x has to be defined as something false.
            Result<const yaml::Value*> found = lookup(node);
            if (!found)
                return found.error();
            const yaml::Value& value = *found.value();
            if (node.type == TagType::variable) {
                if (value.is<yaml::Sequence>() || value.is<yaml::Mapping>() || value.is<bool>())
                    return fail(node, "variable " + std::string(node.text) + " holds " +
                                          holds(value) + ", not a text: use it as a section, {{#" +
                                          std::string(node.text) + "}}...{{/" +
                                          std::string(node.text) + "}}");
                // A string is written as it is, null writes nothing, and other scalars, such as
                // numbers, are written as YAML writes them.
                Result<void> r = value.is<std::string>() ? append(node, value.as<std::string>())
                                 : value.is<yaml::Null>()
                                     ? Result<void>()
                                     : append(node, yaml::writtenScalar(value));
                if (!r)
                    return r;
            } else if (node.type == TagType::inverted) {
                // The children are rendered without a new frame, since a false value has no
                // members to offer.
                if (isFalse(value))
                    if (Result<void> r = render(node.children); !r)
                        return r;
            } else if (value.is<yaml::Sequence>()) {
                // An empty list renders nothing here, which agrees with isFalse counting it as
                // false.
                for (const yaml::Value& item : value.as<yaml::Sequence>())
                    if (Result<void> r = within(item, node.children); !r)
                        return r;
            } else if (!isFalse(value)) {
                if (Result<void> r = within(value, node.children); !r)
                    return r;
            }
        }
        return {};
    }

    std::string out;
    // Set as soon as a tag looks up a sensitive value, even one that merely decides whether a
    // section is shown, and not cleared again.
    bool usedSensitive = false;

private:
    std::string_view text_;
    std::size_t maxBytes_;
    TemplatePlace& place_;
    std::vector<MustacheFrame> stack_;
    const std::unordered_set<const yaml::Value*>* sensitive_;
    std::size_t steps_ = 0;

    // A step visits a node once: a sixteenth of the output bound (four million steps for
    // 64 MiB) allows any real template, every host of a large fleet with its fields, and
    // stops a runaway one within a second.
    std::size_t maxSteps() const { return maxBytes_ / 16; }

    Error fail(const Node& node, std::string text) {
        place_ = placeOf(text_, node.offset);
        return Error{std::move(text)};
    }

    Result<void> append(const Node& node, std::string_view bytes) {
        // Checked before anything is copied, so out never exceeds the bound; exactly maxBytes_ is
        // allowed. With a bound of 64 MiB, a capacity of 40 and 41 needed, doubling would ask for
        // 80 and the reserve below takes 64.
        if (out.size() + bytes.size() > maxBytes_)
            return fail(node, "the template renders to more than " +
                                  std::to_string(maxBytes_ >> 20) + " MiB");
        // Grown by doubling, but never beyond the bound.
        if (out.size() + bytes.size() > out.capacity())
            out.reserve(
                std::min(maxBytes_, std::max(out.capacity() * 2, out.size() + bytes.size())));
        out.append(bytes);
        return {};
    }

    // The frame is taken off again whether or not the children rendered, so the next list item
    // starts from the same stack.
    Result<void> within(const yaml::Value& context, const std::vector<Node>& children) {
        stack_.push_back({&context, nullptr});
        Result<void> r = render(children);
        stack_.pop_back();
        return r;
    }

    Result<const yaml::Value*> lookup(const Node& node) {
        std::string_view name = node.text;
        const yaml::Value* found = nullptr;
        if (name == ".") {
            // A frame that has only bindings has no value of its own, so "." passes it by and
            // takes the nearest value outside it.
            for (auto it = stack_.rbegin(); it != stack_.rend() && found == nullptr; ++it)
                found = it->value;
        } else {
            found = resolveIn(name, stack_);
        }
        if (found == nullptr)
            return fail(node, "variable " + std::string(name) + " is not defined");
        // Compared by address, not content: a copy of a sensitive value would not be recognised.
        // Just the value found at the end of a dotted name is checked, so the set must hold that
        // very value, not merely a mapping around it.
        if (sensitive_ != nullptr && sensitive_->contains(found))
            usedSensitive = true;
        return found;
    }
};

} // namespace

const yaml::Value* resolveName(std::string_view name, const MustacheScope& scope, bool* sensitive) {
    const yaml::Value* found = resolveIn(name, scope.frames);
    // Written on failure as well: a name that is not found sets it to false. "." has no special
    // meaning in this lookup, unlike in a template.
    if (sensitive != nullptr)
        *sensitive =
            found != nullptr && scope.sensitive != nullptr && scope.sensitive->contains(found);
    return found;
}

Result<std::string> renderMustache(std::string_view text, const MustacheScope& scope,
                                   std::size_t maxBytes, TemplatePlace& place,
                                   bool* usedSensitive) {
    // The whole template is parsed before rendering starts, so a syntax error fails even inside a
    // section that would not be shown.
    Parser parser(text);
    Result<std::vector<Node>> nodes = parser.parse(place);
    if (!nodes)
        return nodes.error();
    Renderer renderer(text, scope, maxBytes, place);
    if (Result<void> r = renderer.render(nodes.value()); !r)
        return r.error();
    // Set on success alone; after an error the caller's flag is unchanged.
    if (usedSensitive != nullptr)
        *usedSensitive = renderer.usedSensitive;
    return std::move(renderer.out);
}

Result<std::string> renderMustache(std::string_view text, const yaml::Value& root,
                                   std::size_t maxBytes, TemplatePlace& place) {
    // One frame holding root, and no sensitive values. If root is not a mapping, "." still gives
    // it, but no other name can be found.
    return renderMustache(text, MustacheScope{{{&root, nullptr}}, nullptr}, maxBytes, place);
}

} // namespace morl::client
