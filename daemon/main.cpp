#include <signal.h>

#include <cstdlib>

#include "server.h"

int main() {
    // A parent that left SIGCHLD ignored would have the kernel reap entity scripts itself, and
    // their exit status would be lost. The default disposition installs no handler.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGCHLD, &defaultAction, nullptr);

    morl::startServer();
    // Serving has stopped, but detached connection threads may still be in a request: leave
    // without destroying static objects or running exit handlers that they may still use.
    std::quick_exit(0);
}
