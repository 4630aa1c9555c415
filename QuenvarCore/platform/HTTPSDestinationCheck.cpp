/*
 * Keeps one process-wide check behind a mutex and puts it in front of curl's socket creation. The
 * socket callback copies the shared pointer under the lock and runs the check after releasing it,
 * so a replacement cannot destroy a check that is still running.
 */
#include "QuenvarCore/platform/HTTPSDestinationCheck.h"

#include <memory>
#include <mutex>

namespace quenvar {
namespace {

std::mutex& checkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HTTPSDestinationCheck>& installedCheck() {
    static std::shared_ptr<const HTTPSDestinationCheck> check;
    return check;
}

std::shared_ptr<const HTTPSDestinationCheck> currentCheck() {
    std::lock_guard lock(checkMutex());
    return installedCheck();
}

curl_socket_t openCheckedSocket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    try {
        const auto check = currentCheck();
        if (check && !(*check)(address->addr, address->addrlen)) {
            return CURL_SOCKET_BAD;
        }
    } catch (...) {
        // A throwing check counts as a refusal, since an exception leaving this noexcept callback
        // would terminate the process.
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

void setHTTPSDestinationCheck(HTTPSDestinationCheck check) {
    auto next = check ? std::make_shared<const HTTPSDestinationCheck>(std::move(check)) : nullptr;
    std::lock_guard lock(checkMutex());
    installedCheck() = std::move(next);
}

void applyHTTPSDestinationCheck(CURL* easy) {
    // The decision falls here, so a check installed later does not reach this transfer.
    if (!currentCheck()) {
        return;
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

} // namespace quenvar
