// The helper's side of a connect attempt: the preparation that installs a missing helper and the start step that
// updates it through the installation gate, sends "start" and retries once after an application update.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperStartStep.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

// What one request gave, with the error's description kept apart from a missing one.
struct Exchange {
    // A present response is the sole mark of success. Callers test this and not `failure`, which
    // stays empty on success and also when something other than a std::exception was thrown.
    std::optional<HelperResponse> response;
    std::string failure;
};

// Turns every throw into a value, so the noexcept lambdas on worker threads can call it. The
// request sees only a view of the payload and a raw permit pointer; the by-value parameters here
// own both until it returns.
Exchange exchange(const HelperSocketClient& client, std::string_view command,
                  std::optional<std::string> payload = std::nullopt,
                  std::shared_ptr<NativeOperationPermit> permit = nullptr) noexcept {
    Exchange result;
    try {
        result.response = client.helperRequest(
            command, payload ? std::optional<std::string_view>(*payload) : std::nullopt, permit.get());
    } catch (const std::exception& error) {
        result.failure = error.what();
    } catch (...) {
        result.failure.clear();
    }
    return result;
}

// The message of the helper's "logs" answer; none when that request fails.
std::optional<std::string> fetchLogs(const HelperSocketClient& client) noexcept {
    Exchange logs = exchange(client, HelperCommand::logs);
    return logs.response ? std::optional<std::string>(std::move(logs.response->message)) : std::nullopt;
}

struct Failure {
    std::string description;
    std::optional<std::string> logs;
};

} // namespace

// A missing gate becomes a ClientError with the installer text instead of a null dereference. This
// throw and whatever install() throws go to the caller, so callers on a worker catch them there.
void installThroughGate(HelperInstallationGate* gate, bool force) {
    if (gate == nullptr) {
        throw ClientError::message(std::string(installerMissingText));
    }
    gate->install(force);
}

// Asks for the status, then does one of three things: returns when the version matches, throws
// when another version is running, and otherwise forces an installation. An answer from another
// version with `running` false is therefore replaced, just like no answer.
void updateHelper(const HelperSocketClient& client, HelperInstallationGate* gate) {
    std::optional<HelperResponse> status;
    try {
        status = client.helperRequest(HelperCommand::status);
    } catch (const std::exception&) {
        // A helper that does not answer for whatever reason is replaced.
    }
    // Tested before `running`, so a helper of the required version passes even while its tunnel is
    // up.
    if (status && status->version == requiredHelperVersion) {
        return;
    }
    if (status && status->running) {
        throw ClientError::message(std::string(otherHelperVersionRunningText));
    }
    installThroughGate(gate, true);
}

// Rethrowing is the way to get at the object behind an exception_ptr. The pointer must not be
// null, as rethrowing a null one is undefined. Anything not derived from std::exception gives an
// empty string.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return {};
    }
}

// Counts grapheme clusters, so a letter with combining marks is not cut in half. For "abcde" and a
// count of 2 there are five clusters, the first one kept is at index 3, and the result is "de".
std::string lastCharacters(std::string_view text, std::size_t count) {
    // A cluster takes at least one byte, so a text of no more than `count` bytes fits whole and
    // needs no splitting.
    if (text.size() <= count) {
        return std::string(text);
    }
    try {
        const std::vector<std::string_view> clusters = unicode::graphemeClusters(text);
        if (clusters.size() <= count) {
            return std::string(text);
        }
        const std::string_view first = clusters[clusters.size() - count];
        // The pointer difference is a valid byte offset only because the clusters are views into
        // `text` itself.
        return std::string(text.substr(static_cast<std::size_t>(first.data() - text.data())));
    } catch (...) {
        // Not UTF-8: bytes stand for characters.
        return std::string(text.substr(text.size() - count));
    }
}

// Runs status, an installation if needed, then start, with each blocking request on a worker and
// the model touched only between them. Parameters are taken by value because the coroutine
// outlives the caller's expressions. The outcome carries a response, or a failure text with logs;
// a wholly empty one means that the model went away or the attempt was superseded.
QCoro::Task<HelperStartOutcome> ClientModel::startThroughHelper(bool wasConnected, std::int64_t revision,
                                                                std::string configuration,
                                                                std::shared_ptr<NativeOperationPermit> permit,
                                                                bool afterUpdate) {
    // The model can be destroyed during any co_await, so members are read after one only once
    // `self` has been checked.
    QPointer self(this);
    // Workers capture this copy and never reach into the model from another thread.
    const HelperSocketClient client = helper_;
    const Clock* clock = dependencies_.clock;
    const Clock::MonotonicTime began = clock->monotonicNow();

    // Each future is named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
    QFuture<Exchange> asking =
        QtConcurrent::run([client]() noexcept { return exchange(client, HelperCommand::status); });
    const Exchange status = co_await asking;
    if (!status.response && wasConnected) {
        // The previous VPN may still be up: neither an update nor a start replaces it blindly.
        QFuture<std::optional<std::string>> fetching =
            QtConcurrent::run([client]() noexcept { return fetchLogs(client); });
        const std::optional<std::string> logs = co_await fetching;
        co_return HelperStartOutcome{std::nullopt, status.failure, logs};
    }
    // Reached with no answer only when there was no earlier connection. An answer from another
    // version leads to the installation even if `wasConnected` is set.
    if (!status.response || status.response->version != requiredHelperVersion) {
        if (!self) {
            co_return HelperStartOutcome{};
        }
        setDiagnostics("Обновляю системный компонент…");
        QFuture<std::optional<Failure>> updating =
            QtConcurrent::run([client, gate = dependencies_.helperInstallation]() noexcept -> std::optional<Failure> {
                try {
                    // Unforced, whereas the settings' install passes true to get past the gate's
                    // record of an earlier failure.
                    installThroughGate(gate.get(), false);
                    return std::nullopt;
                } catch (const std::exception& error) {
                    // The logs are fetched on the same worker, and fetchLogs() cannot throw out of
                    // this noexcept lambda.
                    return Failure{error.what(), fetchLogs(client)};
                } catch (...) {
                    return Failure{{}, fetchLogs(client)};
                }
            });
        const std::optional<Failure> failed = co_await updating;
        if (failed) {
            co_return HelperStartOutcome{std::nullopt, failed->description, failed->logs};
        }
    }
    // Covers the status request and any installation. The cast drops fractions, so 1999
    // microseconds show as 1 ms.
    const auto readyIn = std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonicNow() - began);
    // A changed revision means that this attempt is no longer the current one. Leaving here keeps
    // an outdated configuration from being sent to the helper.
    if (!self || connectionRevision_ != revision) {
        co_return HelperStartOutcome{};
    }
    setDiagnostics("Системный компонент готов за " + std::to_string(readyIn.count()) +
                   " мс. Запускаю VPN и проверяю HTTPS…");

    // The start and, after a failure, the logs in one trip to a worker.
    const auto startOnce = [client, configuration, permit]() noexcept {
        // The pair starts with no logs; they are added only when the start gave no response. The
        // shared permit is captured by copy, so it stays alive for this request and can serve the
        // retry too.
        std::pair<Exchange, std::optional<std::string>> result{
            exchange(client, HelperCommand::start, configuration, permit), std::nullopt};
        if (!result.first.response) {
            result.second = fetchLogs(client);
        }
        return result;
    };
    QFuture<std::pair<Exchange, std::optional<std::string>>> starting = QtConcurrent::run(startOnce);
    const std::pair<Exchange, std::optional<std::string>> started = co_await starting;
    const Exchange& first = started.first;
    const std::optional<std::string>& firstLogs = started.second;
    if (first.response) {
        co_return HelperStartOutcome{first.response, std::nullopt, std::nullopt};
    }
    // Both conditions are needed for the retry: the attempt follows an application update and the
    // failure is that of the HTTPS check. Any other failure is returned at once with its logs.
    if (!afterUpdate || !isHTTPSCheckFailure(first.failure)) {
        co_return HelperStartOutcome{std::nullopt, first.failure, firstLogs};
    }
    // The wait for the first start may have outlasted the attempt. No failure text is returned
    // then, only the logs already fetched, and no second start is sent.
    if (!self || connectionRevision_ != revision) {
        co_return HelperStartOutcome{std::nullopt, std::nullopt, firstLogs};
    }
    setDiagnostics("Первая проверка после обновления не прошла. Повторяю подключение один раз…");
    QFuture<Exchange> retrying = QtConcurrent::run([client, configuration, permit]() noexcept {
        return exchange(client, HelperCommand::start, configuration, permit);
    });
    const Exchange second = co_await retrying;
    if (second.response) {
        // The logs of the first try accompany the result even when the second succeeds. The second
        // try fetches none of its own.
        co_return HelperStartOutcome{second.response, std::nullopt, firstLogs};
    }
    co_return HelperStartOutcome{std::nullopt, second.failure, firstLogs};
}

} // namespace quenvar
