#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "documents/yaml/parser.h"
#include "trust.h"
#include "variables.h"

namespace morl::client {

// Where a document that is sent was written.
struct DocumentOrigin {
    std::size_t written = 0; // the index of its document in the file
    std::string copy = {};   // which copy of it this is ("item 2 (ann)"); empty for itself
    unsigned idLine = 0;     // the line of its id (or where it starts); 0 when not known
};

// One input file: its bytes, its documents (each with its Hash) and the data chunk sent for it.
struct InputFile {
    std::string path; // as the user named it, or directory and file name joined; "-" for
                      // standard input
    std::string content;
    std::vector<Document> docs;
    // The bytes sent for it: the file, led by a "---" line when its first document has none, so
    // that chunks never run together into one document in the daemon's buffer. Empty for a file
    // without documents, which is not sent.
    std::string chunk;
    // Beside docs, once rendered: where each was written (a document kept out by its
    // condition is not among docs; one with a loop is there once for each item).
    std::vector<DocumentOrigin> origins = {};
};

// What one job provisions: the project id, the working directory of its scripts and its files.
struct Project {
    std::string id;
    std::string pwd; // the project directory, where the scripts find its files
    std::vector<InputFile> files;
    // The variables that document values and templates are rendered with, and the directory
    // that vars.yaml and templates are read beneath (the project directory unless set; empty
    // for none).
    VariableSources variables = {};
    std::string sourceDir = {};
    // The unpacked bundle of a fleet run's remote side: modules are found inside it alone, as
    // its modulePlacesName says (empty: none).
    std::string bundleDir = {};
    // Set by readProject: the directory of each module instance's module, absolute.
    std::map<std::string, std::string> moduleDirs = {};
    // Set by readProject: the variables after vars.yaml, which a fleet run carries along.
    std::string carriedVariables = {};
    // Whose files the project may be read from.
    Trust trust = {};
    // The kinds' executables, where a document's kind must be installed (empty: the daemon's
    // own, /etc/morl/entities/), unless kinds that are not may be sent.
    std::string entitiesDir = {};
    bool allowUnknownKinds = false;
    // Nothing is rendered, nor are fields checked: the documents as written (fmt --literal).
    bool literal = false;
    // Set by readProject: one note for each kind whose documents are sent unchecked.
    std::vector<std::string> notes = {};
    // Set by readProject: the values of the secrets (secrets.yaml, --secrets-file), as texts,
    // those of sensitiveMinBytes or more, longest first; what the client hides wherever it
    // prints.
    std::vector<std::string> sensitiveValues = {};

    // Every document in the order the daemon reads them.
    std::vector<const Document*> documents() const;
};

// The command line's say in what a job provisions.
struct ProjectArgs {
    std::vector<std::string> paths;
    std::optional<std::string> project;
    std::optional<std::string> pwd;
    std::vector<std::string> varsFiles = {};   // --vars-file
    std::vector<std::string> vars = {};        // --var NAME=VALUE
    std::vector<std::string> secretFiles = {}; // --secrets-file
    // Where vars.yaml and templates are read, when not the project directory.
    std::optional<std::string> sourceDir = {};
    // The unpacked bundle that a fleet run's remote side reads the project from.
    std::optional<std::string> bundleDir = {};
    // Run as root, read a project that another user could have changed.
    bool allowUnsafeProject = false;
    // Send documents of kinds that are not installed here (they are on the targets).
    bool allowUnknownKinds = false;
    // Render nothing and check no fields (fmt --literal).
    bool literal = false;
    // No project id is needed, nor a directory for standard input alone (fmt).
    bool anonymous = false;
};

// The files that paths name: a file as it is, a directory as its *.yaml and *.yml files in
// name order (not recursive), except vars.yaml and secrets.yaml, which hold variables.
Result<std::vector<std::string>> collectFiles(const std::vector<std::string>& paths);

// Resolves the files, the project id (--project, else the name of the one directory given)
// and the project directory, made absolute: --pwd, else the one directory given, else the
// directory that holds the files given (the deepest one that holds them all); never the
// current directory unless --pwd names it. "-" stands for standard input, once (among the
// paths, the vars files and the secrets files), and needs --project and, alone, --pwd. Reads
// nothing.
Result<Project> collectProject(const ProjectArgs& args);

// Reads the variables, reads and decodes every file with the daemon's reader, renders the
// documents' values and templates with the variables, and checks what the daemon would
// choke on: a file that does not decode, a document without kind or id, an id used twice, a
// kind of the control namespace or one that leaves the entities directory, and files that
// read differently once joined as the daemon joins them; and every document against the
// field table of its kind (see document_checks.h). Every input is a regular file of at most
// inputMaxBytes, and as project.trust says, one that no other user could have changed. Every
// problem found, in the whole project, is one line of the error.
Result<void> readProject(Project& project);

// How messages name an input: its path, or "standard input" for "-".
std::string inputName(const std::string& path);

// The bytes of one input file, or of standard input for "-", bounded (see input_files.h).
Result<std::string> readInput(const std::string& path);

// The notes of readProject about kinds whose documents are sent unchecked: one a kind that
// has no field table here, or that is not installed here and was allowed to be sent.
std::vector<std::string> kindWarnings(const Project& project, const std::string& entitiesDir);

// The line on which the index-th document of content (0-based) sets key, or where that
// document starts when it does not set key; 0 when it cannot be told.
unsigned documentLine(const std::string& content, std::size_t index, std::string_view key);
// The same, of a document already read: origins keep it when a document is read, so that
// naming where each of many copies came from reads no file again.
unsigned keyLine(const yaml::Tree* tree, std::string_view key);

// Where the index-th of file's documents came from, for people: "FILE:LINE" of its id, then
// ", item 2 (ann)" for a copy.
std::string originOf(const InputFile& file, std::size_t index);

// originOf for every document of project that a loop or a module made, by document.
std::unordered_map<const Document*, std::string> originsOf(const Project& project);

} // namespace morl::client
