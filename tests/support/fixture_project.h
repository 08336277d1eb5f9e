#pragma once

// Reading projects in the client's unit tests: against the small field tables of
// tests/data/kinds (so that messages do not move with the kinds' own words), with no kind
// installed here but by its table, and unpacking a fleet bundle as a host does.

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "client/fleet/bundle.h"
#include "client/project/project.h"

namespace morl::testing {

inline const std::string fixtureTables = MORL_SOURCE_DIR "/tests/data/kinds";

// A test whose projects are checked against the fixture tables.
class FixtureTablesTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("MORL_KINDS_PATH", fixtureTables.c_str(), 1); }
    void TearDown() override { ::unsetenv("MORL_KINDS_PATH"); }
};

// The project args name, read and rendered; entitiesDir holds the kinds installed here.
inline Result<client::Project> readFixtureProject(const client::ProjectArgs& args,
                                                  const std::string& entitiesDir) {
    Result<client::Project> project = client::collectProject(args);
    if (!project)
        return project;
    project.value().entitiesDir = entitiesDir;
    if (Result<void> r = client::readProject(project.value()); !r)
        return r.error();
    return project;
}

// Writes files as a bundle and unpacks it into dir, as the remote side does; false on a failure.
inline bool unpackBundle(const std::vector<client::BundleFile>& files, const std::string& dir) {
    Result<std::string> bundle = client::writeBundle(files);
    if (!bundle)
        return false;
    std::string packed = dir + "/bundle.tar";
    {
        Fd out(::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid() || ::write(out.get(), bundle.value().data(), bundle.value().size()) !=
                                static_cast<ssize_t>(bundle.value().size()))
            return false;
    }
    std::filesystem::create_directories(dir + "/unpacked");
    Fd in(::open(packed.c_str(), O_RDONLY | O_CLOEXEC));
    return client::extractBundle(in.get(), dir + "/unpacked", std::nullopt).ok();
}

} // namespace morl::testing
