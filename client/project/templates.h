#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "documents/yaml/value.h"
#include "project.h"

namespace morl::client {

// Mustache rendering of document values and of file templates. Values are inserted as they
// are, without any escaping: documents and templates describe configuration files, where
// HTML escaping would only damage them. A tag whose variable is not defined is an error,
// never an empty text.
class Renderer {
public:
    // facts is asked once, when the first text with a tag is rendered.
    Renderer(yaml::Mapping values, std::function<yaml::Mapping()> facts);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // text rendered. On a failure, the error's text says what is wrong ("variable x is not
    // defined") and line receives the 0-based line of text where it stands.
    Result<std::string> render(std::string_view text, std::size_t& line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Renders every text value of file's documents (never a key, so nothing changes a document's
// structure) and turns a file document's "template" (a file beneath sourceDir) into its
// "content". When anything changed, the documents get their new hashes and file.chunk
// becomes the rendered documents; otherwise the file is sent as it is. Every problem is one
// line of the error, naming the file, the line and the variable.
Result<void> renderFile(InputFile& file, Renderer& renderer, const std::string& sourceDir);

// The bytes of a file below dir, opened without leaving dir: relative, no "..", and no
// symbolic link that leads out.
Result<std::string> readBeneath(const std::string& dir, const std::string& path);

} // namespace morl::client
