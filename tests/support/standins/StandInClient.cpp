// The stand-in client of the admission tests: the program whose CDHash they pin, installed where a test needs it
// (root-owned, not writable by group or others). As the desktop application does, it makes itself non-dumpable
// first thing in main.
//
//   quenvar_standin_client [--dumpable] [--socket PATH [--inheritable] | --fd N] [--request TEXT] [--reply]
//                          [--ready-fd N]
//
// --socket connects to PATH on a close-on-exec descriptor (one that an exec keeps with --inheritable); --fd takes
// the connection inherited on descriptor N instead. --request writes TEXT as it is; --reply copies what the other
// end sends to standard output until it closes, then the program exits 0. "ready\n" on --ready-fd says that the
// connection is made and the request written. With neither --socket nor --fd, or without --reply, the program then
// waits until it is killed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

int connectTo(const char* path, bool inheritable) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

[[noreturn]] void waitToBeKilled() {
    for (;;) {
        ::pause();
    }
}

} // namespace

int main(int argc, char** argv) {
    bool dumpable = false;
    for (int index = 1; index < argc; ++index) {
        dumpable = dumpable || std::string_view(argv[index]) == "--dumpable";
    }
    if (!dumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return 3;
    }

    const char* socketPath = nullptr;
    const char* request = nullptr;
    bool inheritable = false;
    bool reply = false;
    int connection = -1;
    int ready = -1;
    for (int index = 1; index < argc; ++index) {
        const std::string_view option = argv[index];
        const bool hasValue = index + 1 < argc;
        if (option == "--socket" && hasValue) {
            socketPath = argv[++index];
        } else if (option == "--fd" && hasValue) {
            connection = std::atoi(argv[++index]);
        } else if (option == "--request" && hasValue) {
            request = argv[++index];
        } else if (option == "--ready-fd" && hasValue) {
            ready = std::atoi(argv[++index]);
        } else if (option == "--inheritable") {
            inheritable = true;
        } else if (option == "--reply") {
            reply = true;
        } else if (option != "--dumpable") {
            return 2;
        }
    }

    if (socketPath != nullptr) {
        connection = connectTo(socketPath, inheritable);
        if (connection < 0) {
            return 4;
        }
    }
    if (request != nullptr && (connection < 0 || !writeAll(connection, request))) {
        return 5;
    }
    if (ready >= 0) {
        if (!writeAll(ready, "ready\n")) {
            return 6;
        }
        ::close(ready);
    }
    if (connection < 0 || !reply) {
        waitToBeKilled();
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return 7;
        }
        if (count == 0) {
            return 0;
        }
        if (!writeAll(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(count)))) {
            return 8;
        }
    }
}
