#pragma once

#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/platform/InterfaceClassifier.h"
#include "QuenvarCore/platform/SystemResolver.h"
#include "QuenvarCore/runtime/NativeCapturedConnector.h"

#include <memory>
#include <thread>

namespace quenvar {

// The Linux connection layer of a captured resolver. Per connection: the family's addresses from the system's
// resolver (on its lookup thread, which holds only shared state), then a non-blocking TCP socket of the family,
// pinned with bindSocketToInterface, connects to port 443 over the addresses in order. One poll thread per connector
// posts the events onto the queue: ready for a completed connect (SO_ERROR 0), failed when every address failed or,
// once ready, on an error or hang-up. At ready the path is checked: still pinned to the index, the interface still
// active and of the captured type, the local address one of the interface's own, the peer of the family.
class PinnedSocketConnector final : public NativeCapturedConnector {
public:
    PinnedSocketConnector(NativeCapturedInterface captured, std::shared_ptr<SerialQueue> queue,
                          std::shared_ptr<SystemResolver> resolver, std::shared_ptr<InterfaceClassifier> classifier);
    // Closes what is still open, posts its cancelled events and joins the poll thread.
    ~PinnedSocketConnector() override;
    PinnedSocketConnector(const PinnedSocketConnector&) = delete;
    PinnedSocketConnector& operator=(const PinnedSocketConnector&) = delete;

    std::unique_ptr<NativeCapturedConnection> connect(const std::string& host, NativeCapturedAddressFamily family,
                                                      Events events) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<SystemResolver> resolver_;
    std::thread poller_;
};

// A connector over the system's getaddrinfo (a resolver of its own, so at most 8 lookups per captured resolver) and
// the system's interface classifier: the factory NativeCapturedResolver::create uses.
std::shared_ptr<NativeCapturedConnector> makePinnedSocketConnector(const NativeCapturedInterface& captured,
                                                                   const std::shared_ptr<SerialQueue>& queue);

} // namespace quenvar
