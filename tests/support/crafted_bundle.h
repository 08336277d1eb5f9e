#pragma once

// Bundles crafted entry by entry, with what the client never packs (links, devices, sparse
// files, unsafe names), to show what the unpacking side refuses.

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace morl::testing {

// The type of an entry that is a hard link to the file named by its content.
inline constexpr mode_t hardLink = AE_IFLNK + 1;

// An entry of a crafted bundle.
struct BundleEntry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content; // a link's target for links
    bool sparse = false; // content at the start and at the end of 1 GiB
};

inline std::string craftBundle(const std::vector<BundleEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const BundleEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, 0644);
        if (e.type == hardLink) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
        } else {
            archive_entry_set_filetype(entry, e.type);
            if (e.type == AE_IFLNK)
                archive_entry_set_symlink(entry, e.content.c_str());
            else if (e.type == AE_IFREG && e.sparse) {
                la_int64_t size = la_int64_t(1) << 30, half = la_int64_t(e.content.size() / 2);
                archive_entry_set_size(entry, size);
                archive_entry_sparse_add_entry(entry, 0, half);
                archive_entry_sparse_add_entry(entry, size - half, half);
            } else if (e.type == AE_IFREG)
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            else if (e.type == AE_IFCHR)
                archive_entry_set_rdev(entry, makedev(1, 3));
        }
        archive_write_header(a, entry);
        if (e.type == AE_IFREG)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace morl::testing
