#include "QuenvarVPN/shell/QuenvarVPNApp.h"

#include <csignal>
#include <sys/prctl.h>

int main(int argc, char** argv) {
    // First, as in every program: a helper that goes away fails a write instead of killing the application.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: the helper admits only a client that no process of the same user can trace or read.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return quenvar::runQuenvarVPN(argc, argv);
}
