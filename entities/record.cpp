/*
 * Stores each record as a file below one held directory descriptor, which open obtains through a
 * walk that trusts root alone. Reads, writes and removals then name the record relative to that
 * descriptor, so they do not look the directory's path up again. An invalid descriptor stands for
 * a directory that does not exist: reading finds nothing and removing succeeds.
 */
#include "record.h"
#include "base/syserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "entity.h"

namespace morl::entity {

namespace {

Error recordError(const std::string& what, int err) {
    return Error{what + ": " + morl::errnoMessage(err), err};
}

} // namespace

Result<RecordDirectory> RecordDirectory::open(const std::string& path, mode_t mode, bool create) {
    Trust rootAlone;
    WalkOptions options;
    options.trust = &rootAlone;
    WalkError error;
    if (create) {
        // Only the parents are made by the walk, which gives what it makes mode 0755; the last
        // directory is made separately below because it takes the caller's mode.
        WalkOptions parents = options;
        parents.createMissing = true;
        Parent parent = walkParent(path, error, parents);
        if (!parent.held.dir.valid())
            return Error{"cannot make " + path + ": " + error.text, error.err};
        // EEXIST is accepted here because the walk that follows checks the owner and mode of
        // whatever is there.
        if (::mkdirat(parent.held.dir.get(), parent.name.c_str(), mode) != 0 && errno != EEXIST)
            return recordError("cannot make " + path, errno);
        error = {};
    }
    RecordDirectory records;
    records.path_ = path;
    records.dir_ = walkDirectory(path, error, options).dir;
    // Only a plain ENOENT without create passes as "no records"; a refusal or another failure must
    // not look like an empty directory.
    if (!records.dir_.valid() && !(error.err == ENOENT && !error.refused && !create))
        return Error{"cannot open " + path + ": " + error.text, error.err};
    return records;
}

Result<std::optional<std::string>> RecordDirectory::read(const std::string& name) const {
    if (!dir_.valid())
        return std::optional<std::string>();
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link in
    // the record's place an error.
    Fd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() && errno == ENOENT)
        return std::optional<std::string>();
    if (!fd.valid())
        return recordError("cannot read " + path_ + "/" + name, errno);
    std::string bytes;
    if (int err = readRest(fd.get(), bytes))
        return recordError("cannot read " + path_ + "/" + name, err);
    return std::optional<std::string>(std::move(bytes));
}

Result<void> RecordDirectory::write(const std::string& name, std::string_view bytes) const {
    std::string temp;
    Fd fd(createTemporary(dir_.get(), name, temp));
    if (!fd.valid())
        return recordError("cannot write in " + path_, errno);
    // The error number comes in as an argument, taken before unlinkat can overwrite errno.
    auto abandon = [&](int err) {
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        return recordError("cannot write " + path_ + "/" + name, err);
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat written {};
    // The data is synced before the rename so that the name does not come to point at content not
    // yet on disk. The status taken here is what replaceWith compares with the renamed file.
    if (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &written) != 0)
        return abandon(errno);
    // release gives up ownership first, so the destructor cannot close the same number again. On
    // Linux an interrupted close has already freed the descriptor, so EINTR is not a failure.
    if (::close(fd.release()) != 0 && errno != EINTR)
        return abandon(errno);
    if (int err = replaceWith(dir_.get(), temp, name, written))
        return abandon(err);
    return {};
}

Result<void> RecordDirectory::remove(const std::string& name) const {
    if (dir_.valid() && ::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return recordError("cannot remove " + path_ + "/" + name, errno);
    return {};
}

} // namespace morl::entity
