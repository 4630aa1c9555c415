#pragma once

namespace quenvar {

// The program: decides the start mode, runs the self-check or the application, and returns the exit status. The
// caller has ignored SIGPIPE and made the process non-dumpable before any thread started.
int runQuenvarVPN(int& argc, char** argv);

} // namespace quenvar
