#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "job.h"
#include "server.h"
#include "state/paths.h"
#include "status.h"
#include "tempdoc.h"

namespace {

constexpr std::string_view usage =
    "usage: morld [--help | --version]\n"
    "Serves the provisioning daemon on /var/run/morl.sock; takes no other arguments and reads\n"
    "no configuration. See morld(8).\n";

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Answers --help and --version, and refuses anything else before the socket is touched.
// Returns the exit status, or -1 to go on serving.
int handleArguments(int argc, char** argv) {
    if (argc <= 1)
        return -1;
    std::string_view only = argv[1];
    if (argc == 2 && only == "--version") {
        writeAll(STDOUT_FILENO, "morld " MORL_VERSION "\n");
        return 0;
    }
    if (argc == 2 && only == "--help") {
        writeAll(STDOUT_FILENO, usage);
        return 0;
    }
    writeAll(STDERR_FILENO, usage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (int status = handleArguments(argc, argv); status >= 0)
        return status;

    // A parent that left SIGCHLD ignored would have the kernel reap entity scripts itself, and
    // their exit status would be lost. The default disposition installs no handler.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGCHLD, &defaultAction, nullptr);

    // What the daemon works with, built once here. None of them is ever destroyed: main does
    // not return, and detached connection threads may use them until the process is gone.
    morl::Job job;
    morl::JobStatus status;
    morl::Server server(morl::Paths{}, morl::tempDocDir(std::getenv("TMPDIR")), job, status);
    if (morl::Result<void> served = server.startServer(); !served) {
        writeAll(STDERR_FILENO, served.error().text + "\n");
        return 2; // nothing was served: no thread uses the objects above
    }
    // Serving has stopped, but detached connection threads may still be in a request: leave
    // without destroying the objects above or static ones, or running exit handlers that they
    // may still use.
    std::quick_exit(0);
}
