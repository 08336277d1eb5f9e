#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/yaml/value.h"

namespace morl {

// Dependency annotations and, on a begin document, the job's working directory. A list is
// absent (nullopt) when its key is missing or null, present (maybe empty) for a sequence.
struct Annotations {
    std::string Pwd;
    std::optional<std::vector<std::string>> Triggers;
    std::optional<std::vector<std::string>> Blocks;
};

// Every document the daemon reads, writes and stores.
struct Document {
    std::string Kind;
    std::string ID;
    ::morl::Annotations Annotations;
    // Every other top-level entry; keys are always texts. Absent when there is none.
    std::optional<yaml::Mapping> Raw;
    // hashDoc of the normalised form; never read or written, set by the callers that read.
    std::string Hash;
};

// Reads documents one at a time from one in-memory buffer, which must outlive the reader.
// Anchors stay defined from one document to the next.
class DocumentReader {
public:
    explicit DocumentReader(std::string_view input);
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // The next document; nullopt at the end of the stream (and at every read after it); or
    // the decoding error, whose text begins with "yaml: ". Not to be called after an error.
    Result<std::optional<Document>> read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The normalised form of one document, standing alone (no separator lines).
std::string normalisedForm(const Document& doc);

// Writes documents one after another into a sink: the first as its normalised form, every
// later one preceded by a line "---". The sink may be emptied between writes.
class StreamWriter {
public:
    explicit StreamWriter(std::string& sink) : sink_(sink) {}
    void write(const Document& doc);
    // Ends the stream; appends nothing.
    void close() {}

private:
    std::string& sink_;
    bool wroteDocument_ = false;
};

// SHA-256 of raw as 64 lowercase hexadecimal digits.
std::string hashDoc(std::string_view raw);

// Reads the documents of content in order and hands each to take(Document&, std::string&)
// with its normalised form, its Hash set to the hash of that form: a document is hashed
// standing alone, so no separator enters a hash. Returns the first decoding error.
template <class Take> Result<void> readHashedDocuments(std::string_view content, Take&& take) {
    DocumentReader reader(content);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next)
            return next.error();
        if (!next.value())
            return {};
        Document& doc = *next.value();
        std::string form = normalisedForm(doc);
        doc.Hash = hashDoc(form);
        take(doc, form);
    }
}

} // namespace morl
