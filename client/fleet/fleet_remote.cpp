// The remote side of a fleet run: `morl apply --bundle -` and `morl plan --bundle -`, started
// by ssh on each host with the bundle on standard input.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/syserror.h"
#include "bundle.h"
#include "client/events.h"
#include "client/output.h"
#include "fleet.h"
#include "state/state.h"

namespace morl::client {

namespace fs = std::filesystem;

namespace {

// Refuses the paths of a bundle command: each names a file of the bundle.
Result<void> checkBundlePaths(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (path.empty() || path.front() == '/')
            return Error{path + ": with --bundle, each PATH names a file of the bundle"};
        for (const fs::path& part : fs::path(path))
            if (part == "..")
                return Error{path + ": with --bundle, each PATH names a file of the bundle"};
    }
    return {};
}

// The bundle's input: standard input for "-", else the file.
Result<Fd> openInput(const std::string& source) {
    if (source == "-")
        return Fd(::dup(STDIN_FILENO));
    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return systemError("open", source, errno);
    return fd;
}

// A fresh directory below parent, named prefix and six random characters, and a descriptor
// on it.
Result<std::pair<std::string, Fd>> freshDirectory(const std::string& parent,
                                                  const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return systemError("create a directory in", parent, errno);
    Fd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return systemError("open", pattern, errno);
    return std::make_pair(pattern, std::move(fd));
}

// Removes what killed runs for the project left behind: directories named like the ones
// being unpacked that no running morl holds locked.
void sweepStale(const std::string& parent, const std::string& prefix) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6)
            continue;
        Fd fd(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            fs::remove_all(entry.path(), ec);
    }
}

// Puts fresh in place of current in one step: current is created, or the two are exchanged
// (fresh then holds the previous copy).
Result<void> swapIn(const std::string& fresh, const std::string& current) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno != EEXIST)
            return systemError("rename", fresh, errno);
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0)
            return {};
        if (errno != ENOENT) // removed in between: try to create it again
            return systemError("exchange", fresh, errno);
    }
    return Error{"cannot put " + fresh + " in place of " + current};
}

// The unpacked bundle is where vars.yaml, templates and modules are read; the variables the
// client carried come after vars.yaml.
void useBundleVariables(ProjectArgs& project, const std::string& dir) {
    project.sourceDir = dir;
    project.bundleDir = dir;
    std::string carried = dir + "/" + std::string(bundleVarsName);
    std::error_code ec;
    if (fs::is_regular_file(carried, ec))
        project.varsFiles.insert(project.varsFiles.begin(), carried);
}

// Where the project of the bundle unpacked in dir comes from: the source given on the command
// line, else the one the bundle carries; none when neither says.
Result<std::string> bundleSource(const std::string& dir, const std::string& given) {
    if (!given.empty())
        return given;
    std::string path = dir + "/" + std::string(bundleSourceName);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return std::string();
    std::ifstream in(path, std::ios::binary);
    std::string text(maxSourceBytes + 2, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.ends_with('\n'))
        text.pop_back();
    if (Result<void> valid = checkSource(text); !valid)
        return Error{"the bundle's " + std::string(bundleSourceName) + ": " + valid.error().text};
    return text;
}

// Leaves the unpacked directory and removes it.
void removeDirectory(const std::string& dir) {
    [[maybe_unused]] int ignored = ::chdir("/");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Watches standard output for its reader going away: ssh's connection closed, since the client
// was interrupted or the network failed. Then it hangs up the main thread as a terminal would:
// SIGHUP abandons a job whose end has not been sent (or stops waiting for another job), and a
// run already in progress goes on to its end in the daemon.
class HangupWatch {
public:
    HangupWatch() : main_(::pthread_self()) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        stopRead_.reset(ends[0]);
        stopWrite_.reset(ends[1]);
        thread_ = std::thread([this] {
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {stopRead_.get(), POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            if (fds[1].revents == 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0)
                ::pthread_kill(main_, SIGHUP);
        });
    }
    ~HangupWatch() {
        stopWrite_.reset();
        if (thread_.joinable())
            thread_.join();
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

private:
    pthread_t main_;
    Fd stopRead_, stopWrite_;
    std::thread thread_;
};

} // namespace

namespace {

// Unpacks the bundle on input into a fresh directory beside the projects and enters it. Only
// root reads the projects: they may hold anything the entities need. The directory is locked
// until this process ends, so that no other run takes it for stale (sweep: the stale ones of
// earlier runs go first). On an error nothing is left of it.
Result<std::string> unpackAmongProjects(const std::string& id, Fd input,
                                        std::optional<std::uint64_t> size, bool sweep) {
    std::error_code ec;
    if (fs::create_directories(projectsDirectory, ec))
        ::chmod(std::string(projectsDirectory).c_str(), 0700);
    if (ec)
        return systemError("create", projectsDirectory, ec.value());
    const std::string prefix = "." + id + ".";
    if (sweep)
        sweepStale(std::string(projectsDirectory), prefix);
    Result<std::pair<std::string, Fd>> fresh =
        freshDirectory(std::string(projectsDirectory), prefix);
    if (!fresh)
        return fresh.error();
    const std::string dir = fresh.value().first;
    // The descriptor stays open, and its lock held, until the process ends.
    ::flock(fresh.value().second.release(), LOCK_EX);
    // The whole bundle arrives and is unpacked before any job is opened, so a connection that
    // drops mid-bundle can never leave a job open or apply part of a project.
    if (Result<void> r = extractBundle(input.get(), dir, size); !r) {
        removeDirectory(dir);
        return r.error();
    }
    input.reset();
    if (::chdir(dir.c_str()) != 0) {
        int err = errno;
        removeDirectory(dir);
        return systemError("enter", dir, err);
    }
    return dir;
}

} // namespace

int runBundleApply(ApplyOptions options, const BundleOptions& bundle) {
    ExitCodes codes{options.detailedExitCodes};
    // Once ssh is gone the output goes nowhere, and the job must still end as it should.
    ::signal(SIGPIPE, SIG_IGN);
    auto refuse = [&](const std::string& text) {
        say(text);
        say("no job was opened, nothing was applied");
        writeApplyEndEvent(options, text, VerdictClass::rejected);
        return codes.input();
    };
    if (!options.project.project)
        return refuse("--bundle needs --project");
    const std::string id = *options.project.project;
    const std::string current = std::string(projectsDirectory) + "/" + id;
    if (Result<void> checked = checkBundleProjectID(id); !checked)
        return refuse(checked.error().text);
    if (options.project.pwd)
        return refuse("--pwd does not go with --bundle: the project's directory is " + current);
    if (Result<void> checked = checkBundlePaths(options.project.paths); !checked)
        return refuse(checked.error().text);
    Result<Fd> input = openInput(bundle.source);
    if (!input)
        return refuse(input.error().text);

    Result<std::string> unpacked =
        unpackAmongProjects(id, std::move(input).value(), bundle.size, true);
    if (!unpacked)
        return refuse(unpacked.error().text);
    const std::string& dir = unpacked.value();
    // The scripts see the project at its lasting place: the unpacked copy takes it once the
    // daemon has accepted the job, when no run of the project can be reading the old one.
    options.project.pwd = current;
    options.bundled = true;
    Result<std::string> source = bundleSource(dir, options.source);
    if (!source) {
        removeDirectory(dir);
        return refuse(source.error().text);
    }
    options.source = source.value();
    useBundleVariables(options.project, dir);
    options.whenOpened = [&]() { return swapIn(dir, current); };
    int status;
    {
        HangupWatch watch;
        status = runApply(options);
    }
    removeDirectory(dir); // the previous copy after the exchange, else the unused new one
    return status;
}

int runBundlePlan(PlanOptions options, const BundleOptions& bundle) {
    auto refuse = [&](const std::string& text) {
        say(text);
        return 1;
    };
    if (!options.project.project)
        return refuse("--bundle needs --project");
    const std::string id = *options.project.project;
    if (Result<void> checked = checkBundleProjectID(id); !checked)
        return refuse(checked.error().text);
    if (options.project.pwd)
        return refuse("--pwd does not go with --bundle");
    if (Result<void> checked = checkBundlePaths(options.project.paths); !checked)
        return refuse(checked.error().text);
    Result<Fd> input = openInput(bundle.source);
    if (!input)
        return refuse(input.error().text);
    // A plan changes nothing: the bundle is unpacked in a private temporary directory.
    std::error_code ec;
    std::string temp = fs::temp_directory_path(ec).string();
    Result<std::pair<std::string, Fd>> fresh = freshDirectory(ec ? "/tmp" : temp, "morl-bundle-");
    if (!fresh)
        return refuse(fresh.error().text);
    const std::string& dir = fresh.value().first;
    if (Result<void> r = extractBundle(input.value().get(), dir, bundle.size); !r) {
        removeDirectory(dir);
        return refuse(r.error().text);
    }
    if (::chdir(dir.c_str()) != 0) {
        int err = errno;
        removeDirectory(dir);
        return refuse(systemError("enter", dir, err).text);
    }
    options.project.pwd = std::string(projectsDirectory) + "/" + id;
    options.bundled = true;
    Result<std::string> source = bundleSource(dir, options.source);
    if (!source) {
        removeDirectory(dir);
        return refuse(source.error().text);
    }
    options.source = source.value();
    useBundleVariables(options.project, dir);
    int status = runPlan(options);
    removeDirectory(dir);
    return status;
}

} // namespace morl::client

namespace morl::client {

int runBundleCheck(CheckOptions options, const BundleOptions& bundle) {
    auto refuse = [&](const std::string& text) {
        say(text);
        say("no job was opened, nothing was compared");
        return 1;
    };
    if (!options.project.project)
        return refuse("--bundle needs --project");
    const std::string id = *options.project.project;
    if (Result<void> checked = checkBundleProjectID(id); !checked)
        return refuse(checked.error().text);
    if (options.project.pwd)
        return refuse("--pwd does not go with --bundle");
    if (Result<void> checked = checkBundlePaths(options.project.paths); !checked)
        return refuse(checked.error().text);
    Result<Fd> input = openInput(bundle.source);
    if (!input)
        return refuse(input.error().text);
    // Beside the applied copy, where the daemon's scripts can read it, and taken for stale by
    // the next run once this one has ended.
    Result<std::string> unpacked =
        unpackAmongProjects(id, std::move(input).value(), bundle.size, false);
    if (!unpacked)
        return refuse(unpacked.error().text);
    const std::string& dir = unpacked.value();
    // The compares read the files the documents name as the next apply would have them.
    options.project.pwd = dir;
    options.bundled = true;
    Result<std::string> source = bundleSource(dir, options.source);
    if (!source) {
        removeDirectory(dir);
        return refuse(source.error().text);
    }
    options.source = source.value();
    useBundleVariables(options.project, dir);
    int status = runCheck(options);
    removeDirectory(dir);
    return status;
}

} // namespace morl::client
