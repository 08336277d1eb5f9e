#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "state/paths.h"

namespace morl {

// The state store: for each project, the documents its last run applied on this machine, in
// "<state dir><machine id>/<project>.yaml". The daemon and the client read these files alike;
// each function reads the state directory and the machine id file from the paths it is given.

// This machine's id: /etc/machine-id without one trailing line feed, or "default" when it
// cannot be read. Read afresh on every call.
std::string getMachineID(const Paths& paths);

// The directory holding this machine's state files (the machine id is read again).
std::string stateDirectory(const Paths& paths);

// The state file of a project, by plain concatenation: no path rules apply.
std::string stateFilePath(const Paths& paths, const std::string& projectID);

// Refuses a project id that would name a file outside the state directory.
Result<void> checkProjectID(const std::string& projectID);

// Where a project's source is kept beside its state file: "<state dir><machine id>/<project>
// .source", one line (the source as the begin document gave it) and a line feed.
std::string sourceFilePath(const Paths& paths, const std::string& projectID);

// The source of a project, kept beside its state whenever the state is saved: where the
// project was last applied from, as the client's begin document gave it ("/srv/proj/web" for a
// local apply, "host:/dir" for a fleet run). One line of at most maxSourceBytes.
inline constexpr std::size_t maxSourceBytes = 4096;
Result<void> checkSource(std::string_view source);
// Replaces the project's source file ("<project>.source", the source and a line feed, mode
// 0600) through a temporary file and a rename, as a state file is replaced.
Result<void> saveSource(const Paths& paths, const std::string& projectID, std::string_view source);
// The project's source, without its line feed; nullopt when none was kept.
Result<std::optional<std::string>> loadSource(const Paths& paths, const std::string& projectID);

// Removes what is kept for a project: its state file, its source file, and the temporary
// files a failed save may have left of either. Returns whether a state file was there. Stops
// at the first removal that fails (a missing file is no failure), with "cannot remove
// <path>: <reason>"; the source goes only after the state file.
Result<bool> removeState(const Paths& paths, const std::string& projectID);

// The documents last saved for projectID, each with its Hash; an empty list when none were
// saved.
Result<std::vector<Document>> loadState(const Paths& paths, const std::string& projectID);

// Replaces the project's state file with docs, atomically and durably.
Result<void> saveState(const Paths& paths, const std::string& projectID,
                       const std::vector<Document>& docs);

// The documents last saved for a project as a run keeps them: each without its inline values
// (Raw), which its normalised form holds, beside that form. A file written by saveState holds
// every form as it stands, so the forms are places in the file's content and take no memory
// of their own; a document the file holds in another form (written by hand) gets a form of
// its own. Documents, hashes and errors are those of loadState.
class StoredDocuments {
public:
    std::vector<Document> docs; // in file order, each with its Hash, Raw dropped

    // The normalised form of docs[i]; valid as long as this object is.
    std::string_view form(std::size_t i) const {
        const Place& place = places_[i];
        return place.own ? std::string_view(ownForms_[place.offset])
                         : std::string_view(content_).substr(place.offset, place.size);
    }

private:
    friend Result<StoredDocuments> storedDocumentsOf(std::string content);

    // Where a form stands: at offset in content_ (size bytes), or ownForms_[offset].
    struct Place {
        bool own;
        std::size_t offset;
        std::size_t size;
    };
    std::string content_; // the state file as read
    std::deque<std::string> ownForms_;
    std::vector<Place> places_;
};
Result<StoredDocuments> loadStoredDocuments(const Paths& paths, const std::string& projectID);
// The same from the content of a state file.
Result<StoredDocuments> storedDocumentsOf(std::string content);

// Replaces the project's state file as saveState does, with documents given by their
// normalised forms: the same bytes, written without building one more copy of them.
Result<void> saveForms(const Paths& paths, const std::string& projectID,
                       const std::vector<std::string_view>& forms);

} // namespace morl
