// The command kind: runs a command once, guarded by a test that tells whether it is done.
// Called by the daemon as "command <action> <id>" with MORL_DOCUMENT naming the document; its
// fields are in the table below.
//
// At least one of creates and unless must be given: a command without a guard would run on
// every job. compare says whether the command is done; create and update run it when it is
// not. Everything it prints goes straight into the job's reply. A program named without a
// "/" is looked up in a fixed search path, never one from the document.
//
// What decides what root does must lie where only root can change it: the directory that
// holds the creates path, cwd, and the directories of every program are reached with the safe
// walk (safe_path.h), which refuses a directory that another user owns or that a group or
// others can write. A user could otherwise remove a guard and plant a link in its place, or
// make the guard so that the command never runs. With user, that account's own directories
// will do as well: the commands run as the account, and the guard is looked at as it.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"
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
    std::vector<std::string> environment;           // NAME=VALUE, as the command gets it
    std::optional<morl::entity::Identity> identity; // whom the commands run as; root without
    morl::entity::Trust trust;                      // whose directories may hold the paths
};

// The program at path as it can be run: root's links on the way and at its end followed,
// every directory trusted. nullopt with error set when it cannot be reached (ENOENT: it is
// not there).
std::optional<std::string> reachProgram(std::string path, const morl::entity::Trust& trust,
                                        morl::entity::WalkError& error) {
    morl::entity::WalkOptions options;
    options.trust = &trust;
    for (int links = 0; links < 40; ++links) {
        morl::entity::Parent parent = morl::entity::walkParent(path, error, options);
        if (!parent.held.dir.valid())
            return std::nullopt;
        struct stat info {};
        if (int err = morl::entity::lookAt(parent.held.dir.get(), parent.name, info)) {
            error = {err, false, morl::errnoMessage(err)};
            return std::nullopt;
        }
        std::string dir = parent.held.path == "/" ? "" : parent.held.path;
        if (!S_ISLNK(info.st_mode))
            return dir + "/" + parent.name;
        // The directory is trusted; the link must be too.
        if (info.st_uid != 0 && !(trust.accountToo && info.st_uid == trust.account)) {
            error = {ELOOP, true,
                     path + " is a symbolic link owned by uid " + std::to_string(info.st_uid) +
                         ": not following it"};
            return std::nullopt;
        }
        std::string target;
        if (morl::entity::readLinkAt(parent.held.dir.get(), parent.name, target) != 0) {
            error = {errno, false, morl::errnoMessage(errno)};
            return std::nullopt;
        }
        path = !target.empty() && target.front() == '/' ? target : dir + "/" + target;
    }
    error = {ELOOP, false, morl::errnoMessage(ELOOP)};
    return std::nullopt;
}

// The program's path: as given when it holds a "/", else the first one in the search path.
// Only a program in trusted directories is taken; failure says why in failure.
std::optional<std::string> programPath(const std::string& program, const morl::entity::Trust& trust,
                                       std::string& failure) {
    morl::entity::WalkError error;
    if (program.find('/') != std::string::npos) {
        std::optional<std::string> path = reachProgram(program, trust, error);
        if (!path)
            failure = error.refused ? error.text : "cannot run " + program + ": " + error.text;
        return path;
    }
    std::string_view dirs = searchPath;
    std::string skipped;
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string path = std::string(dirs.substr(0, colon)) + "/" + program;
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        std::optional<std::string> found = reachProgram(path, trust, error);
        if (!found && error.refused)
            skipped += "; " + error.text;
        struct stat info {};
        if (found && ::stat(found->c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(found->c_str(), X_OK) == 0)
            return found;
    }
    failure = program + ": not found in " + searchPath + skipped;
    return std::nullopt;
}

std::string shown(const Argv& argv) {
    std::string text;
    for (const std::string& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

const std::string_view runOrShell[] = {"run", "shell"};
const std::string_view guards[] = {"creates", "unless"};
const morl::entity::FieldGroup exactlyOne[] = {{runOrShell}};
const morl::entity::FieldGroup atLeastOne[] = {
    {guards, "needs a guard, creates or unless: without one it would run on every job"}};
const morl::entity::FieldRule fieldSpecs[] = {
    {.name = "run",
     .type = FieldType::command,
     .summary = "the command: a program (an absolute path, or a plain name looked up in "
                "/usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin), then "
                "its arguments; no shell"},
    {.name = "shell",
     .type = FieldType::content,
     .summary = "instead of run: a text run by /bin/sh -c, only when written so"},
    {.name = "creates",
     .type = FieldType::path,
     .summary = "the command is done when this path exists; its directory must be one only root "
                "(or user) can write"},
    {.name = "unless",
     .type = FieldType::command,
     .summary = "a command like run: the command is done when it exits 0"},
    {.name = "cwd",
     .type = FieldType::path,
     .defaultText = "\"/\"",
     .summary = "the directory the commands run in, one only root (or user) can write"},
    {.name = "environment",
     .type = FieldType::mapping,
     .summary = "names and values over PATH, HOME, USER and LOGNAME; the place for secrets, "
                "never shown"},
    {.name = "undo", .type = FieldType::command, .summary = "a command like run, run by delete"},
    {.name = "user",
     .type = FieldType::user,
     .defaultText = "root",
     .summary = "the account the commands run as, with its groups, HOME, USER and LOGNAME"},
    {.name = "group",
     .type = FieldType::group,
     .defaultText = "the account's own",
     .summary = "the group the commands run with"},
    morl::entity::sensitiveField,
};
const morl::entity::KindTable kindTable{"command",
                                        "a command run once, when its guard says it is not done",
                                        fieldSpecs, exactlyOne, atLeastOne};

class CommandKind : public morl::entity::Kind {
public:
    CommandKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const morl::entity::Fields& fields) override;
    Wanted want_;

    int readWanted(const morl::entity::Fields& fields);
    // Takes on the account of user and group; HOME, USER and LOGNAME as a login sets them
    // into env.
    int readIdentity(const morl::entity::Fields& fields,
                     std::vector<std::pair<std::string, std::string>>& env);
    // Refuses, before anything runs, a path of the document that lies where others than root
    // (and the account) could change it: the printed failure's status, or exitOK.
    int checkPlaces();
    // The exit status of argv, or -1 with the error in failure; quiet sends its output to the
    // null device.
    int spawn(const Argv& argv, bool quiet, std::string& failure);
    // Whether a guard says the command is done, with why; nullopt when a guard could not run.
    std::optional<bool> done(std::string& why);
    std::optional<bool> creates();

    int compare();
    int apply();
    int remove();
    // Whether the command itself is not to be shown: what it runs, or what it runs with.
    bool secretRun() const {
        return morl::entity::isSensitive("run") || morl::entity::isSensitive("shell") ||
               morl::entity::isSensitive("environment");
    }
};

int CommandKind::readWanted(const morl::entity::Fields& fields) {
    if (std::optional<std::string> shell = fields.optionalText("shell")) {
        if (shell->empty())
            return refuse("field \"shell\" must not be empty");
        want_.run = {"/bin/sh", "-c", *shell};
    } else {
        want_.run = fields.get("run")->items;
    }
    want_.creates = fields.optionalText("creates");
    if (const morl::entity::Field* unless = fields.get("unless"))
        want_.unless = unless->items;
    if (const morl::entity::Field* undo = fields.get("undo"))
        want_.undo = undo->items;
    want_.cwd = fields.optionalText("cwd").value_or("/");

    std::vector<std::pair<std::string, std::string>> env = {{"PATH", searchPath},
                                                            {"HOME", "/root"}};
    if (int status = readIdentity(fields, env))
        return status;
    if (const morl::entity::Field* environment = fields.get("environment")) {
        for (const auto& entry : environment->entries) {
            auto same = [&](const auto& known) { return known.first == entry.first; };
            if (auto it = std::find_if(env.begin(), env.end(), same); it != env.end())
                it->second = entry.second;
            else
                env.push_back(entry);
        }
    }
    for (auto& [name, value] : env)
        want_.environment.push_back(name + "=" + value);
    return exitOK;
}

bool numeric(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int CommandKind::readIdentity(const morl::entity::Fields& fields,
                              std::vector<std::pair<std::string, std::string>>& env) {
    // Names are looked up here, as the system knows them, directory services included: the
    // check of a delete leaves them as they are.
    std::optional<std::string> user = fields.optionalText("user");
    std::optional<std::string> group = fields.optionalText("group");
    if (!user && !group)
        return exitOK;
    morl::entity::Identity identity;
    if (group && numeric(*group)) {
        identity.gid = static_cast<gid_t>(std::stoul(*group));
    } else if (group) {
        const struct group* gr = ::getgrnam(group->c_str());
        if (gr == nullptr)
            return refuse("field \"group\": no group \"" + *group + "\" here");
        identity.gid = gr->gr_gid;
    }
    if (!user) {
        // A group alone: root with that group and no other.
        identity.groups = {identity.gid};
        want_.identity = std::move(identity);
        return exitOK;
    }
    // The account's name, home and groups.
    const struct passwd* pw = numeric(*user) ? ::getpwuid(static_cast<uid_t>(std::stoul(*user)))
                                             : ::getpwnam(user->c_str());
    if (pw == nullptr)
        return refuse("field \"user\": " + (numeric(*user) ? "uid " + *user + " has no account here"
                                                           : "no account \"" + *user + "\" here"));
    std::string name = pw->pw_name;
    std::string home = pw->pw_dir;
    identity.user = true;
    identity.uid = pw->pw_uid;
    if (!group)
        identity.gid = pw->pw_gid;
    int count = 32;
    identity.groups.resize(static_cast<std::size_t>(count));
    while (::getgrouplist(name.c_str(), identity.gid, identity.groups.data(), &count) < 0)
        identity.groups.resize(static_cast<std::size_t>(count));
    identity.groups.resize(static_cast<std::size_t>(count));
    want_.trust = {true, identity.uid, name};
    want_.identity = std::move(identity);
    env = {{"PATH", searchPath}, {"HOME", home}, {"USER", name}, {"LOGNAME", name}};
    return exitOK;
}

int CommandKind::checkPlaces() {
    morl::entity::WalkOptions options;
    options.trust = &want_.trust;
    morl::entity::WalkError error;
    if (want_.creates) {
        morl::entity::walkParent(*want_.creates, error, options);
        if (error.refused)
            return fail("field \"creates\": " + error.text);
    }
    if (want_.cwd != "/") {
        error = {};
        morl::entity::walkDirectory(want_.cwd, error, options);
        if (error.refused)
            return fail("field \"cwd\": " + error.text);
    }
    const std::pair<const char*, const Argv*> programs[] = {
        {"run", &want_.run},
        {"unless", want_.unless ? &*want_.unless : nullptr},
        {"undo", want_.undo ? &*want_.undo : nullptr}};
    for (const auto& [field, argv] : programs) {
        if (argv == nullptr || argv->front().front() != '/')
            continue;
        error = {};
        if (!reachProgram(argv->front(), want_.trust, error) && error.refused)
            return fail("field \"" + std::string(field) + "\": " + error.text);
    }
    return exitOK;
}

int CommandKind::spawn(const Argv& argv, bool quiet, std::string& failure) {
    // The directory is reached by the safe walk and entered through the descriptor held, so
    // a link that another user placed on its path is refused, not followed.
    morl::entity::WalkError error;
    morl::entity::WalkOptions walk;
    walk.trust = &want_.trust;
    morl::entity::Held cwd = morl::entity::walkDirectory(want_.cwd, error, walk);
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
    std::optional<std::string> path = programPath(argv.front(), want_.trust, failure);
    if (!path)
        return -1;
    morl::entity::SpawnOptions options;
    options.cwd = cwd.dir.get();
    options.discardOutput = quiet;
    options.identity = want_.identity ? &*want_.identity : nullptr;
    // With sensitive values its output passes through here, to be shown without them.
    morl::entity::Fd outputRead, outputWrite;
    if (!quiet && morl::entity::anySensitive()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            failure = "cannot make a pipe: " + morl::errnoMessage(errno);
            return -1;
        }
        outputRead.reset(fds[0]);
        outputWrite.reset(fds[1]);
        options.output = fds[1];
    }
    pid_t pid = 0;
    std::string step;
    int started = morl::entity::startProgram(*path, argv, want_.environment, options, pid, &step);
    outputWrite.reset();
    if (started == 0 && outputRead.valid())
        morl::entity::passOnHidden(outputRead.get());
    if (int err = started) {
        if (step == "fchdir")
            failure = "cannot enter cwd " + want_.cwd + " as " + want_.trust.accountName + ": " +
                      morl::errnoMessage(err);
        else if (!step.empty())
            failure = "cannot run " + *path + " as the account (" + step +
                      "): " + morl::errnoMessage(err);
        else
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

// Whether the creates path exists, looked at through its held parent. Its place was checked
// before; with an account it is looked at as that account, in a child that has become it, so
// that the guard says what the account sees.
std::optional<bool> CommandKind::creates() {
    auto look = [&](std::string& problem) -> int {
        morl::entity::WalkOptions options;
        options.trust = &want_.trust;
        morl::entity::WalkError error;
        morl::entity::Parent parent = morl::entity::walkParent(*want_.creates, error, options);
        if (error.refused) {
            problem = "field \"creates\": " + error.text;
            return 2;
        }
        if (!parent.held.dir.valid() && error.err != ENOENT) {
            problem = "creates " + *want_.creates + ": " + error.text;
            return 2;
        }
        struct stat info {};
        if (!parent.held.dir.valid())
            return 1;
        int err = morl::entity::lookAt(parent.held.dir.get(), parent.name, info);
        if (err != 0 && err != ENOENT) {
            problem = "creates " + *want_.creates + ": " + morl::errnoMessage(err);
            return 2;
        }
        return err == 0 ? 0 : 1;
    };
    std::string problem;
    int seen = 0;
    if (want_.identity && want_.identity->user) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            fail("cannot look at creates: " + morl::errnoMessage(errno));
            return std::nullopt;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            const char* step = "";
            int result = 2;
            if (int err = morl::entity::becomeIdentity(*want_.identity, step))
                problem = std::string("cannot look at creates as ") + want_.trust.accountName +
                          " (" + step + "): " + morl::errnoMessage(err);
            else
                result = look(problem);
            (void)!::write(pipeFds[1], problem.data(), problem.size());
            ::_exit(result);
        }
        ::close(pipeFds[1]);
        if (pid > 0)
            morl::entity::readRest(pipeFds[0], problem);
        ::close(pipeFds[0]);
        int status = 0;
        if (pid < 0 || morl::entity::waitForExit(pid, status) != 0 || !WIFEXITED(status)) {
            fail("cannot look at creates as " + want_.trust.accountName);
            return std::nullopt;
        }
        seen = WEXITSTATUS(status);
    } else {
        seen = look(problem);
    }
    if (seen == 2) {
        fail(problem);
        return std::nullopt;
    }
    return seen == 0;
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
        return morl::entity::exitCannotTell;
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
    // The command as written; the values of environment, which may hold secrets, never.
    report("running " +
           (secretRun() ? std::string(morl::entity::sensitiveShown) : shown(want_.run)));
    std::string failure;
    int status = spawn(want_.run, false, failure);
    if (status < 0)
        return fail(failure);
    if (status != 0)
        return fail((secretRun() ? std::string("the command") : want_.run.front()) +
                    " exited with status " + std::to_string(status));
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
    if (!want_.undo)
        return kept("no undo given");
    bool secretUndo = morl::entity::isSensitive("undo");
    report("undoing: " +
           (secretUndo ? std::string(morl::entity::sensitiveShown) : shown(*want_.undo)));
    std::string failure;
    int status = spawn(*want_.undo, false, failure);
    if (status < 0)
        return fail(failure);
    if (status != 0)
        return fail((secretUndo ? std::string("undo") : want_.undo->front()) +
                    " exited with status " + std::to_string(status));
    return removed("undone");
}

int CommandKind::act(std::string_view action, const morl::entity::Fields& fields) {
    bool isDelete = action == "delete";
    if (int status = readWanted(fields))
        return status;
    if (int status = checkPlaces())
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
