#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/document.h"
#include "process/spawn.h"
#include "support/temp_dir.h"

namespace morl::testing {

// The shipped kinds as the build lays them out (file, directory, symlink, line, package,
// lib/morl-field).
inline std::string entityPath(const std::string& kind) {
    return std::string(MORL_ENTITIES_DIR) + "/" + kind;
}

// What one action printed (standard output and standard error on one pipe, as the daemon
// reads them) and its exit status (128 + the signal when killed).
struct ActionOutcome {
    int status = -1;
    std::string output;
};

// One action of an entity kind, called as the daemon calls it: the program, the action and
// the id as the only arguments; MORL_PWD, MORL_DOCUMENT and MORL_OLD_DOCUMENT, then the
// entries of environment (the daemon's other variables, NAME=VALUE), as the whole
// environment; standard input from /dev/null. When wrapper is given it is started instead,
// with the same environment and the program, action and id appended to its arguments.
struct ActionCall {
    std::string program;
    std::string action;
    std::string id;
    std::string document;
    std::string oldDocument;
    std::string pwd;
    std::vector<std::string> wrapper;
    std::vector<std::string> environment = {};
};

inline ActionOutcome runAction(const ActionCall& call) {
    std::vector<std::string> args = call.wrapper;
    args.insert(args.end(), {call.program, call.action, call.id});
    std::vector<std::string> env = {"MORL_PWD=" + call.pwd, "MORL_DOCUMENT=" + call.document,
                                    "MORL_OLD_DOCUMENT=" + call.oldDocument};
    env.insert(env.end(), call.environment.begin(), call.environment.end());
    std::vector<char*> argv = process::pointers(args);
    std::vector<char*> envp = process::pointers(env);
    // Started with the daemon's own set-up of a script.
    Result<process::Pipe> pipe = process::makePipe();
    if (!pipe)
        throw std::runtime_error(pipe.error().text);
    Result<pid_t> started =
        process::spawnWithOutput(argv[0], argv.data(), envp.data(), pipe.value().writeEnd.get());
    pipe.value().writeEnd.reset();
    if (!started)
        throw std::runtime_error("cannot start " + args[0]);
    pid_t pid = started.value();
    int fds[2] = {pipe.value().readEnd.release(), -1};
    ActionOutcome outcome;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) != 0) {
        if (n > 0)
            outcome.output.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// A wrapper for ActionCall that runs the kind in a mount namespace of its own whose /var/lib
// is dir, where the line kind keeps its records (below /var/lib/morl), away from the host's.
inline std::vector<std::string> withVarLib(const std::string& dir) {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "/usr/bin/mount --bind '" + dir + "' /var/lib || exit 99\nexec \"$0\" \"$@\""};
}

// Writes documents as the daemon writes temporary documents: each in its normalised form,
// through one stream writer for the whole run, so every document after the first begins
// with a line "---".
class DocumentFiles {
public:
    // Reads yaml (one document) and writes it, normalised, to path.
    void write(const std::string& path, const std::string& yaml) {
        DocumentReader reader(yaml);
        auto doc = reader.read();
        if (!doc || !doc.value())
            throw std::runtime_error("test document does not read: " + yaml);
        sink_.clear();
        writer_.write(*doc.value());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << sink_;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }

private:
    std::string sink_;
    StreamWriter writer_{sink_};
};

// Runs one action of the user or group kind on document (written to scratch) in a mount
// namespace of its own, over /etc, /var/log and /var/mail that keep their changes in memory,
// so that the host's user database is never touched, whatever the kind does. The shell
// commands before run in the namespace first ($T names a scratch directory there), those
// after once the kind is done; the kind's exit status is the outcome's.
inline ActionOutcome actOnAccounts(const TempDir& scratch, const std::string& kind,
                                   const std::string& action, const std::string& document,
                                   const std::string& before = "", const std::string& after = "") {
    std::string doc = scratch / "account.yaml";
    DocumentFiles().write(doc, document);
    const std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; T=" + scratch / "ov" + R"(
mkdir -p "$T" && mount -t tmpfs tmpfs "$T" || exit 99
for d in /etc /var/log /var/mail; do
    [ -d "$d" ] && [ ! -L "$d" ] || continue
    mkdir -p "$T$d/u" "$T$d/w"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$T$d/u,workdir=$T$d/w" "$d" || exit 99
done
)" + before + R"(
"$0" "$@"; status=$?
)" + after + "\nexit $status";
    return runAction(
        {entityPath(kind),
         action,
         "e",
         doc,
         "",
         scratch.path(),
         {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}});
}

// The user kind's create of document, as above.
inline ActionOutcome createAccount(const TempDir& scratch, const std::string& document,
                                   const std::string& after = "") {
    return actOnAccounts(scratch, "user", "create", document, "", after);
}

} // namespace morl::testing
