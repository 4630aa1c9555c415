/*
 * Performs one blocking HTTPS request at a time through libcurl. A request is validated, turned
 * into options on a fresh easy handle and driven by a multi handle, whose wait can be interrupted
 * from another thread. While curl runs, its callbacks collect the headers and body in a shared
 * transfer record and note there why they stopped it. Afterwards that note and curl's result code
 * are combined into one transport error, or the collected response is returned. Handles are made
 * for each call, so calls share no connections.
 */
#include "QuenvarCore/platform/HTTPSClient.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/HTTPSDestinationCheck.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

namespace quenvar {
namespace {

std::string describe(TransportError error, std::string_view cause) {
    std::string text = "HTTPS request failed (";
    text += transportErrorName(error);
    text += ")";
    if (!cause.empty()) {
        text += ": ";
        text += cause;
    }
    return text;
}

[[noreturn]] void fail(TransportError error, std::string_view cause) {
    throw HTTPSTransportError(error, describe(error, cause));
}

// The result is static as well, so after a failed initialization each later client fails the same
// way instead of using a library that is not ready.
void initializeCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        fail(TransportError::other, curl_easy_strerror(result));
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// Owns a curl string list. curl keeps only the pointer it is given for such an option, so the list
// must outlive the transfer.
class StringList {
public:
    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { curl_slist_free_all(head_); }

    void append(const std::string& entry) {
        // On failure curl returns null and leaves the old list intact; head_ is replaced only
        // after the check, so the destructor can still free it.
        curl_slist* extended = curl_slist_append(head_, entry.c_str());
        if (extended == nullptr) {
            fail(TransportError::other, "out of memory");
        }
        head_ = extended;
    }
    curl_slist* get() const noexcept { return head_; }

private:
    curl_slist* head_ = nullptr;
};

// Compares plain ASCII ranges, so the answer does not depend on the locale. These are the
// characters HTTP allows in methods and field names.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// A value that could end the header line or smuggle another field is refused, whoever supplied it.
bool isSafeFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Characters such as "/", "@" and brackets are left out because the host is pasted into the proxy
// URL, where they would change its structure. The colon is allowed for IPv6 literals.
bool isProxyHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
}

// Runs before any curl handle exists, so a malformed request fails without touching the network.
void validate(const HTTPSRequest& request) {
    if (!isToken(request.method)) {
        fail(TransportError::other, "invalid request method");
    }
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isToken(name) || !isSafeFieldValue(value)) {
            fail(TransportError::other, "invalid request header");
        }
    }
    if (request.proxy) {
        const std::string& host = request.proxy->host;
        if (host.empty() || !std::all_of(host.begin(), host.end(), isProxyHostCharacter) || request.proxy->port == 0) {
            fail(TransportError::other, "invalid proxy address");
        }
    }
    // The name is handed to curl as a C string, so an embedded NUL would silently shorten it to a
    // different name.
    if (request.requiredInterface &&
        (request.requiredInterface->empty() || request.requiredInterface->find('\0') != std::string::npos)) {
        fail(TransportError::other, "invalid interface name");
    }
}

// "HTTP/1.1 200 OK", "HTTP/2 204": the three digits after the first space, or 0.
int statusOfLine(std::string_view line) {
    // For "HTTP/2 204" the space is at index 6 and the length is 10, just enough for the digits at
    // 7 to 9. A shorter line gives 0.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
        return 0;
    }
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

// What curl's callbacks share during one transfer. The callbacks never throw into curl: an exception is kept here
// and rethrown once curl has returned.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    // Held by reference: the caller's request must stay alive and unchanged until perform()
    // returns.
    const HTTPSRequest& request;
    std::stop_token stop;
    HTTPSResponse response;
    std::vector<HTTPSHeaders::Field> fields; // of the header block being read
    bool headersComplete = false;
    // Set by a callback before it aborts, since curl's own result code says only that a callback
    // stopped the transfer.
    TransferStop stopReason = TransferStop::none;
    std::exception_ptr callbackError;
    // The moment a byte last went either way, and the counts curl reported then.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;

    void noteActivity() noexcept { lastActivity = Clock::now(); }
};

// curl calls this for each header line, the blank one that ends a block included. Returning
// anything but the full length makes curl abort, so lines that are merely ignored still return it.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.noteActivity();
    try {
        if (transfer.headersComplete) {
            return length; // trailers of a chunked body
        }
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        // A status line opens a new block, so fields gathered from an earlier interim response are
        // dropped here and do not mix with the final ones.
        if (line.starts_with("HTTP/")) {
            transfer.response.status = statusOfLine(line);
            transfer.fields.clear();
            return length;
        }
        if (line.empty()) {
            if (transfer.response.status >= 100 && transfer.response.status < 200) {
                return length; // an interim response: the final one follows
            }
            transfer.headersComplete = true;
            transfer.response.headers = HTTPSHeaders(std::move(transfer.fields));
            // The caller's hook sees the final status and headers before any body byte is stored.
            // If it throws, the transfer is aborted and perform() rethrows the exception.
            if (transfer.request.onHeaders) {
                transfer.request.onHeaders(transfer.response.status, transfer.response.headers);
            }
            // Refuses an oversized body before receiving it. A HEAD response may declare the
            // length of a body it does not carry, so it is exempt.
            if (transfer.request.method != "HEAD" &&
                transfer.response.headers.declaresLengthAbove(transfer.request.bodyCap)) {
                transfer.stopReason = TransferStop::bodyTooLarge;
                return 0;
            }
            return length;
        }
        // The continuation is joined to the previous value with one space: "a" followed by a line
        // "   b" becomes "a b". Without a previous field it is dropped.
        if (line.front() == ' ' || line.front() == '\t') {
            if (!transfer.fields.empty()) { // an obsolete folded continuation
                transfer.fields.back().second += ' ';
                transfer.fields.back().second += trimmedAscii(line, asciiSpaceAndTab);
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return length;
        }
        // Only the first colon separates name from value, so a value such as "host:443" is kept
        // whole.
        transfer.fields.emplace_back(std::string(trimmedAscii(line.substr(0, colon), asciiSpaceAndTab)),
                                     std::string(trimmedAscii(line.substr(colon + 1), asciiSpaceAndTab)));
        return length;
    } catch (...) {
        transfer.callbackError = std::current_exception();
        return 0;
    }
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // Zero equals the length offered, so curl takes this as success and not as an abort.
    if (length == 0) {
        return 0;
    }
    transfer.noteActivity();
    if (transfer.stop.stop_requested()) {
        transfer.stopReason = TransferStop::cancelled;
        return 0;
    }
    // The stored body never exceeds the cap, so the subtraction cannot wrap, whereas adding the
    // lengths could. With a cap of 100 and 90 bytes held, 10 more fit and 11 are refused. This
    // also covers bodies whose length was not declared.
    if (length > transfer.request.bodyCap - transfer.response.body.size()) {
        transfer.stopReason = TransferStop::bodyTooLarge;
        return 0;
    }
    try {
        transfer.response.body.append(data, length);
    } catch (...) {
        transfer.callbackError = std::current_exception();
        return 0;
    }
    return length;
}

// curl calls this after creating a socket and before connecting it, so the caller can set it up or
// veto it before any traffic.
int onSocketOpened(void* context, curl_socket_t socket, curlsocktype) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    try {
        if (transfer.request.prepareSocket(static_cast<int>(socket))) {
            return CURL_SOCKOPT_OK;
        }
        transfer.stopReason = TransferStop::socketRefused;
    } catch (...) {
        transfer.callbackError = std::current_exception();
    }
    return CURL_SOCKOPT_ERROR;
}

// curl also calls this while no data moves, which is what allows a silent connection to be
// noticed. A non-zero return aborts the transfer.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.stop.stop_requested()) {
        transfer.stopReason = TransferStop::cancelled;
        return 1;
    }
    // The counters reveal upload progress, which the header and body callbacks do not see. Without
    // this a long upload would look stalled.
    if (downloaded != transfer.downloaded || uploaded != transfer.uploaded) {
        transfer.downloaded = downloaded;
        transfer.uploaded = uploaded;
        transfer.noteActivity();
    }
    // The time since the last byte, not curl's low-speed average: one slow trickle must not hide a long silence.
    if (transfer.request.stallTimeout &&
        Transfer::Clock::now() - transfer.lastActivity > *transfer.request.stallTimeout) {
        transfer.stopReason = TransferStop::stalled;
        return 1;
    }
    return 0;
}

// How long curl_multi_poll may wait: short enough that the progress check sees a stall soon after it begins.
int pollMilliseconds(const HTTPSRequest& request) noexcept {
    // Without a stall limit one second is enough. Otherwise a quarter of the limit is used, kept
    // within 10 to 1000: 2000 ms gives 500, 20 ms gives 10 and 60000 ms gives 1000.
    if (!request.stallTimeout) {
        return 1000;
    }
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(request.stallTimeout->count() / 4, 10, 1000));
}

// curl_easy_setopt is variadic and reads the argument by the option's expected type, without
// conversion. Callers must therefore pass exactly a long, a curl_off_t or the right pointer, hence
// the L suffixes and casts below.
template <class Value>
void setOption(CURL* easy, CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) {
        fail(TransportError::other, curl_easy_strerror(result));
    }
}

long milliseconds(std::chrono::milliseconds duration) {
    // curl reads 0 as "no limit": a zero or negative time-out must still end the transfer.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

// The lists one transfer needs, kept together so that perform() can hold them until curl is done
// with them.
struct Lists {
    StringList headers;
    StringList connectTo;
    StringList resolve;
};

// curl copies the plain string options, so temporaries are fine for those. It does not copy the
// lists, the request body or the transfer record, which must all outlive the transfer.
void configure(CURL* easy, const HTTPSRequest& request, Transfer& transfer, Lists& lists) {
    // Keeps curl from using signals for its time-outs, which would disturb other threads of the
    // process.
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_PROTOCOLS_STR, "https");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is returned to the caller as an ordinary response, to be followed or not by its
    // own decision.
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; checking the chain alone would
    // accept a valid certificate for another host.
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted; newer ones can still be negotiated.
    setOption(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setOption(easy, CURLOPT_URL, request.url.c_str());

    // An empty proxy turns off https_proxy, ALL_PROXY and friends; an empty no-proxy list keeps NO_PROXY from
    // sending a host around the proxy.
    std::string proxy;
    if (request.proxy) {
        const std::string& host = request.proxy->host;
        proxy = "socks5h://";
        proxy += host.find(':') == std::string::npos ? host : "[" + host + "]";
        proxy += ":" + std::to_string(request.proxy->port);
    }
    setOption(easy, CURLOPT_PROXY, proxy.c_str());
    setOption(easy, CURLOPT_NOPROXY, "");
    // Credentials go through their own options and not the URL, so special characters in them need
    // no escaping.
    if (request.proxy && !request.proxy->username.empty()) {
        setOption(easy, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
        setOption(easy, CURLOPT_PROXYUSERNAME, request.proxy->username.c_str());
        setOption(easy, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
    } else if (request.proxy) {
        setOption(easy, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
    }

    // A body given with GET or HEAD is not sent. Other methods except POST override the method
    // name, and a body then makes curl use its POST machinery under that name.
    if (request.method == "GET") {
        setOption(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        setOption(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") {
            setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // POST sets its body even when empty, so curl sends a length of zero and does not look for
        // data from a read callback.
        if (request.method == "POST" || !request.body.empty()) {
            // The explicit size lets the body contain NUL bytes, at which curl would otherwise
            // stop measuring it.
            setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            setOption(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    for (const auto& [name, value] : request.headers.fields()) {
        // "Name;" is curl's form of a field with an empty value; "Name:" would remove the field.
        lists.headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would otherwise add a form content type to a body and an Expect: 100-continue to a large one.
    if (!request.headers.contains("Content-Type")) {
        lists.headers.append("Content-Type:");
    }
    if (!request.headers.contains("Expect")) {
        lists.headers.append("Expect:");
    }
    setOption(easy, CURLOPT_HTTPHEADER, lists.headers.get());

    setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connectTimeout));
    setOption(easy, CURLOPT_TIMEOUT_MS, milliseconds(request.totalTimeout));

    if (request.requiredInterface) {
        // The "if!" prefix makes curl treat the text strictly as an interface name. Without it, a
        // name that matches no interface could be tried as a host name or address.
        setOption(easy, CURLOPT_INTERFACE, ("if!" + *request.requiredInterface).c_str());
    }
    if (request.caBundle) {
        setOption(easy, CURLOPT_CAINFO, request.caBundle->c_str());
        // Clears curl's default certificate directory, so it cannot add authorities to those in
        // the given bundle.
        setOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!request.connectTo.empty()) {
        for (const std::string& entry : request.connectTo) {
            lists.connectTo.append(entry);
        }
        setOption(easy, CURLOPT_CONNECT_TO, lists.connectTo.get());
    }
    if (!request.resolve.empty()) {
        for (const std::string& entry : request.resolve) {
            lists.resolve.append(entry);
        }
        setOption(easy, CURLOPT_RESOLVE, lists.resolve.get());
    }

    setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
    setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    setOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // curl leaves progress reporting off by default; without this line onProgress would not run
    // and stalls would go unnoticed.
    setOption(easy, CURLOPT_NOPROGRESS, 0L);
    // onSocketOpened calls the hook without testing it, so it is registered only when there is
    // one.
    if (request.prepareSocket) {
        setOption(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
        setOption(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(&transfer));
    }
    applyHTTPSDestinationCheck(easy);
}

// Drives the one transfer; a stop request wakes curl_multi_poll through curl_multi_wakeup.
CURLcode run(CURLM* multi, CURL* easy, Transfer& transfer) {
    // If a stop was requested already, the callback runs at once. Its destructor waits for a
    // callback in progress on another thread, so the multi handle is not used by it after this
    // function returns.
    std::stop_callback wake(transfer.stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
        int running = 0;
        CURLMcode multiResult = curl_multi_perform(multi, &running);
        if (multiResult != CURLM_OK) {
            fail(TransportError::other, curl_multi_strerror(multiResult));
        }
        // Tested before the stop request, so a transfer that has just finished keeps its result
        // and is not reported as cancelled.
        if (running == 0) {
            break;
        }
        if (transfer.stop.stop_requested()) {
            // Imitates an abort by a callback, so transportErrorFor reaches the same cancelled
            // result whichever place noticed the stop.
            transfer.stopReason = TransferStop::cancelled;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        multiResult = curl_multi_poll(multi, nullptr, 0, pollMilliseconds(transfer.request), nullptr);
        if (multiResult != CURLM_OK) {
            fail(TransportError::other, curl_multi_strerror(multiResult));
        }
    }
    int queued = 0;
    // The multi handle reports only that nothing is running any more; the transfer's own result
    // comes from its completion message.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            return message->data.result;
        }
    }
    // Without a completion message the outcome is unknown. This code is mapped to the general
    // error, so it cannot pass for success.
    return CURLE_FAILED_INIT;
}

// Must run while the easy handle exists, since curl owns the values and the URL text. A figure
// curl cannot supply keeps its default or stays absent.
HTTPSMetrics metricsOf(CURL* easy) {
    HTTPSMetrics metrics;
    const auto duration = [easy](CURLINFO info) -> std::optional<std::chrono::microseconds> {
        curl_off_t value = 0;
        if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) {
            return std::nullopt;
        }
        return std::chrono::microseconds(value);
    };
    metrics.startTransfer = duration(CURLINFO_STARTTRANSFER_TIME_T);
    metrics.total = duration(CURLINFO_TOTAL_TIME_T);
    long redirects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK) {
        metrics.redirectCount = redirects;
    }
    const char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        metrics.effectiveURL = url;
    }
    return metrics;
}

} // namespace

TransportError transportErrorFor(CURLcode code, TransferStop stop, int osErrno) noexcept {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return TransportError::timedOut;
    case CURLE_COULDNT_CONNECT:
        // The system error separates a machine without a usable network from a server that cannot
        // be reached.
        return osErrno == ENETUNREACH || osErrno == ENETDOWN ? TransportError::notConnected
                                                             : TransportError::cannotConnect;
    case CURLE_PROXY:
        return TransportError::cannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
        return TransportError::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportError::dnsFailed;
    case CURLE_INTERFACE_FAILED:
        return TransportError::notConnected;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return TransportError::connectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TransportError::certificateUntrusted;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
        return TransportError::secureConnectionFailed;
    // These codes say only that the transfer was broken off from this side, so the recorded stop
    // reason decides. A stall counts as a time-out, like curl's own limits.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
        switch (stop) {
        case TransferStop::cancelled:
            return TransportError::cancelled;
        case TransferStop::bodyTooLarge:
            return TransportError::bodyTooLarge;
        case TransferStop::socketRefused:
            return TransportError::notConnected;
        case TransferStop::stalled:
            return TransportError::timedOut;
        case TransferStop::none:
            return TransportError::other;
        }
        return TransportError::other;
    case CURLE_FILESIZE_EXCEEDED:
        return TransportError::bodyTooLarge;
    default:
        return TransportError::other;
    }
}

HTTPSClient::HTTPSClient() {
    initializeCurlOnce();
}

// An HTTP error status such as 404 is still a response and is returned; exceptions stand for
// requests that did not complete, or were refused or cancelled.
HTTPSResponse HTTPSClient::perform(const HTTPSRequest& request, std::stop_token stop) {
    validate(request);
    if (stop.stop_requested()) {
        fail(TransportError::cancelled, "");
    }

    Transfer transfer{request, stop, {}, {}, false, TransferStop::none, nullptr};
    transfer.noteActivity();
    // Declared before the handles, and so destroyed after them: curl never holds a pointer to a
    // list or transfer record that is already gone.
    Lists lists;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        fail(TransportError::other, "could not create a transfer");
    }
    configure(easy.get(), request, transfer, lists);

    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
        fail(TransportError::other, "could not start the transfer");
    }
    CURLcode result = CURLE_OK;
    try {
        result = run(multi.get(), easy.get(), transfer);
    } catch (...) {
        // The easy handle must leave the multi handle before either is cleaned up, on this path as
        // on the normal one.
        curl_multi_remove_handle(multi.get(), easy.get());
        throw;
    }
    curl_multi_remove_handle(multi.get(), easy.get());

    // Checked before curl's result, because a throwing callback also makes curl report a general
    // abort that would hide the real exception.
    if (transfer.callbackError) {
        std::rethrow_exception(transfer.callbackError);
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
        const TransportError error = transportErrorFor(result, transfer.stopReason, static_cast<int>(osErrno));
        // fail() does not return, so no case runs into the next.
        switch (error) {
        case TransportError::cancelled:
            fail(error, "");
        case TransportError::bodyTooLarge:
            fail(error, "the response body is larger than " + std::to_string(request.bodyCap) + " bytes");
        case TransportError::timedOut:
            if (transfer.stopReason == TransferStop::stalled) {
                fail(error, "no data for longer than the stall limit");
            }
            fail(error, curl_easy_strerror(result));
        default:
            fail(error, curl_easy_strerror(result));
        }
    }
    // curl's final status replaces the one parsed from the header line, which was needed earlier
    // for the caller's header hook.
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    transfer.response.metrics = metricsOf(easy.get());
    // A member is not moved implicitly on return; without std::move the whole body would be
    // copied.
    return std::move(transfer.response);
}

} // namespace quenvar
