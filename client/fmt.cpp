#include "commands.h"
#include "ids.h"
#include "output.h"

namespace morl::client {

int runFmt(const FmtOptions& options) {
    std::vector<std::string> files = options.files;
    if (files.empty())
        files.push_back("-");
    // Everything is read before anything is printed: a file that does not decode leaves
    // standard output empty.
    std::string out;
    StreamWriter writer(out);
    for (const std::string& file : files) {
        Result<std::vector<Document>> docs = readDocuments(file);
        if (!docs) {
            say(docs.error().text);
            return 2;
        }
        for (const Document& doc : docs.value()) {
            if (options.hash)
                out += hashDoc(normalisedForm(doc)) + " " + escapedID(doc.ID) + "\n";
            else
                writer.write(doc);
        }
    }
    writer.close();
    writeOut(out);
    return 0;
}

} // namespace morl::client
