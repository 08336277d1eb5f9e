// Feeds untrusted bytes to the document reader. Every document it accepts must have a
// normalised form that reads back as exactly one document with the same form, and the
// documents written as one stream must read back as the same documents in the same order;
// every failure must be a decoding error, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string checkRoundTrip(const morl::Document& doc) {
    std::string form = morl::normalisedForm(doc);
    morl::DocumentReader again(form);
    auto back = again.read();
    if (!back)
        fail("the normalised form does not read back:", back.error().text + "\n" + form);
    if (!back.value())
        fail("the normalised form reads as no document:", form);
    const std::string formAgain = morl::normalisedForm(*back.value());
    if (formAgain != form)
        fail("the normalised form is not a fixed point:",
             form + "\n---- became ----\n" + formAgain);
    auto end = again.read();
    if (!end || end.value())
        fail("the normalised form holds more than one document:", form);
    return form;
}

void checkStream(const std::vector<morl::Document>& docs, const std::vector<std::string>& forms) {
    std::string stream;
    morl::StreamWriter writer(stream);
    for (const morl::Document& doc : docs)
        writer.write(doc);
    morl::DocumentReader reader(stream);
    for (const std::string& form : forms) {
        auto next = reader.read();
        if (!next || !next.value())
            fail("the written stream ends early or does not read back:", stream);
        if (morl::normalisedForm(*next.value()) != form)
            fail("the written stream reads back as another document:", stream);
    }
    auto end = reader.read();
    if (!end || end.value())
        fail("the written stream holds more documents than were written:", stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    morl::DocumentReader reader(input);
    std::vector<morl::Document> docs;
    std::vector<std::string> forms;
    for (;;) {
        auto next = reader.read();
        if (!next) {
            if (!next.error().text.starts_with("yaml: "))
                fail("a decoding error without the \"yaml: \" prefix:", next.error().text);
            break;
        }
        if (!next.value())
            break;
        forms.push_back(checkRoundTrip(*next.value()));
        docs.push_back(std::move(*next.value()));
    }
    checkStream(docs, forms);
    return 0;
}
