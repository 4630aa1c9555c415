#pragma once

#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/ConsoleUser.h"

#include <filesystem>

namespace quenvar {

// Who may send the helper a command: root, or the console user running the pinned client, whose CDHash is the
// text of `client.cdhash` in the helper-tools directory (the installer writes that file, the helper never does).
class ClientAdmission {
public:
    ClientAdmission(std::filesystem::path clientCDHashFile, ConsoleUser& consoleUser, CodeIdentity& codeIdentity);

    // True when the peer of `socket` is admitted: a peer with user id 0, or the console user when isTrustedClient.
    // A peer whose credentials cannot be read is refused.
    bool admits(int socket);

    // The code check of a peer that is not root, false at the first failing step: its process must be known;
    // client.cdhash must be UTF-8 and, without surrounding white space and line breaks, exactly 40 characters; the
    // peer's code must be valid; its CDHash must equal that text exactly (so upper-case digits never match).
    bool isTrustedClient(int socket);

private:
    std::filesystem::path clientCDHashFile_;
    ConsoleUser& consoleUser_;
    CodeIdentity& codeIdentity_;
};

} // namespace quenvar
