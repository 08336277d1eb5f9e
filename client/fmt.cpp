#include "client/project/ids.h"
#include "client/project/project.h"
#include "client/project/sensitive.h"
#include "commands.h"
#include "output.h"

namespace morl::client {

int runFmt(const FmtOptions& options) {
    ProjectArgs args{options.files.empty() ? std::vector<std::string>{"-"} : options.files,
                     std::nullopt,
                     options.pwd.empty() ? std::nullopt : std::optional<std::string>(options.pwd)};
    args.varsFiles = options.varsFiles;
    args.vars = options.vars;
    args.secretFiles = options.secretFiles;
    args.anonymous = true;
    args.literal = options.literal;
    args.allowUnknownKinds = options.allowUnknownKinds;
    // fmt only shows documents: whoever owns them, reading them acts on nothing.
    args.allowUnsafeProject = true;
    Result<Project> project = collectProject(args);
    if (!project) {
        say(project.error().text);
        return 2;
    }
    // Values and templates are rendered and checked as apply renders and checks them, so what
    // fmt shows is what is sent; everything is read before anything is printed, so a file
    // that does not decode leaves standard output empty.
    if (Result<void> read = readProject(project.value()); !read) {
        std::string_view text = read.error().text;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            say(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return 2;
    }
    std::string out;
    bool first = true;
    for (const InputFile& file : project.value().files) {
        for (std::size_t i = 0; i < file.docs.size(); ++i) {
            const Document& doc = file.docs[i];
            if (options.hash) {
                out += hashDoc(normalisedForm(doc)) + " " + escapedID(doc.ID) + "\n";
                continue;
            }
            if (!first)
                out += "---\n";
            first = false;
            // A copy made by a loop says which document and item it is; a comment, so the
            // output still reads as the documents.
            if (i < file.origins.size() && !file.origins[i].copy.empty())
                out += "# " + originOf(file, i) + "\n";
            out += normalisedForm(maskedDocument(doc)); // the values of secrets are never shown
        }
    }
    writeOut(out);
    return 0;
}

} // namespace morl::client
