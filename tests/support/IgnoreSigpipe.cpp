// Compiled into every test executable itself (a static initialiser in an archive would be dropped by the linker):
// like the programs, the tests ignore SIGPIPE, so a peer or child that goes away fails a write with EPIPE instead of
// killing the test.
#include <csignal>

namespace {

struct IgnoreSigpipe {
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
};

const IgnoreSigpipe ignoreSigpipe;

} // namespace
