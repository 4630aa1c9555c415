// A library for LD_PRELOAD into the stand-in client, as code injected into the trusted client would be: its
// constructor makes the process non-dumpable (as the client itself would), connects to QUENVAR_PRELOAD_SOCKET on a
// close-on-exec descriptor, writes QUENVAR_PRELOAD_REQUEST and leaves a thread that copies the reply to standard
// output. With QUENVAR_PRELOAD_SCRUB set it first overwrites the name of its LD_PRELOAD entry in the start
// environment, so only the mapped library can give it away.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace {

void* copyReply(void* connection) {
    const int fd = static_cast<int>(reinterpret_cast<long>(connection));
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0 && ::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(count)) != count) {
            break;
        }
    }
    return nullptr;
}

__attribute__((constructor)) void connectFromTheConstructor() {
    const char* path = std::getenv("QUENVAR_PRELOAD_SOCKET");
    const char* request = std::getenv("QUENVAR_PRELOAD_REQUEST");
    if (path == nullptr || request == nullptr) {
        return;
    }
    if (std::getenv("QUENVAR_PRELOAD_SCRUB") != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
                std::memcpy(*entry, "XX", 2);
            }
        }
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::_Exit(9);
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::_Exit(9);
    }
    const std::size_t length = std::strlen(request);
    if (::write(fd, request, length) != static_cast<ssize_t>(length)) {
        std::_Exit(9);
    }
    pthread_t reader;
    if (::pthread_create(&reader, nullptr, copyReply, reinterpret_cast<void*>(static_cast<long>(fd))) != 0) {
        std::_Exit(9);
    }
    ::pthread_detach(reader);
}

} // namespace
