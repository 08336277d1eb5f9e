#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morl::testing {

// Every path of the tree at dir, dir itself included, with its type and mode, owner and group,
// size, the times of its last change (modification and status change, to the nanosecond), a
// link's target and a file's content: equal listings taken before and after an action mean
// that it changed nothing there, metadata included. The time of last access is left out.
inline std::string treeListing(const std::string& dir) {
    std::vector<std::string> lines;
    auto add = [&](const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            throw std::runtime_error("lstat " + path);
        std::string line =
            path + " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
            std::to_string(info.st_gid) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
            std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
        if (S_ISLNK(info.st_mode))
            line += " -> " + std::filesystem::read_symlink(path).string();
        else if (S_ISREG(info.st_mode))
            line += " " + readFile(path);
        lines.push_back(line);
    };
    add(dir);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        add(entry.path().string());
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

} // namespace morl::testing
