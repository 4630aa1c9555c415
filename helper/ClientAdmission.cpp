#include "helper/ClientAdmission.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "QuenvarCore/platform/SocketPeer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace quenvar {
namespace {

// client.cdhash holds 40 digits and a line break; anything near this size is not a CDHash file.
constexpr std::size_t maxCDHashFileBytes = 65536;

} // namespace

ClientAdmission::ClientAdmission(std::filesystem::path clientCDHashFile, ConsoleUser& consoleUser,
                                 CodeIdentity& codeIdentity, ClientProcessCheck& processCheck)
    : clientCDHashFile_(std::move(clientCDHashFile))
    , consoleUser_(consoleUser)
    , codeIdentity_(codeIdentity)
    , processCheck_(processCheck) {}

std::optional<PeerCredentials> ClientAdmission::admittedPeer(int socket) {
    const std::optional<uid_t> console = consoleUser_.consoleUserId();
    const std::optional<PeerCredentials> peer = readPeerCredentials(socket);
    if (!peer) {
        return std::nullopt;
    }
    if (peer->uid == 0 || (console && *console == peer->uid && isTrustedClient(socket, *peer))) {
        return peer;
    }
    return std::nullopt;
}

bool ClientAdmission::isTrustedClient(int socket) {
    const std::optional<PeerCredentials> peer = readPeerCredentials(socket);
    return peer && isTrustedClient(socket, *peer);
}

bool ClientAdmission::isTrustedClient(int socket, const PeerCredentials& peer) {
    if (peer.pid <= 0) {
        return false;
    }
    const UniqueFd pidfd = openPeerPidfd(socket);
    if (!pidfd) {
        return false;
    }
    const std::optional<std::string> file = readSmallRegularFile(clientCDHashFile_, maxCDHashFileBytes).bytes;
    if (!file || !unicode::isValidUtf8(*file)) {
        return false;
    }
    const std::string_view pinned = unicode::trimmed(*file);
    if (unicode::graphemeCount(pinned) != 40) {
        return false;
    }
    const std::optional<std::string> cdhash = codeIdentity_.validCDHash(peer.pid, pidfd.get());
    if (!cdhash || *cdhash != pinned) {
        return false;
    }
    // After the code: once the process runs the pinned client it runs nothing else, so what follows is of that
    // client and not of a program that exec'd it afterwards.
    if (processCheck_.fault(socket, peer.pid, peer.uid)) {
        return false;
    }
    // A pid reused during the reads would have given them another process.
    return isPidfdAliveAs(pidfd.get(), peer.pid);
}

} // namespace quenvar
