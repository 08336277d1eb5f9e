#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fd.h"
#include "log.h"
#include "paths.h"
#include "syserror.h"

namespace morl {

namespace {

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Creates path and its missing parents with 0777 (before the umask). The error names the
// directory that could not be made.
MaybeError makeDirectories(const std::string& path) {
    if (holdsNul(path))
        return systemError("mkdir", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return std::nullopt;
        return systemError("mkdir", path, ENOTDIR);
    }
    std::size_t end = path.find_last_not_of('/');
    std::size_t slash = end == std::string::npos ? end : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (MaybeError err = makeDirectories(path.substr(0, slash)))
            return err;
    }
    if (::mkdir(path.c_str(), 0777) == 0)
        return std::nullopt;
    int err = errno;
    // Someone else may have made it in the meantime; only a directory will do.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return std::nullopt;
    return systemError("mkdir", path, err);
}

std::string stateFileIn(const std::string& directory, const std::string& projectID) {
    return directory + "/" + projectID + ".yaml";
}

// Writes the temporary state file in full and syncs it, so that what the rename puts in
// place is on stable storage already.
MaybeError writeDurably(const std::string& path, std::string_view content) {
    if (holdsNul(path))
        return systemError("open", path, EINVAL);
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid())
        return systemError("open", path, errno);
    if (int err = writeAll(file.get(), content))
        return systemError("write", path, err);
    if (::fsync(file.get()) != 0)
        return systemError("sync", path, errno);
    if (::close(file.release()) != 0)
        return systemError("close", path, errno);
    return std::nullopt;
}

// Makes the rename itself durable.
MaybeError syncDirectory(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return systemError("open", path, errno);
    if (::fsync(dir.get()) != 0)
        return systemError("sync", path, errno);
    return std::nullopt;
}

} // namespace

std::string stateDirectory() {
    return paths().stateDir + getMachineID();
}

std::string stateFilePath(const std::string& projectID) {
    return stateFileIn(stateDirectory(), projectID);
}

MaybeError checkProjectID(const std::string& projectID) {
    if (projectID.find('/') != std::string::npos)
        return Error{"invalid project id " + projectID + ": contains \"/\""};
    return std::nullopt;
}

std::string getMachineID() {
    Result<std::string> content = readWholeFile(paths().machineIDFile);
    if (!content)
        return "default";
    std::string id = std::move(content).value();
    if (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

Result<std::vector<Document>> loadState(const std::string& projectID) {
    if (MaybeError err = checkProjectID(projectID))
        return *err;
    std::string path = stateFilePath(projectID);
    int err = 0;
    Result<std::string> content = readWholeFile(path, &err);
    if (!content) {
        // The file, or a directory on its path, is missing: nothing was saved yet.
        if (err == ENOENT)
            return std::vector<Document>{};
        return content.error();
    }

    std::vector<Document> docs;
    DocumentReader reader(content.value());
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next)
            return next.error();
        if (!next.value())
            return docs;
        Document& doc = *next.value();
        doc.Hash = hashDoc(normalisedForm(doc));
        docs.push_back(std::move(doc));
    }
}

MaybeError saveState(const std::string& projectID, const std::vector<Document>& docs) {
    if (MaybeError err = checkProjectID(projectID))
        return err;
    if (MaybeError err = makeDirectories(stateDirectory()))
        logLine(err->text);

    // The machine id is read again for the path; the directory synced is the one written.
    std::string directory = stateDirectory();
    std::string path = stateFileIn(directory, projectID);
    std::string tmp = path + ".tmp";
    std::string content;
    StreamWriter writer(content);
    for (const Document& doc : docs)
        writer.write(doc);
    writer.close();

    if (MaybeError err = writeDurably(tmp, content))
        return err;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
    return syncDirectory(directory + "/");
}

} // namespace morl
