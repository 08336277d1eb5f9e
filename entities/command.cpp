// The command kind: runs a command once, guarded by a test that tells whether it is done.
// Called by the daemon as "command <action> <id>" with MORL_DOCUMENT naming the document.
//
//   run          the command as a list: program, then its arguments; no shell
//   shell        instead of run: a text for /bin/sh -c, only when written so
//   creates      an absolute path: the command is done when it exists
//   unless       a list like run: the command is done when it exits 0
//   cwd          optional absolute directory to run in (default "/")
//   environment  optional mapping of NAME to value, over PATH and HOME
//   undo         optional list like run, run by delete
//
// At least one of creates and unless must be given: a command without a guard would run on
// every job. compare says whether the command is done; create and update run it when it is
// not. Everything it prints goes straight into the job's reply. A program named without a
// "/" is looked up in a fixed search path, never one from the document.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "entity.h"
#include "kind.h"
#include "safe_path.h"
#include "tool.h"

namespace {

using morl::entity::exitChanged;
using morl::entity::exitOK;
using morl::entity::FieldType;

constexpr const char* searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using Argv = std::vector<std::string>;

struct Wanted {
    Argv run;
    std::optional<std::string> creates;
    std::optional<Argv> unless;
    std::optional<Argv> undo;
    std::string cwd = "/";
    std::vector<std::string> environment; // NAME=VALUE, as the command gets it
};

bool validName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9'))
        return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

// A scalar as the text a command receives: texts as they are, integers in decimal.
std::optional<std::string> argumentText(const morl::yaml::Value& v) {
    if (v.is<std::string>())
        return v.as<std::string>();
    if (v.is<std::int64_t>())
        return std::to_string(v.as<std::int64_t>());
    if (v.is<std::uint64_t>())
        return std::to_string(v.as<std::uint64_t>());
    return std::nullopt;
}

// A command list: texts (or integers), the first one a program.
morl::Result<std::optional<Argv>> readArgv(const morl::Document& doc, std::string_view key) {
    const morl::yaml::Value* v = morl::entity::findField(doc, key);
    if (v == nullptr)
        return std::optional<Argv>();
    auto problem = [&](std::string_view what) {
        return morl::Error{"field \"" + std::string(key) + "\" " + std::string(what)};
    };
    if (!v->is<morl::yaml::Sequence>() || v->as<morl::yaml::Sequence>().empty())
        return problem("must be a list: the program, then its arguments");
    Argv argv;
    for (const morl::yaml::Value& item : v->as<morl::yaml::Sequence>()) {
        std::optional<std::string> text = argumentText(item);
        if (!text)
            return problem("must hold only texts");
        if (text->find('\0') != std::string::npos)
            return problem("must not hold a NUL character");
        argv.push_back(std::move(*text));
    }
    if (argv.front().empty())
        return problem("must name a program first");
    if (argv.front().find('/') != std::string::npos && argv.front().front() != '/')
        return problem("must name its program by an absolute path or a plain name");
    return std::optional<Argv>(std::move(argv));
}

// The program's path: as given when it holds a "/", else the first executable in the search
// path.
std::optional<std::string> programPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string_view dirs = searchPath;
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string path = std::string(dirs.substr(0, colon)) + "/" + program;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(path.c_str(), X_OK) == 0)
            return path;
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    }
    return std::nullopt;
}

std::string shown(const Argv& argv) {
    std::string text;
    for (const std::string& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

class CommandKind : public morl::entity::Kind {
public:
    CommandKind() : Kind("command") {}

private:
    int act(std::string_view action, const morl::Document& doc) override;
    Wanted want_;

    int readWanted(const morl::Document& doc);
    // The exit status of argv, or -1 with the error printed; quiet sends its output to the
    // null device.
    int spawn(const Argv& argv, bool quiet, std::string& failure);
    // Whether a guard says the command is done, with why; nullopt when a guard could not run.
    std::optional<bool> done(std::string& why);
    std::optional<bool> creates();

    int compare();
    int apply();
    int remove();
};

int CommandKind::readWanted(const morl::Document& doc) {
    using morl::entity::readField;
    auto run = readArgv(doc, "run");
    if (!run)
        return refuse(run.error().text);
    auto shell = readField(doc, "shell", FieldType::content, true);
    if (!shell)
        return refuse(shell.error().text);
    if (run.value() && shell.value())
        return refuse("give either run or shell, not both");
    if (shell.value()) {
        if (shell.value()->text.empty())
            return refuse("field \"shell\" must not be empty");
        want_.run = {"/bin/sh", "-c", shell.value()->text};
    } else if (run.value()) {
        want_.run = std::move(*run.value());
    } else {
        return refuse("missing field \"run\" (or \"shell\")");
    }
    auto creates = readField(doc, "creates", FieldType::path, true);
    if (!creates)
        return refuse(creates.error().text);
    if (creates.value())
        want_.creates = creates.value()->text;
    auto unless = readArgv(doc, "unless");
    if (!unless)
        return refuse(unless.error().text);
    want_.unless = std::move(unless.value());
    if (!want_.creates && !want_.unless)
        return refuse("needs a guard, creates or unless: without one it would run on every job");
    auto undo = readArgv(doc, "undo");
    if (!undo)
        return refuse(undo.error().text);
    want_.undo = std::move(undo.value());
    auto cwd = readField(doc, "cwd", FieldType::path, true);
    if (!cwd)
        return refuse(cwd.error().text);
    if (cwd.value())
        want_.cwd = cwd.value()->text;

    std::vector<std::pair<std::string, std::string>> env = {{"PATH", searchPath},
                                                            {"HOME", "/root"}};
    if (const morl::yaml::Value* v = morl::entity::findField(doc, "environment")) {
        if (!v->is<morl::yaml::Mapping>())
            return refuse("field \"environment\" must be a mapping of names to values");
        for (const auto& [key, value] : v->as<morl::yaml::Mapping>()) {
            if (!key.is<std::string>() || !validName(key.as<std::string>()))
                return refuse("field \"environment\": names must be letters, digits and \"_\"");
            const std::string& name = key.as<std::string>();
            std::optional<std::string> text = argumentText(value);
            if (!text)
                return refuse("field \"environment\": " + name + " must be a text or a number");
            if (text->find('\0') != std::string::npos)
                return refuse("field \"environment\": " + name + " must not hold a NUL character");
            bool replaced = false;
            for (auto& entry : env)
                if (entry.first == name) {
                    entry.second = *text;
                    replaced = true;
                }
            if (!replaced)
                env.emplace_back(name, *text);
        }
    }
    for (auto& [name, value] : env)
        want_.environment.push_back(name + "=" + value);
    return exitOK;
}

int CommandKind::spawn(const Argv& argv, bool quiet, std::string& failure) {
    // The directory is reached by the safe walk and entered through the descriptor held, so
    // a link that another user placed on its path is refused, not followed.
    morl::entity::WalkError error;
    morl::entity::Held cwd = morl::entity::walkDirectory(want_.cwd, error);
    if (error.refused) {
        failure = error.text;
        return -1;
    }
    struct stat dir {};
    int err = !cwd.dir.valid()                    ? error.err
              : ::fstat(cwd.dir.get(), &dir) != 0 ? errno
              : S_ISDIR(dir.st_mode)              ? 0
                                                  : ENOTDIR;
    if (err == ENOTDIR) {
        failure = "cwd " + want_.cwd + ": not a directory";
        return -1;
    }
    if (err != 0) {
        failure = "cwd " + want_.cwd + ": " + morl::errnoMessage(err);
        return -1;
    }
    std::optional<std::string> path = programPath(argv.front());
    if (!path) {
        failure = argv.front() + ": not found in " + searchPath;
        return -1;
    }
    morl::entity::SpawnOptions options;
    options.cwd = cwd.dir.get();
    options.discardOutput = quiet;
    pid_t pid = 0;
    if (int err = morl::entity::startProgram(*path, argv, want_.environment, options, pid)) {
        failure = "cannot run " + *path + ": " + morl::errnoMessage(err);
        return -1;
    }
    int status = 0;
    if (int err = morl::entity::waitForExit(pid, status)) {
        failure = std::string("cannot wait for ") + *path + ": " + morl::errnoMessage(err);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        failure = argv.front() + " was killed by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

// Whether the creates path exists, looked at like every path a kind touches: a link among its
// parents that a non-root user could have placed stops the action instead of deciding it.
std::optional<bool> CommandKind::creates() {
    morl::entity::WalkError error;
    morl::entity::Parent parent = morl::entity::walkParent(*want_.creates, error);
    if (error.refused) {
        fail(error.text);
        return std::nullopt;
    }
    if (!parent.held.dir.valid())
        return false;
    struct stat info {};
    return morl::entity::lookAt(parent.held.dir.get(), parent.name, info) == 0;
}

std::optional<bool> CommandKind::done(std::string& why) {
    if (want_.creates) {
        std::optional<bool> there = creates();
        if (!there)
            return std::nullopt;
        if (*there) {
            why = *want_.creates + " exists";
            return true;
        }
        why = *want_.creates + " does not exist";
    }
    if (want_.unless) {
        std::string failure;
        int status = spawn(*want_.unless, true, failure);
        if (status < 0) {
            fail("unless: " + failure);
            return std::nullopt;
        }
        if (status == 0) {
            why = "unless succeeds";
            return true;
        }
        why += std::string(why.empty() ? "" : ", ") + "unless exits " + std::to_string(status);
    }
    return false;
}

int CommandKind::compare() {
    std::string why;
    std::optional<bool> isDone = done(why);
    if (!isDone)
        return exitChanged;
    if (!*isDone) {
        report("not done (" + why + ")");
        return exitChanged;
    }
    return exitOK;
}

int CommandKind::apply() {
    std::string why;
    std::optional<bool> isDone = done(why);
    if (!isDone)
        return exitChanged;
    if (*isDone) {
        report("already done (" + why + ")");
        return exitOK;
    }
    report("running " + shown(want_.run));
    std::string failure;
    int status = spawn(want_.run, false, failure);
    if (status < 0)
        return fail(failure);
    if (status != 0)
        return fail(want_.run.front() + " exited with status " + std::to_string(status));
    if (want_.creates) {
        std::optional<bool> there = creates();
        if (!there)
            return exitChanged;
        if (!*there)
            return fail("ran, but " + *want_.creates + " still does not exist");
    }
    report("done");
    return exitOK;
}

int CommandKind::remove() {
    if (!want_.undo) {
        report("nothing to undo; left as it is");
        return exitOK;
    }
    report("undoing: " + shown(*want_.undo));
    std::string failure;
    int status = spawn(*want_.undo, false, failure);
    if (status < 0)
        return fail(failure);
    if (status != 0)
        return fail(want_.undo->front() + " exited with status " + std::to_string(status));
    report("undone");
    return exitOK;
}

int CommandKind::act(std::string_view action, const morl::Document& doc) {
    bool isDelete = action == "delete";
    if (int status = readWanted(doc))
        return status;
    if (isDelete)
        return remove();
    if (action == "compare")
        return compare();
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    CommandKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
