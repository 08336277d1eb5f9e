#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "documents/document.h"

// Runs every case folder of the reference vectors: the input read as one stream, every
// decoded document written with one stream writer, the hashes, the error that ends the
// stream, and the written stream read and written again unchanged.
namespace morl {
namespace {

namespace fs = std::filesystem;

fs::path vectorsDir() {
    const char* env = std::getenv("MORL_VECTORS_DIR");
    return env && *env ? fs::path(env) : fs::path(MORL_DEFAULT_VECTORS_DIR);
}

// A folder name that marks "no cases found", so that an empty or missing folder fails.
constexpr const char* noCases = "<no cases>";

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vectorsDir(), ec)) {
        if (entry.is_directory() && fs::exists(entry.path() / "input.yaml")) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        names.push_back(noCases);
    }
    return names;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

struct Decoded {
    std::string stream;              // every document, written with one stream writer
    std::vector<std::string> hashes; // hashDoc of each document's normalised form
    std::optional<std::string> error;
};

// Reads input document by document until the end or the first error.
Decoded decode(const std::string& input) {
    Decoded d;
    DocumentReader reader(input);
    StreamWriter writer(d.stream);
    for (;;) {
        Result<std::optional<Document>> doc = reader.read();
        if (!doc) {
            d.error = doc.error().text;
            break;
        }
        if (!doc.value()) {
            // The end of the stream stays the end.
            Result<std::optional<Document>> again = reader.read();
            EXPECT_TRUE(again.ok() && !again.value()) << "a read after the end found more";
            break;
        }
        writer.write(*doc.value());
        d.hashes.push_back(hashDoc(normalisedForm(*doc.value())));
    }
    writer.close();
    return d;
}

class DocumentVectors : public ::testing::TestWithParam<std::string> {};

TEST_P(DocumentVectors, DecodeWriteHashAndError) {
    ASSERT_NE(GetParam(), noCases) << "no case folders in " << vectorsDir();
    fs::path dir = vectorsDir() / GetParam();
    std::string expected = readFile(dir / "expected.yaml");
    Decoded got = decode(readFile(dir / "input.yaml"));

    EXPECT_EQ(got.stream, expected);
    EXPECT_EQ(got.hashes, lines(readFile(dir / "hashes.txt")));

    if (!fs::exists(dir / "error.txt")) {
        EXPECT_FALSE(got.error) << "unexpected error: " << *got.error;
    } else {
        std::string errorFile = readFile(dir / "error.txt");
        std::size_t firstBreak = errorFile.find('\n');
        ASSERT_NE(firstBreak, std::string::npos) << "error.txt without an error text";
        std::string kind = errorFile.substr(0, firstBreak);
        std::string text = errorFile.substr(firstBreak + 1);
        if (text.ends_with('\n')) {
            text.pop_back();
        }
        ASSERT_TRUE(got.error) << "the stream was expected to fail with: " << text;
        if (kind == "unmarshal") {
            EXPECT_EQ(*got.error, text);
        } else {
            ASSERT_EQ(kind, "syntax");
            EXPECT_TRUE(got.error->starts_with("yaml: ")) << *got.error;
        }
    }

    // The written stream is a fixed point: read back and written again, it is unchanged.
    Decoded again = decode(expected);
    EXPECT_FALSE(again.error) << "expected.yaml does not read back: " << *again.error;
    EXPECT_EQ(again.stream, expected) << "expected.yaml is not a fixed point";
    EXPECT_EQ(again.hashes, got.hashes);
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentVectors, ::testing::ValuesIn(caseNames()), caseName);

} // namespace
} // namespace morl
