/*
 * Answers status, health, logs and forget. Status and health copy what they need from the service
 * state under its lock and judge the copy afterwards, so process checks, route look-ups and probes
 * do not hold up other users of the state. Both report an unconfirmed stop first, then a recorded
 * protected tunnel, and only then the ordinary core. Logs and the idle status share one bounded
 * reader of the journal's tail. Forget deletes files only after a stop that reported success.
 */
#include "helper/StatusCommands.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "helper/CoreLaunch.h"
#include "helper/LocalInbounds.h"
#include "helper/RuntimeFiles.h"
#include "helper/SessionMessages.h"
#include "helper/SystemDNSLease.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// The two flags are independent: ok tells whether the command was answered, running whether the
// VPN counts as up.
HelperResponse reply(bool ok, std::string message, bool running) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    return response;
}

// Callers tell the last two apart: unopened reads as no journal yet, failed as a journal that is
// there but cannot be read.
enum class TailRead { read, unopened, failed };

// Reads up to `limit` bytes from the end of the journal. The journal is opened inside the state directory without
// following a symbolic link at either, and only a regular file is read (a planted FIFO would block the queue).
TailRead readJournalTail(const SystemPaths& paths, std::size_t limit, std::string& bytes) {
    const UniqueFd directory = openDirectoryNoFollow(paths.helperStateDirectory);
    if (!directory) {
        return TailRead::unopened;
    }
    int openError = 0;
    const UniqueFd file = openRegularFileAt(directory.get(), std::string(coreJournalName), openError);
    if (!file) {
        // EINVAL alone is reported as a failure; other open errors, such as ENOENT, mean there is
        // no journal to show.
        return openError == EINVAL ? TailRead::failed : TailRead::unopened;
    }
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) {
        return TailRead::failed;
    }
    // A journal of 100 bytes with a limit of 64 is read from offset 36, a shorter one from its
    // beginning.
    const off_t start = end > static_cast<off_t>(limit) ? end - static_cast<off_t>(limit) : 0;
    if (::lseek(file.get(), start, SEEK_SET) != start) {
        return TailRead::failed;
    }
    bytes.assign(limit, '\0');
    std::size_t filled = 0;
    // One read may return less than was asked for, so the loop goes on to the limit or the end of
    // the file. A core appending meanwhile cannot push the result past the limit.
    while (filled < limit) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, limit - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            bytes.clear();
            return TailRead::failed;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // Drops the zero bytes of the unused part of the buffer, which would otherwise end up in the
    // reply.
    bytes.resize(filled);
    return TailRead::read;
}

bool isLineBreak(char32_t scalar) {
    // The range covers LF, VT, FF and CR; the rest are NEL and the Unicode line and paragraph
    // separators. CR LF counts as two breaks with an empty piece between them.
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // Compares addresses, not contents, so a line equal to the first, or one after an empty
        // first line, still gets its separator.
        if (&line != &lines.front()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

bool isContinuationByte(char byte) {
    // In UTF-8 every byte of a character after its first has the form 10xxxxxx.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

// Returns the text whole if its encoded reply fits the limit, and otherwise drops its beginning,
// so that the newest lines survive. The size is measured on the encoded line because escaping can
// make it longer than the text.
HelperResponse logsReply(std::string text) {
    HelperResponse response = reply(true, std::move(text), false);
    if (response.encodedLine().size() <= maxHelperReplyBytes) {
        return response;
    }
    const std::string full = std::move(response.message);
    const std::size_t size = full.size();
    // A moved-from string has no specified content, and the overhead below must be measured with
    // an empty message.
    response.message.clear();
    const std::size_t overhead = response.encodedLine().size();
    auto fits = [&](std::size_t from) {
        response.message.assign(full, from, std::string::npos);
        return response.encodedLine().size() <= maxHelperReplyBytes;
    };
    // No byte encodes shorter than itself, so only the last (budget − overhead) bytes can fit; the encoded length
    // only shrinks as the start moves on, so the first start that fits is found by bisection.
    const std::size_t budget = maxHelperReplyBytes > overhead ? maxHelperReplyBytes - overhead : 0;
    // With a budget of 100 and a text of 1000 bytes, the search runs from 900 to 1000; the upper
    // end stands for an empty message.
    std::size_t low = size > budget ? size - budget : 0;
    std::size_t high = size;
    // Starts below low are known not to fit, while high either fits or is still the end of the
    // text.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (fits(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    std::size_t start = low;
    std::size_t lineStart = start;
    // Moves on to the next line start so that the reply does not open with half a line; a start
    // directly behind a line feed stays put.
    while (lineStart < size && lineStart > 0 && full[lineStart - 1] != '\n') {
        ++lineStart;
    }
    if (lineStart < size) {
        start = lineStart;
    } else {
        // No further line begins in what fits, so part of a long line is kept, and the cut only
        // moves past the rest of a split character.
        while (start < size && isContinuationByte(full[start])) {
            ++start;
        }
    }
    // The bisection leaves the last start it tried in the message, which need not be the chosen
    // one.
    response.message.assign(full, start, std::string::npos);
    return response;
}

StatusCommands::StatusCommands(XrayService& service, Facilities facilities)
    : service_(service)
    , facilities_(std::move(facilities)) {}

bool StatusCommands::isRunning(const std::shared_ptr<CoreProcess>& process) {
    return process && facilities_.processes.runningProcessID(process).has_value();
}

bool StatusCommands::verified(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                              const NativeDesktopTunnelWitness& witness) {
    // Without the check function no tunnel counts as verified.
    return facilities_.verifyProtectedTunnel &&
           facilities_.verifyProtectedTunnel(session, witness.interfaceName, witness.interfaceIndex);
}

namespace {

// The protected session and its tunnel, when both are recorded.
struct HeldProtectedTunnel {
    std::shared_ptr<NativeDesktopProtectedSession> session;
    XrayServiceState::ProtectedTunnel tunnel;
};

std::optional<HeldProtectedTunnel> heldProtectedTunnel(const XrayServiceState& state) {
    // All three parts are needed together; callers dereference the witness without testing it
    // again.
    if (!state.protectedSession || !state.protectedTunnel || !state.protectedTunnel->witness) {
        return std::nullopt;
    }
    return HeldProtectedTunnel{state.protectedSession->session, *state.protectedTunnel};
}

} // namespace

HelperResponse StatusCommands::status() {
    struct Copy {
        bool retirementUnconfirmed;
        std::shared_ptr<CoreProcess> process;
        ConnectionBackend backend;
        std::optional<HeldProtectedTunnel> protectedTunnel;
    };
    const Copy copy = service_.withState([](const XrayServiceState& state) {
        return Copy{state.retirementUnconfirmed, state.process, state.backend, heldProtectedTunnel(state)};
    });
    if (copy.retirementUnconfirmed) {
        return reply(false, std::string(StatusMessages::stopUnconfirmed), true);
    }
    if (copy.protectedTunnel) {
        const HeldProtectedTunnel& held = *copy.protectedTunnel;
        if (held.tunnel.verified && verified(held.session, *held.tunnel.witness)) {
            return reply(true, std::string(StatusMessages::protectedRunning), true);
        }
        // The stop runs after the state lock has been released. If it succeeds, the reply below
        // still says unverified, with running false.
        if (held.tunnel.verified) {
            // A tunnel that no longer checks out is torn down; remains of a stop that was not confirmed are
            // reported as that stop reports them, so that the application does not count the VPN as gone.
            HelperResponse stopped = facilities_.stop();
            if (!stopped.ok) {
                return stopped;
            }
        }
        return reply(true, std::string(StatusMessages::protectedUnverified), false);
    }
    if (isRunning(copy.process)) {
        return reply(true, std::string(displayName(copy.backend)) + std::string(StatusMessages::runningSuffix), true);
    }
    std::optional<std::string> line = lastCoreLogLine();
    return reply(true, line ? std::move(*line) : std::string(StatusMessages::idle), false);
}

// The interface name is an output even when the result is false; health passes it on to the
// probes.
bool StatusCommands::tunnelRoutesReady(std::optional<std::string>& interfaceName) {
    interfaceName = facilities_.routes.interfaceName(tunnelAddress);
    if (!interfaceName || !interfaceName->starts_with("utun")) {
        return false;
    }
    // One probe destination leaving by another interface is enough to call the routes not ready.
    return std::all_of(routeProbeDestinations.begin(), routeProbeDestinations.end(), [&](std::string_view destination) {
        return facilities_.routes.routeInterface(destination) == interfaceName;
    });
}

HelperResponse StatusCommands::health() {
    struct Copy {
        bool retirementUnconfirmed;
        std::shared_ptr<CoreProcess> process;
        ConnectionBackend backend;
        std::shared_ptr<CodedServiceJournal> logHandle;
        std::optional<TunnelHealth::CoreProxy> coreHealthProxy;
        std::shared_ptr<SystemDNSLease> dnsLease;
        std::optional<HeldProtectedTunnel> protectedTunnel;
    };
    const Copy copy = service_.withState([](const XrayServiceState& state) {
        return Copy{state.retirementUnconfirmed,
                    state.process,
                    state.backend,
                    state.logHandle,
                    state.coreHealthProxy,
                    state.dnsLease,
                    heldProtectedTunnel(state)};
    });
    if (copy.retirementUnconfirmed) {
        return reply(false, std::string(StatusMessages::healthStopUnconfirmed), true);
    }
    if (copy.protectedTunnel) {
        return protectedHealth(copy.protectedTunnel->session, copy.protectedTunnel->tunnel);
    }
    if (!isRunning(copy.process)) {
        return reply(true, std::string(StatusMessages::notRunning), false);
    }
    // Asked outside the lock: on this system the lease's ownership is a question to the resolver.
    const bool proxyBackend = copy.backend == ConnectionBackend::systemProxy;
    // The system proxy backend has no tunnel, so it needs neither the DNS lease nor the routes,
    // and its interface name stays empty for the probes.
    if (!proxyBackend && !(copy.dnsLease && copy.dnsLease->isOwned())) {
        return reply(true, std::string(StatusMessages::dnsNotReady), false);
    }
    std::optional<std::string> interfaceName;
    if (!proxyBackend && !tunnelRoutesReady(interfaceName)) {
        return reply(true, std::string(StatusMessages::routesNotReady), false);
    }
    if (!copy.coreHealthProxy) {
        return reply(true, std::string(StatusMessages::healthProbeNotReady), false);
    }

    // The probes watch this very core, even if the service state has a different one by the time
    // they finish.
    const std::shared_ptr<CoreProcess> process = copy.process;
    const std::function<bool()> alive = [this, process] {
        return isRunning(process);
    };
    const ProofLoopResult loop = runProofLoop(facilities_.healthCheck, facilities_.clock, healthLoopBudget,
                                              interfaceName, *copy.coreHealthProxy, alive);
    // Asked again because the core can exit after a successful probe. The answer is kept, so that
    // the journal line and the reply agree.
    const bool coreRunning = alive();
    const bool healthy = loop.succeeded && coreRunning;
    if (copy.logHandle) {
        copy.logHandle->append(std::string("tunnel.health; ok=") + (healthy ? "true" : "false") +
                               "; core-running=" + (coreRunning ? "true" : "false") + "; source=wake");
    }
    // A failed probe is still an answered command: ok stays true, running carries the verdict and
    // the message holds the probe lines.
    return reply(true, joined(loop.lines), healthy);
}

HelperResponse StatusCommands::protectedHealth(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                               const XrayServiceState::ProtectedTunnel& tunnel) {
    const NativeDesktopTunnelWitness& witness = *tunnel.witness;
    if (!tunnel.verified || !verified(session, witness)) {
        return reply(true, std::string(StatusMessages::protectedNeedsReconnect), false);
    }
    const std::function<bool()> alive = [this, session] {
        return facilities_.protectedSessionAlive && facilities_.protectedSessionAlive(session);
    };
    // Through the protected tunnel and its own health endpoint; this branch writes no journal line.
    const ProofLoopResult loop = runProofLoop(facilities_.healthCheck, facilities_.clock, healthLoopBudget,
                                              witness.interfaceName, tunnel.probe, alive);
    // Both checks are repeated after the loop, since the session can end or the tunnel change
    // while the probes run.
    const bool healthy = loop.succeeded && alive() && verified(session, witness);
    return reply(true, joined(loop.lines), healthy);
}

HelperResponse StatusCommands::logs() {
    std::string bytes;
    switch (readJournalTail(facilities_.paths, journalTailBytes, bytes)) {
    case TailRead::unopened:
        return reply(true, std::string(StatusMessages::noJournal), false);
    case TailRead::failed:
        return reply(false, std::string(StatusMessages::journalUnreadable), false);
    case TailRead::read:
        break;
    }
    // The tail may begin inside a character, so the bytes are repaired before they go into the
    // reply.
    return logsReply(unicode::repairedUtf8(bytes));
}

std::optional<std::string> StatusCommands::lastCoreLogLine() {
    // The qualified name is needed: inside the class the plain one would find this member, which
    // takes no argument.
    return quenvar::lastCoreLogLine(facilities_.paths);
}

std::optional<std::string> lastCoreLogLine(const SystemPaths& paths) {
    std::string bytes;
    // Broken UTF-8 in the tail gives no line, and the decoding below can rely on valid input.
    if (readJournalTail(paths, lastLineTailBytes, bytes) != TailRead::read || !unicode::isValidUtf8(bytes)) {
        return std::nullopt;
    }
    std::optional<std::string> last;
    std::string_view rest = bytes;
    std::size_t pieceStart = 0;
    std::size_t offset = 0;
    auto takePiece = [&](std::size_t end) {
        const std::string_view piece = unicode::trimmed(std::string_view(bytes).substr(pieceStart, end - pieceStart));
        if (!piece.empty()) {
            last = std::string(piece);
        }
    };
    // For "a\n b \n\n" the pieces are "a", "b" after trimming and two empty ones; empty pieces do
    // not replace the last line, so the result is "b".
    while (!rest.empty()) {
        const unicode::DecodedScalar scalar = unicode::decodeFirst(rest);
        if (isLineBreak(scalar.value)) {
            takePiece(offset);
            pieceStart = offset + scalar.length;
        }
        offset += scalar.length;
        rest.remove_prefix(scalar.length);
    }
    // Takes the text behind the last break, which is a line whose end has not been written yet.
    takePiece(offset);
    return last;
}

HelperResponse StatusCommands::forget() {
    // Deleting comes second, since a core that may still run would lose its configuration and
    // journal; a failed stop is passed on unchanged.
    HelperResponse stopped = facilities_.stop();
    if (!stopped.ok) {
        return stopped;
    }
    static constexpr std::array<std::string_view, 3> files = {runtimeConfigurationFileName, coreJournalName,
                                                              singBoxConfigurationFileName};
    // The state lock is held during the deletion, so nothing that goes through withState can act
    // on the service state halfway through.
    const bool removed = service_.withState([&](XrayServiceState&) {
        const UniqueFd directory = openDirectoryNoFollow(facilities_.paths.helperStateDirectory);
        if (!directory) {
            // No directory, no files; a directory that is a link or no directory is not ours to clear.
            return errno == ENOENT;
        }
        for (const std::string_view file : files) {
            // unlinkat removes a symbolic link itself, never its target.
            const std::string name(file);
            // A missing file is no failure, which lets forget be repeated. Any other error ends
            // the loop and leaves the remaining files in place.
            if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                return false;
            }
        }
        return true;
    });
    if (!removed) {
        return reply(false, std::string(StatusMessages::forgetFailed), false);
    }
    return reply(true, std::string(StatusMessages::forgotten), false);
}

} // namespace quenvar
