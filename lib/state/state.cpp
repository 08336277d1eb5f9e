#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/log.h"
#include "base/syserror.h"

namespace morl {

namespace {

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Creates path and its missing parents, each new one 0700 whatever the umask: state files hold
// documents, secrets included. The error names the directory that could not be made.
Result<void> makeDirectories(const std::string& path) {
    if (holdsNul(path))
        return systemError("mkdir", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return systemError("mkdir", path, ENOTDIR);
    }
    std::size_t end = path.find_last_not_of('/');
    std::size_t slash = end == std::string::npos ? end : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (Result<void> made = makeDirectories(path.substr(0, slash)); !made)
            return made;
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0)
            return systemError("chmod", path, errno);
        return {};
    }
    int err = errno;
    // Someone else may have made it in the meantime; only a directory will do.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    return systemError("mkdir", path, err);
}

std::string stateFileIn(const std::string& directory, const std::string& projectID) {
    return directory + "/" + projectID + ".yaml";
}

// Writes the documents of a state file, each as its normalised form and every one after the
// first preceded by "---", gathering small pieces into writes of about a megabyte; a piece as
// big as that goes to the file as it stands. So a save never builds a copy of the whole
// stream in memory. The first failure is kept, and nothing is written after it.
class StreamFile {
public:
    explicit StreamFile(int fd) : fd_(fd) {}

    void document(std::string_view form) {
        if (wroteDocument_)
            append("---\n");
        append(form);
        wroteDocument_ = true;
    }

    // Bytes of a file that holds no documents.
    void bytes(std::string_view text) { append(text); }

    // Writes what is gathered; returns 0 or the error number of the write that failed.
    int finish() {
        flush();
        return err_;
    }

private:
    static constexpr std::size_t gatherBytes = 1 << 20;

    void append(std::string_view bytes) {
        if (pending_.size() + bytes.size() > gatherBytes)
            flush();
        if (bytes.size() >= gatherBytes) {
            if (err_ == 0)
                err_ = writeAll(fd_, bytes);
            return;
        }
        pending_.append(bytes);
    }

    void flush() {
        if (err_ == 0 && !pending_.empty())
            err_ = writeAll(fd_, pending_);
        pending_.clear();
    }

    int fd_;
    std::string pending_;
    int err_ = 0;
    bool wroteDocument_ = false;
};

// Writes the temporary state file in full and syncs it, so that what the rename puts in
// place is on stable storage already. The file is 0600 whatever the umask, also when a
// temporary file of an earlier save was left with another mode.
template <class Write> Result<void> writeDurably(const std::string& path, const Write& write) {
    if (holdsNul(path))
        return systemError("open", path, EINVAL);
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid())
        return systemError("open", path, errno);
    if (::fchmod(file.get(), 0600) != 0)
        return systemError("chmod", path, errno);
    StreamFile stream(file.get());
    write(stream);
    if (int err = stream.finish())
        return systemError("write", path, err);
    if (::fsync(file.get()) != 0)
        return systemError("sync", path, errno);
    if (::close(file.release()) != 0)
        return systemError("close", path, errno);
    return {};
}

// Makes the rename itself durable.
Result<void> syncDirectory(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return systemError("open", path, errno);
    if (::fsync(dir.get()) != 0)
        return systemError("sync", path, errno);
    return {};
}

} // namespace

std::string stateDirectory(const Paths& paths) {
    return paths.stateDir + getMachineID(paths);
}

std::string stateFilePath(const Paths& paths, const std::string& projectID) {
    return stateFileIn(stateDirectory(paths), projectID);
}

std::string sourceFilePath(const Paths& paths, const std::string& projectID) {
    return stateDirectory(paths) + "/" + projectID + ".source";
}

Result<bool> removeState(const Paths& paths, const std::string& projectID) {
    if (Result<void> valid = checkProjectID(projectID); !valid)
        return valid.error();
    std::string directory = stateDirectory(paths);
    std::string state = stateFileIn(directory, projectID);
    std::string source = sourceFilePath(paths, projectID);
    bool hadState = false;
    for (const std::string& path : {state, state + ".tmp", source, source + ".tmp"}) {
        if (holdsNul(path))
            return Error{"cannot remove " + path + ": " + errnoText(EINVAL), EINVAL};
        if (::unlink(path.c_str()) == 0) {
            hadState = hadState || path == state;
        } else if (errno != ENOENT) {
            int err = errno;
            return Error{"cannot remove " + path + ": " + errnoText(err), err};
        }
    }
    if (hadState) // the removal survives a crash, as a save does
        (void)syncDirectory(directory + "/");
    return hadState;
}

Result<void> checkProjectID(const std::string& projectID) {
    if (projectID.find('/') != std::string::npos)
        return Error{"invalid project id " + projectID + ": contains \"/\""};
    return {};
}

std::string getMachineID(const Paths& paths) {
    Result<std::string> content = readWholeFile(paths.machineIDFile);
    if (!content)
        return "default";
    std::string id = std::move(content).value();
    if (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

namespace {

// The project's state file as read; empty when nothing was saved yet.
Result<std::string> readStateFile(const Paths& paths, const std::string& projectID) {
    if (Result<void> valid = checkProjectID(projectID); !valid)
        return valid.error();
    Result<std::string> content = readWholeFile(stateFilePath(paths, projectID));
    // The file, or a directory on its path, is missing: nothing was saved yet.
    if (!content && content.error().errnum == ENOENT)
        return std::string();
    return content;
}

// Saves the project's file of the given suffix through a temporary file renamed into place;
// write(StreamFile&) gives the content.
template <class Write>
Result<void> save(const Paths& paths, const std::string& projectID, std::string_view suffix,
                  const Write& write) {
    if (Result<void> valid = checkProjectID(projectID); !valid)
        return valid;
    if (Result<void> made = makeDirectories(stateDirectory(paths)); !made)
        logLine(made.error().text);

    // The machine id is read again for the path; the directory synced is the one written.
    std::string directory = stateDirectory(paths);
    std::string path = directory + "/" + projectID + std::string(suffix);
    std::string tmp = path + ".tmp";
    if (Result<void> written = writeDurably(tmp, write); !written)
        return written;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
    return syncDirectory(directory + "/");
}

} // namespace

Result<std::vector<Document>> loadState(const Paths& paths, const std::string& projectID) {
    Result<std::string> content = readStateFile(paths, projectID);
    if (!content)
        return content.error();
    std::vector<Document> docs;
    Result<void> decoded = readHashedDocuments(
        content.value(), [&](Document& doc, std::string&) { docs.push_back(std::move(doc)); });
    if (!decoded)
        return decoded.error();
    return docs;
}

Result<StoredDocuments> loadStoredDocuments(const Paths& paths, const std::string& projectID) {
    Result<std::string> content = readStateFile(paths, projectID);
    if (!content)
        return content.error();
    return storedDocumentsOf(std::move(content).value());
}

Result<StoredDocuments> storedDocumentsOf(std::string content) {
    StoredDocuments stored;
    stored.content_ = std::move(content);
    // Where the next document's form would stand if the file holds the forms as written;
    // npos once a document stood in another form, after which the file is not followed.
    std::size_t next = 0;
    Result<void> decoded =
        readHashedDocuments(stored.content_, [&](Document& doc, std::string& form) {
            std::string_view rest =
                std::string_view(stored.content_).substr(std::min(next, stored.content_.size()));
            if (next != std::string::npos && !stored.docs.empty()) {
                if (rest.starts_with("---\n")) {
                    rest.remove_prefix(4);
                    next += 4;
                } else {
                    next = std::string::npos;
                }
            }
            if (next != std::string::npos && rest.starts_with(form)) {
                stored.places_.push_back({false, next, form.size()});
                next += form.size();
            } else {
                next = std::string::npos;
                stored.places_.push_back({true, stored.ownForms_.size(), form.size()});
                stored.ownForms_.push_back(std::move(form));
            }
            doc.Raw.reset();
            stored.docs.push_back(std::move(doc));
        });
    if (!decoded)
        return decoded.error();
    // No form stands in the file as written: its content is of no further use.
    if (stored.ownForms_.size() == stored.docs.size())
        std::string().swap(stored.content_);
    return stored;
}

Result<void> saveState(const Paths& paths, const std::string& projectID,
                       const std::vector<Document>& docs) {
    return save(paths, projectID, ".yaml", [&](StreamFile& out) {
        std::string form;
        for (const Document& doc : docs) {
            form = normalisedForm(doc);
            out.document(form);
        }
    });
}

Result<void> saveForms(const Paths& paths, const std::string& projectID,
                       const std::vector<std::string_view>& forms) {
    return save(paths, projectID, ".yaml", [&](StreamFile& out) {
        for (std::string_view form : forms)
            out.document(form);
    });
}

Result<void> checkSource(std::string_view source) {
    if (source.size() > maxSourceBytes)
        return Error{"the source is longer than " + std::to_string(maxSourceBytes) + " bytes"};
    if (source.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return Error{"the source is not one line"};
    return {};
}

Result<void> saveSource(const Paths& paths, const std::string& projectID, std::string_view source) {
    if (Result<void> valid = checkSource(source); !valid)
        return valid;
    return save(paths, projectID, ".source", [&](StreamFile& out) {
        out.bytes(source);
        out.bytes("\n");
    });
}

Result<std::optional<std::string>> loadSource(const Paths& paths, const std::string& projectID) {
    if (Result<void> valid = checkProjectID(projectID); !valid)
        return valid.error();
    Result<std::string> content = readWholeFile(sourceFilePath(paths, projectID));
    if (!content) {
        if (content.error().errnum == ENOENT)
            return std::optional<std::string>();
        return content.error();
    }
    std::string source = std::move(content).value();
    if (source.ends_with('\n'))
        source.pop_back();
    return std::optional<std::string>(std::move(source));
}

} // namespace morl
