#include "QuenvarVPN/shell/QuenvarVPNApp.h"

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>

int main(int argc, char** argv) {
    // First, as in every program: a helper that goes away fails a write instead of killing the application.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: the helper admits only a client that no process of the same user can trace or read.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The QML engine's JIT maps the code it makes from memfd pages of the user, and the helper admits only a client
    // whose code all comes from root-owned files: the views run on the interpreter. Before Qt reads it.
    ::setenv("QV4_FORCE_INTERPRETER", "1", 1);
    return quenvar::runQuenvarVPN(argc, argv);
}
