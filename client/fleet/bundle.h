#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/project/project.h"

namespace morl::client {

// A bundle is how a fleet apply carries a project to another machine: a plain pax archive
// (ustar-compatible, uncompressed), so that `tar tvf` shows what it holds. Every entry is a
// regular file, named relative to the project directory.

// The limits of one bundle, on both sides: the bytes of the archive and the number of its
// entries. The client refuses to send more; the remote side refuses to read more.
inline constexpr std::uint64_t bundleMaxBytes = std::uint64_t(256) << 20; // 256 MiB
inline constexpr std::size_t bundleMaxEntries = 10000;

struct BundleLimits {
    std::uint64_t maxBytes = bundleMaxBytes;
    std::size_t maxEntries = bundleMaxEntries;
};

// One file of a bundle: its name in the bundle ('/'-separated, relative) and where the client
// reads it.
struct BundleFile {
    std::string name;
    std::string path;
    std::optional<std::string> bytes = std::nullopt; // made by the client, not read from path
    // When set, the file is opened as name beneath this directory, never leaving it, whatever
    // links were placed on the way since it was chosen; path only names it in messages.
    std::string beneath = {};
    // What is opened beneath it, when not name (a module's file, under its prefix).
    std::string within = {};
};

// The variables that a fleet run carries besides the project's own vars.yaml (--vars-file,
// --var), as one more vars file of the bundle; the remote side reads it after vars.yaml.
inline constexpr std::string_view bundleVarsName = ".morl-vars.yaml";

// Where the project comes from (its operator's host and directory, one line), which the remote
// side names in its job's begin; a file of the bundle, so that it travels with the project.
inline constexpr std::string_view bundleSourceName = ".morl-source";

// Where a bundle carries the modules that lie outside the project directory, each module
// directory under a number of its own (".morl-modules/1/"); modulePlacesName says which
// instance's module is where.
inline constexpr std::string_view modulesPrefix = ".morl-modules/";

struct BundleContents {
    std::vector<BundleFile> files; // by name
    // The names of the project's YAML files, in the order a local apply sends them.
    std::vector<std::string> documents;
};

// What a fleet apply sends of project (read with readProject), whose working directory is the
// project directory:
// - the project's YAML files, which must lie inside the project directory;
// - every regular file below the project directory, subdirectories included, except what is
//   hidden: names beginning with "." (version control, editor files, keys) are left out with
//   everything below them;
// - every file a document names in a "source" field once rendered (relative to the project
//   directory, as the file kind reads it), hidden or not;
// - the variables the project carries (bundleVarsName), when it has any.
// A symbolic link is followed only where it stays inside the project directory once resolved,
// as the file kind follows one: a link to a regular file there is sent as that file, one to a
// directory there is not entered, and any link that leads out (a key in ~/.ssh, a directory
// of /etc) is refused by name, as is a source or YAML file that leads out. Anything that is
// not a regular file is left out. Names that hold a control character are refused.
// Each module the project uses is sent by the same rules, confined to its own directory: one
// that the project directory holds as it is there, any other (../modules/site) under
// modulesPrefix, with modulePlacesName telling the host where each instance's module lies.
Result<BundleContents> bundleFiles(const Project& project);

// The archive of files, each with its permission bits (set-id bits dropped) and modification
// time, owned by uid and gid 0. Refused when it would go beyond the limits.
Result<std::string> writeBundle(const std::vector<BundleFile>& files,
                                const BundleLimits& limits = {});

// Reads a bundle from fd and unpacks it into dir, an existing empty directory. Refuses, with
// the entry's name, an entry whose name is absolute or has a ".." component, a symbolic or
// hard link, a device, a FIFO, a socket, a sparse file, a name given twice, and a bundle that
// goes beyond the limits or is not a tar archive. With expectedSize, the input must end after
// exactly that many bytes: a bundle cut short at an entry boundary is still a valid archive,
// and only its size tells that the rest never came. On an error dir may hold part of the
// bundle; the caller removes it. The process's working directory is the same afterwards.
Result<void> extractBundle(int fd, const std::string& dir,
                           std::optional<std::uint64_t> expectedSize,
                           const BundleLimits& limits = {});

} // namespace morl::client
