/*
 * Decides whether the helper may be installed now and brings it to a usable state before a
 * protected flow. The readiness check asks the helper for its status and goes through the gate
 * only if the socket is absent or the version differs. The gate keeps the last failure and its
 * build revision in the user defaults, so an unforced call after a failure of the same build stops
 * before the installer. After an installation the status is asked again, since only the helper's
 * own answer counts as ready.
 */
#include "QuenvarVPN/model/HelperInstallationGate.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <exception>

namespace quenvar {
namespace {

// The first `count` characters (grapheme clusters) of the text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
    // Counted in grapheme clusters, so the cut never splits a letter from its combining marks.
    const std::vector<std::string_view> characters = unicode::graphemeClusters(text);
    if (characters.size() <= count) {
        return std::string(text);
    }
    // The clusters are views into `text`, so the pointer difference is a byte offset: for "abc"
    // and count 2, the third cluster starts at 2 and "ab" remains.
    return std::string(text.substr(0, static_cast<std::size_t>(characters[count].data() - text.data())));
}

} // namespace

std::string helperInstallationRevision(const BundleInfo& bundle) {
    return std::string(helperVersion) + ":" + bundle.version.value_or("development");
}

HelperInstallationGate::HelperInstallationGate(std::shared_ptr<KeyValueStore> defaults, std::string revision,
                                               Installer installer)
    : defaults_(std::move(defaults))
    , revision_(std::move(revision))
    , installer_(std::move(installer)) {}

void HelperInstallationGate::install(bool force) {
    // Held while the installer runs, so a second caller waits and then sees the stored result of
    // the first.
    std::lock_guard guard(lock_);
    if (!force) {
        const std::optional<std::string> failedRevision = defaults_->get<std::string>(revisionKey);
        const std::optional<std::string> failure = defaults_->get<std::string>(key);
        // Both entries must be there: a failure stored by another revision does not block this
        // build.
        if (failedRevision == revision_ && failure) {
            throw ClientError::message(std::string(installationRefusedText) + "\n" + *failure);
        }
    }
    defaults_->set(key, interruptedInstallationText);
    defaults_->set(revisionKey, revision_);
    try {
        installer_();
    } catch (const std::exception& error) {
        // Replaces the interrupted marker with the real reason. Something thrown that is not a
        // std::exception skips this handler and leaves the marker stored.
        defaults_->set(key, prefixCharacters(error.what(), storedFailureLimit));
        throw;
    }
    // The failure text goes first: a process that ends between the two removals leaves only a
    // revision, which refuses nothing.
    defaults_->remove(key);
    defaults_->remove(revisionKey);
}

HelperResponse ensureHelperReady(bool installIfNeeded, const NativeOperationPermit& permit,
                                 const HelperSocketClient& client, HelperInstallationGate& gate, std::stop_token stop) {
    const auto stopWhenCancelled = [&] {
        if (stop.stop_requested() || permit.cancelled()) {
            throw CancellationError();
        }
    };
    const auto unavailable = [] {
        return NativeRoutingError(NativeRoutingError::Code::unavailable);
    };
    stopWhenCancelled();
    try {
        const HelperResponse response = client.helperRequest(HelperCommand::status);
        // Tested before the version, so a helper with a running tunnel is not replaced even if it
        // is outdated. The handler below catches only connection failures, so this error goes
        // straight to the caller.
        if (response.running) {
            throw unavailable();
        }
        if (response.version == requiredHelperVersion) {
            stopWhenCancelled();
            return response;
        }
        if (!installIfNeeded) {
            throw unavailable();
        }
    } catch (const HelperSocketConnectionFailure& failure) {
        // 2 is ENOENT, no socket file, which is taken as not installed. Other codes, such as a
        // refused connection, are passed on and do not start an installation.
        if (failure.code() != 2) {
            throw;
        }
        if (!installIfNeeded) {
            throw HelperSocketConnectionFailure(2);
        }
    }
    // Last check before the installer, which receives neither the stop token nor the permit and
    // cannot be stopped through them.
    stopWhenCancelled();
    gate.install(false);
    stopWhenCancelled();
    const HelperResponse response = client.helperRequest(HelperCommand::status);
    if (response.running || response.version != requiredHelperVersion) {
        throw unavailable();
    }
    stopWhenCancelled();
    return response;
}

} // namespace quenvar
