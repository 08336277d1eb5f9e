#include "base/fd.h"
#include "client/project/facts.h"
#include "client/project/ids.h"
#include "client/project/templates.h"
#include "commands.h"
#include "output.h"

namespace morl::client {

int runFmt(const FmtOptions& options) {
    std::vector<std::string> files = options.files;
    if (files.empty())
        files.push_back("-");
    // Values and templates are rendered as apply renders them, so what fmt shows is what is
    // sent.
    std::string dir = options.pwd.empty() ? "." : options.pwd;
    Result<Variables> vars =
        loadVariables({dir + "/" + std::string(projectVarsName), options.varsFiles, options.vars});
    if (!vars) {
        say(vars.error().text);
        return 2;
    }
    Renderer renderer(std::move(vars.value().values), [] { return factsMapping(gatherFacts()); });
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
        InputFile input{file == "-" ? "standard input" : file, {}, std::move(docs).value(), {}};
        if (file != "-") { // for the lines of errors
            Result<std::string> content = readWholeFile(file);
            if (content)
                input.content = std::move(content).value();
        }
        if (Result<void> r = renderFile(input, renderer, dir); !r) {
            say(r.error().text);
            return 2;
        }
        for (const Document& doc : input.docs) {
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
