#include "QuenvarCore/platform/SocketPeer.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"
#include "helper/ClientAdmission.h"
#include "tests/support/ClientCaller.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/PeerTestSupport.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {

// GoogleTest finds this printer through the namespace of its argument, so it has to stand outside
// the unnamed namespace. The fault's numeric value is the index: the names must follow the order
// of the enumerators, and a new enumerator needs its name here.
void PrintTo(ClientProcessFault fault, std::ostream* out) {
    constexpr const char* names[] = {"unreadable", "notLoaded",      "foreignCode", "traced",
                                     "dumpable",   "loaderVariable", "endNotHeld",  "endInherited"};
    *out << names[static_cast<int>(fault)];
}

namespace {

using namespace std::chrono_literals;
using test::CallerForm;
using test::CallerSetup;
using test::ClientCaller;
using test::PeerProcess;
using test::TempDirectory;

// Stands in for the system's answer about who owns the console, so that a row can choose the user,
// or none when nobody does.
class FixedConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> uid;
    std::optional<uid_t> consoleUserId() noexcept override { return uid; }
};

// A listening socket in a directory every user can reach, as the helper's socket is.
class Listener {
public:
    explicit Listener(TempDirectory& dir)
        : path_(dir.path("peer.sock")) {
        // Peers run under another user id and must be able to pass through the directory to reach
        // the socket.
        std::filesystem::permissions(dir.root(), std::filesystem::perms(0755));
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = test::unixAddress(path_);
        // The calls run in this order and stop at the first that fails, whose errno goes into the
        // exception. The chmod has to follow bind, which creates the socket file under the umask;
        // connecting to it takes write permission, hence 0666.
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.get(), 8) != 0 || ::chmod(path_.c_str(), 0666) != 0) {
            throw std::system_error(errno, std::generic_category(), "listen " + path_.string());
        }
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    // The peer has connected before it is ready, so its connection is already waiting.
    UniqueFd accept() { return UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    std::filesystem::path path_;
    UniqueFd socket_;
};

std::string upperCase(std::string text) {
    // The parameter is an unsigned char because toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

constexpr uid_t console = TempDirectory::nobodyUid;
// Any id that differs from the peer's will do. It is used as the console's owner while the peer
// runs as the console id, which makes the two disagree.
constexpr uid_t otherUser = TempDirectory::nobodyUid - 1;
constexpr const char* request = "{\"command\":\"status\"}\n";

// One peer and its surroundings. The mode and owner are those of the client's copy, and pinned
// builds the text of client.cdhash once the hashes of the copies are known.
struct AdmissionCase {
    const char* name;
    std::optional<uid_t> consoleUid;
    uid_t peerUid;
    mode_t mode;
    uid_t owner;
    // Removes the client's copy while the peer still runs from it.
    bool deleteAfterExec;
    // The text of client.cdhash made from the copy's CDHash and another executable's; nullptr: no file.
    std::string (*pinned)(const std::string& cdhash, const std::string& otherCDHash);
    bool admitted;
};

// The hash followed by a line break, which the rows use when the content of client.cdhash is not
// what they vary.
std::string asWritten(const std::string& cdhash, const std::string&) {
    return cdhash + "\n";
}

// The peer is the stand-in client, running on its own: only who runs it, its executable and client.cdhash vary.
TEST(ClientAdmission, AdmitsRootAndThePinnedClientOfTheConsoleUserOnly) {
    QUENVAR_REQUIRE_ROOT("peers that run as another user and executables owned by root");
    // The first row is admitted, and each refused row departs from it in one respect, so the
    // refusal can be put down to that. White space around the hash is dropped, including U+00A0,
    // U+2028 and U+3000, but the text between has to match exactly: capitals, an extra character
    // or a stray byte are refused. The executable must belong to root and be writable by neither
    // group nor others.
    const std::vector<AdmissionCase> cases = {
        {"the pinned client", console, console, 0755, 0, false, asWritten, true},
        {"the pinned text between white space", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return " \t" + cdhash + "\r\n\n"; }, true},
        {"the pinned text between Unicode space separators", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return "\u00a0" + cdhash + "\u2028\u3000"; }, true},
        {"another executable's CDHash", console, console, 0755, 0, false,
         [](const std::string&, const std::string& other) { return other + "\n"; }, false},
        {"upper-case client.cdhash", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return upperCase(cdhash) + "\n"; }, false},
        {"a 41st character", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return cdhash + "0\n"; }, false},
        {"client.cdhash not UTF-8", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return cdhash + "\xff"; }, false},
        {"no client.cdhash", console, console, 0755, 0, false, nullptr, false},
        {"no console owner", std::nullopt, console, 0755, 0, false, asWritten, false},
        {"a user other than the console user", otherUser, console, 0755, 0, false, asWritten, false},
        {"group-writable executable", console, console, 0775, 0, false, asWritten, false},
        {"executable writable by others", console, console, 0757, 0, false, asWritten, false},
        {"executable owned by the console user", console, console, 0755, console, false, asWritten, false},
        {"deleted executable", console, console, 0755, 0, true, asWritten, false},
        // Root is admitted without any check: no console user, no client.cdhash, a group-writable program.
        {"a root peer", std::nullopt, 0, 0775, 0, false, nullptr, true},
    };
    for (const AdmissionCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        Listener listener(dir);
        const std::filesystem::path copy =
            test::copyExecutable(dir, "client", row.mode, row.owner, test::standInClientProgram());
        // This copy is never run. It supplies the hash of a real executable that is not the
        // client.
        const std::filesystem::path other = test::copyExecutable(dir, "other", 0755, 0, "/bin/true");
        if (row.pinned != nullptr) {
            dir.writeFile("client.cdhash", row.pinned(test::fileCDHash(copy), test::fileCDHash(other)), 0644);
        }
        FixedConsoleUser consoleUser;
        consoleUser.uid = row.consoleUid;
        ExecutableCodeIdentity codeIdentity;
        ProcClientProcessCheck processCheck;
        // The code identity and the process check are the real ones; just the console user is
        // replaced.
        ClientAdmission admission(dir.path("client.cdhash"), consoleUser, codeIdentity, processCheck);

        ClientCaller peer({.client = copy, .socket = listener.path(), .request = request, .uid = row.peerUid});
        // The process lives on after its file is unlinked, but Linux then marks its /proc exe link
        // as deleted. This has to happen before admits is called, or the row would test an
        // ordinary client.
        if (row.deleteAfterExec) {
            std::filesystem::remove(copy);
        }
        const UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        EXPECT_EQ(admission.admits(connection.get()), row.admitted);
    }
}

// client.cdhash counts only as the regular file at its name: never through a symbolic link, and a FIFO planted
// there neither blocks the connection's thread nor admits anyone.
TEST(ClientAdmission, ReadsThePinnedTextOnlyFromARegularFile) {
    // The peer is the proper client in each row, so the kind of file at client.cdhash decides the
    // outcome.
    QUENVAR_REQUIRE_ROOT("peers that run as another user and executables owned by root");
    enum class Pinned { file, link, fifo };
    const struct {
        const char* name;
        Pinned pinned;
        bool admitted;
    } cases[] = {
        {"a regular file", Pinned::file, true},
        {"a symbolic link to the pinned text", Pinned::link, false},
        {"a FIFO", Pinned::fifo, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        Listener listener(dir);
        const std::filesystem::path client = test::copyExecutable(dir, "client", 0755, 0, test::standInClientProgram());
        switch (row.pinned) {
        case Pinned::file:
            dir.writeFile("client.cdhash", test::fileCDHash(client) + "\n", 0644);
            break;
        case Pinned::link:
            // The link leads to the correct hash, so a reader that followed it would admit the
            // client and fail the row.
            dir.plantSymlink(dir.writeFile("pinned.txt", test::fileCDHash(client) + "\n", 0644), "client.cdhash");
            break;
        case Pinned::fifo:
            dir.plantFIFO("client.cdhash");
            break;
        }
        FixedConsoleUser consoleUser;
        consoleUser.uid = console;
        ExecutableCodeIdentity codeIdentity;
        ProcClientProcessCheck processCheck;
        ClientAdmission admission(dir.path("client.cdhash"), consoleUser, codeIdentity, processCheck);

        ClientCaller peer({.client = client, .socket = listener.path(), .request = request, .uid = console});
        const UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        // Opening a FIFO to read normally waits for a writer, so the call gets a thread of its own
        // and the test can notice a hang after ten seconds. The async policy matters: a deferred
        // call would not start until get, and the wait would never see it ready.
        std::future<bool> admitted = std::async(std::launch::async, [&] { return admission.admits(connection.get()); });
        if (admitted.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "admission blocked on client.cdhash";
            // A writer lets the blocked open go on, so that the row ends.
            const UniqueFd writer(::open(dir.path("client.cdhash").c_str(), O_WRONLY | O_CLOEXEC));
        }
        // This joins the thread's result, so admission and connection stay alive for as long as
        // the call uses them.
        EXPECT_EQ(admitted.get(), row.admitted);
    }
}

struct ProcessCase {
    const char* name;
    // Holds just what the row varies. The loop fills in the client, socket, request, user and
    // library, whose paths are not known until the temporary directory exists.
    CallerSetup setup;
    // The copy of the preload library: its owner and mode.
    uid_t libraryOwner = 0;
    mode_t libraryMode = 0755;
    // The fault the process check must report; none means that the client is admitted.
    std::optional<ClientProcessFault> fault;
};

// The pinned client of the console user, run in the ways a program of that user could use to send a request in its
// name: each is refused for the fault that gives it away, and only the client on its own is admitted.
TEST(ClientAdmission, AdmitsThePinnedClientOnlyWhenItRunsOnItsOwn) {
    QUENVAR_REQUIRE_ROOT("peers that run as another user and files owned by root");
    // The kernel records a Unix socket's peer when it connects, and exec keeps the pid, so a
    // program that connects and then execs the client leaves the client's executable behind that
    // pid. The inherited end gives it away, or its absence where a forked writer holds it. In the
    // preload rows root's 0755 library is refused for the variable alone; once the variable is
    // overwritten, the owner or mode of the loaded library is what remains to find. A seccomp
    // filter is reported as traced.
    const std::vector<ProcessCase> cases = {
        {"the client on its own", {}, 0, 0755, std::nullopt},
        {"the client on a descriptor that an exec keeps",
         {.inheritable = true},
         0,
         0755,
         ClientProcessFault::endInherited},
        {"a program that connects, writes and execs the client",
         {.form = CallerForm::execAfterConnect},
         0,
         0755,
         ClientProcessFault::endInherited},
        {"a program that connects, forks a writer keeping the end and execs the client",
         {.form = CallerForm::forkedWriter},
         0,
         0755,
         ClientProcessFault::endNotHeld},
        {"LD_PRELOAD of a library of root's whose constructor connects",
         {.form = CallerForm::preload},
         0,
         0755,
         ClientProcessFault::loaderVariable},
        {"LD_PRELOAD of the user's library, its variable overwritten",
         {.form = CallerForm::preload, .scrubPreload = true},
         console,
         0755,
         ClientProcessFault::foreignCode},
        {"LD_PRELOAD of a group-writable library, its variable overwritten",
         {.form = CallerForm::preload, .scrubPreload = true},
         0,
         0775,
         ClientProcessFault::foreignCode},
        {"LD_PRELOAD of a library writable by others, its variable overwritten",
         {.form = CallerForm::preload, .scrubPreload = true},
         0,
         0757,
         ClientProcessFault::foreignCode},
        {"the client with QT_PLUGIN_PATH",
         {.environment = {"QT_PLUGIN_PATH=/tmp"}},
         0,
         0755,
         ClientProcessFault::loaderVariable},
        {"the client with an LD_ variable the loader does not know",
         {.environment = {"LD_ANYTHING=1"}},
         0,
         0755,
         ClientProcessFault::loaderVariable},
        {"the client traced by its parent", {.traced = true}, 0, 0755, ClientProcessFault::traced},
        {"the client under its parent's seccomp filter", {.seccompFilter = true}, 0, 0755, ClientProcessFault::traced},
        {"the client left dumpable", {.dumpable = true}, 0, 0755, ClientProcessFault::dumpable},
    };
    for (const ProcessCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        Listener listener(dir);
        const std::filesystem::path client = test::copyExecutable(dir, "client", 0755, 0, test::standInClientProgram());
        const std::filesystem::path library = test::copyExecutable(dir, "preload.so", row.libraryMode, row.libraryOwner,
                                                                   test::standInClientPreloadLibrary());
        dir.writeFile("client.cdhash", test::fileCDHash(client) + "\n", 0644);
        FixedConsoleUser consoleUser;
        consoleUser.uid = console;
        ExecutableCodeIdentity codeIdentity;
        ProcClientProcessCheck processCheck;
        ClientAdmission admission(dir.path("client.cdhash"), consoleUser, codeIdentity, processCheck);

        // The row is const, so the run's own paths go into a copy.
        CallerSetup setup = row.setup;
        setup.client = client;
        setup.socket = listener.path();
        setup.request = request;
        setup.uid = console;
        setup.preload = library;
        ClientCaller caller(setup);
        const UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        // The process check works on a pid and a user id, which are taken from the connection just
        // as the kernel reports them.
        const std::optional<PeerCredentials> peer = readPeerCredentials(connection.get());
        ASSERT_TRUE(peer.has_value());
        // Checking the fault itself matters because admits gives only yes or no: a client refused
        // for the wrong reason would still satisfy the next line.
        EXPECT_EQ(processCheck.fault(connection.get(), peer->pid, peer->uid), row.fault);
        EXPECT_EQ(admission.admits(connection.get()), !row.fault.has_value());
    }
}

TEST(SocketPeer, NamesTheProcessThatConnected) {
    QUENVAR_REQUIRE_ROOT("a peer that runs as another user");
    TempDirectory dir;
    Listener listener(dir);
    PeerProcess peer(test::peerProgram, TempDirectory::nobodyUid, listener.path());
    const UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());

    const std::optional<PeerCredentials> credentials = readPeerCredentials(connection.get());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->uid, TempDirectory::nobodyUid);
    EXPECT_EQ(credentials->gid, TempDirectory::nobodyGid);
    EXPECT_EQ(credentials->pid, peer.pid());

    // Unlike a pid, which can be given to a new process, a pidfd stays tied to the process it was
    // opened for.
    const UniqueFd pidfd = openPeerPidfd(connection.get());
    ASSERT_TRUE(pidfd.valid());
    // For a pidfd, Linux lists the process it refers to on a Pid line in fdinfo, which confirms
    // the target without relying on the functions under test.
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
    std::string line;
    // Remains none if no such line is found, so the comparison fails instead of passing on an
    // empty text.
    std::optional<std::string> pidLine;
    while (std::getline(fdinfo, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            pidLine = line;
        }
    }
    EXPECT_EQ(pidLine, "Pid:\t" + std::to_string(peer.pid()));
    EXPECT_TRUE(isPidfdAlive(pidfd.get()));
    EXPECT_TRUE(isPidfdAliveAs(pidfd.get(), peer.pid()));
    // The process is alive, but the pid asked about is the test's own, so the answer must still be
    // no.
    EXPECT_FALSE(isPidfdAliveAs(pidfd.get(), ::getpid()));

    // A zombie still occupies its pid until it is reaped, so a mere test for the pid's existence
    // would succeed here. Both functions must nevertheless report the process as gone.
    peer.killLeavingZombie();
    EXPECT_FALSE(isPidfdAlive(pidfd.get()));
    EXPECT_FALSE(isPidfdAliveAs(pidfd.get(), peer.pid()));
}

// Needs no root, since the test process holds both ends itself. The result has three forms: the
// other end's inode, zero for a socket that has no other end now, and none for a descriptor that
// is not a socket.
TEST(SocketPeer, TellsTheInodeOfTheOtherEnd) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd one(pair[0]);
    UniqueFd other(pair[1]);
    struct stat otherStatus {};
    // The inode from fstat on the second end is the reference value, so it has to be read before
    // that end is closed.
    ASSERT_EQ(::fstat(other.get(), &otherStatus), 0);
    EXPECT_EQ(unixPeerInode(one.get()), otherStatus.st_ino);

    other.reset();
    EXPECT_EQ(unixPeerInode(one.get()), ino_t{0}) << "the other end closed";

    const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(unixPeerInode(file.get()), std::nullopt) << "no socket";
    // A socket that was never connected gives the same zero as one whose other end has closed.
    const UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(unixPeerInode(unconnected.get()), ino_t{0}) << "no other end";
}

} // namespace
} // namespace quenvar
