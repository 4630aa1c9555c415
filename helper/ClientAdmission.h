#pragma once

#include "QuenvarCore/platform/ClientProcessCheck.h"
#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/ConsoleUser.h"
#include "QuenvarCore/platform/SocketPeer.h"

#include <filesystem>
#include <optional>

namespace quenvar {

// Who may send the helper a command: root, or the console user running the pinned client on its own. The pinned
// client's CDHash is the text of `client.cdhash` in the helper-tools directory (the installer writes that file, the
// helper never does); "on its own" is what ClientProcessCheck tells, since Linux has no run-time code signature.
class ClientAdmission {
public:
    ClientAdmission(std::filesystem::path clientCDHashFile, ConsoleUser& consoleUser, CodeIdentity& codeIdentity,
                    ClientProcessCheck& processCheck);

    // The credentials of the peer of `socket`, read once, when it is admitted: a peer with user id 0, or the console
    // user when isTrustedClient. None for a refused peer, and for one whose credentials cannot be read.
    std::optional<PeerCredentials> admittedPeer(int socket);
    bool admits(int socket) { return admittedPeer(socket).has_value(); }

    // The check of a peer that is not root, false at the first failing step: its process must be known and pinned
    // by a pidfd; client.cdhash must be UTF-8 and, without surrounding white space and line breaks, exactly 40
    // characters; the peer's code must be valid and its CDHash equal that text exactly (so upper-case digits never
    // match); its process must show no ClientProcessFault; and, last, the pidfd's process must still be alive at the
    // peer's pid, so that every read above was of that one process.
    bool isTrustedClient(int socket);

private:
    bool isTrustedClient(int socket, const PeerCredentials& peer);

    std::filesystem::path clientCDHashFile_;
    ConsoleUser& consoleUser_;
    CodeIdentity& codeIdentity_;
    ClientProcessCheck& processCheck_;
};

} // namespace quenvar
