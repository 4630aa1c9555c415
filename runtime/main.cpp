#include "runtime/RuntimeProgram.h"
#include "runtime/TerminationWatch.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main() {
    // Before any thread: SIGTERM reaches only the watch's signalfd.
    quenvar::TerminationWatch termination;
    // A helper that went away makes a write fail with EPIPE and the conversation end; the files still go.
    std::signal(SIGPIPE, SIG_IGN);
    // The protocol moves off 0 and 1, which get /dev/null: nothing printed by a library can corrupt a frame.
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input < 0 || output < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        std::_Exit(1);
    }
    const int status = quenvar::runProtectedRuntimeProgram(input, output, termination.token());
    // The cores are gone and the files removed: nothing left needs the threads that may still wait on a look-up.
    std::_Exit(status);
}
