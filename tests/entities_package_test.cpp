// The package kind against a throw-away local repository holding a dummy package, run in a
// private mount namespace over private copies of the package manager's state (the dpkg
// database, apt's lists, cache and sources, the logs) and a private target for the package's
// files, so that the machine running the test is never changed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/daemon_harness.h"
#include "support/entity_runner.h"
#include "support/temp_dir.h"
#include "support/tree_listing.h"

namespace morl::testing {
namespace {

const std::string dummy = "morl-test-dummy";

// Mounts the private state over the real locations, then runs the kind with exactly the
// three variables. Arguments: the test directory, then the kind, the action and the id.
const char* namespaceScript = R"SH(set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
T=$1
shift
mount --bind "$T/dpkg" /var/lib/dpkg
mount --bind "$T/apt-lib" /var/lib/apt
mount --bind "$T/apt-cache" /var/cache/apt
mount --bind "$T/etc-apt" /etc/apt
mount --bind "$T/log" /var/log
mount --bind "$T/srv" /srv
exec env -i MORL_PWD="$MORL_PWD" MORL_DOCUMENT="$MORL_DOCUMENT" \
    MORL_OLD_DOCUMENT="$MORL_OLD_DOCUMENT" "$@"
)SH";

// Holds the host's package manager locks: nothing installs on the host while the test copies
// its database and compares it afterwards, and the copy is never taken mid-change.
class HostPackageLock {
public:
    HostPackageLock() {
        for (const char* name : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
            int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
            if (fd < 0)
                throw std::runtime_error(std::string("cannot open ") + name);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            while (::fcntl(fd, F_SETLKW, &lock) != 0)
                if (errno != EINTR)
                    throw std::runtime_error(std::string("cannot lock ") + name);
            fds_.push_back(fd);
        }
    }
    ~HostPackageLock() {
        for (int fd : fds_)
            ::close(fd);
    }
    HostPackageLock(const HostPackageLock&) = delete;
    HostPackageLock& operator=(const HostPackageLock&) = delete;

private:
    std::vector<int> fds_;
};

void run(const std::string& command) {
    CommandResult result = runShell(command + " 2>&1");
    if (result.status != 0)
        throw std::runtime_error(command + " failed: " + result.out);
}

// Builds a version of the dummy package into the repository directory.
void buildDummy(const TempDir& dir, const std::string& version) {
    std::string root = dir / ("build-" + version);
    std::filesystem::create_directories(root + "/DEBIAN");
    std::filesystem::create_directories(root + "/srv/" + dummy);
    std::ofstream(root + "/DEBIAN/control")
        << "Package: " << dummy << "\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: morl tests <tests@morl.invalid>\n"
           "Description: dummy package of the package kind's tests\n";
    std::ofstream(root + "/srv/" + dummy + "/version") << version << "\n";
    run("dpkg-deb --root-owner-group --build " + shellQuote(root) + " " +
        shellQuote(dir / ("repo/" + dummy + "_" + version + "_all.deb")) + " >/dev/null");
}

class PackageKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub :
             {"repo", "apt-lib/lists/partial", "apt-cache/archives/partial", "etc-apt/apt.conf.d",
              "etc-apt/sources.list.d", "etc-apt/preferences.d", "etc-apt/trusted.gpg.d", "log/apt",
              "srv", "docs"})
            std::filesystem::create_directories(dir / sub);
        buildDummy(dir, "1.0-1");
        buildDummy(dir, "2.0-1");
        run("{ cd " + shellQuote(dir / "repo") +
            " && dpkg-scanpackages --multiversion . >Packages; }");
        std::ofstream(dir / "etc-apt/sources.list") << "deb [trusted=yes] file:" << dir / "repo"
                                                    << " ./\n";
        // The repository lies in a directory only root may enter.
        std::ofstream(dir / "etc-apt/apt.conf.d/50morl-test") << "APT::Sandbox::User \"root\";\n";
        hostStatusBefore = readFile("/var/lib/dpkg/status");
        run("cp -a /var/lib/dpkg " + shellQuote(dir / "dpkg"));
        std::ofstream(dir / "wrapper.sh") << namespaceScript;
    }

    void TearDown() override {
        // The host's package database is exactly as it was, and the package left no file.
        EXPECT_EQ(readFile("/var/lib/dpkg/status"), hostStatusBefore);
        EXPECT_FALSE(fileExists("/srv/" + dummy));
    }

    ActionOutcome act(const std::string& action, const std::string& yaml) {
        std::string doc = dir / ("docs/doc" + std::to_string(++written));
        documents.write(doc, yaml);
        return runAction({entityPath("package"),
                          action,
                          "dummy",
                          doc,
                          "",
                          dir.path(),
                          {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                           dir / "wrapper.sh", dir.path()}});
    }

    void expectAction(const std::string& action, const std::string& yaml, int status,
                      const std::string& output) {
        SCOPED_TRACE(action + " of " + yaml);
        ActionOutcome outcome = act(action, yaml);
        EXPECT_EQ(outcome.status, status) << outcome.output;
        EXPECT_EQ(outcome.output, output);
    }

    // The version whose file the package put into the private target, or "" when none.
    std::string installedFile() const {
        std::string path = dir / ("srv/" + dummy + "/version");
        return fileExists(path) ? readFile(path) : "";
    }

    HostPackageLock hostLock;
    TempDir dir;
    DocumentFiles documents;
    int written = 0;
    std::string hostStatusBefore;
};

TEST_F(PackageKindTest, InstallsPinsRepairsAndRemovesThroughApt) {
    const std::string any = "kind: package\nid: dummy\nname: " + dummy + "\n";
    const std::string pinned = any + "version: \"1.0-1\"\n";
    const std::string unknown = any + "version: \"3.0-1\"\n";
    const std::string name = "package " + dummy + ": ";

    expectAction("compare", any, 1, name + "not installed\n");
    // The private lists start empty: the first install fails, the lists are updated, and the
    // second try installs the candidate.
    expectAction("create", any, 0, name + "installed 2.0-1\n");
    EXPECT_EQ(installedFile(), "2.0-1\n");
    expectAction("compare", any, 0, "");
    expectAction("create", any, 0, "");

    // A compare changes nothing: the package database, apt's state, its logs, the files.
    auto state = [&] {
        std::string all;
        for (const char* part : {"dpkg", "apt-lib", "apt-cache", "log", "srv"})
            all += treeListing(dir / part);
        return all;
    };
    std::string before = state();
    expectAction("compare", pinned, 1, name + "version: is 2.0-1, want 1.0-1\n");
    EXPECT_EQ(state(), before);
    expectAction("update", pinned, 0, name + "changed from 2.0-1 to 1.0-1\n");
    EXPECT_EQ(installedFile(), "1.0-1\n");
    expectAction("compare", pinned, 0, "");
    expectAction("update", pinned, 0, "");

    // A version apt does not have: apt's error, then the kind's, and nothing changed.
    ActionOutcome failed = act("update", unknown);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("E: "), std::string::npos) << failed.output;
    EXPECT_TRUE(failed.output.ends_with(name + "error: cannot install it\n")) << failed.output;
    EXPECT_EQ(installedFile(), "1.0-1\n");

    expectAction("delete", pinned, 0, name + "removed\n");
    EXPECT_EQ(installedFile(), "");
    expectAction("compare", any, 1, name + "not installed\n");
    expectAction("delete", any, 0, name + "already gone\n");
}

} // namespace
} // namespace morl::testing
