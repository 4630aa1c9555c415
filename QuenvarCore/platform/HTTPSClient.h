#pragma once

#include "QuenvarCore/platform/HTTPSTransport.h"

#include <curl/curl.h>

namespace quenvar {

// Which of our own callbacks ended a transfer: curl reports each of them as the same abort or write code.
enum class TransferStop { none, cancelled, bodyTooLarge, socketRefused, stalled };

// The one mapping from curl's result codes to transport errors. osErrno is CURLINFO_OS_ERRNO of the transfer.
//
//   CURLE_OPERATION_TIMEDOUT                                   timedOut
//   CURLE_COULDNT_CONNECT                                      cannotConnect (notConnected for ENETUNREACH, ENETDOWN)
//   CURLE_PROXY (the SOCKS proxy refused the handshake)        cannotConnect
//   CURLE_COULDNT_RESOLVE_HOST                                 cannotFindHost
//   CURLE_COULDNT_RESOLVE_PROXY                                dnsFailed
//   CURLE_INTERFACE_FAILED                                     notConnected
//   CURLE_RECV_ERROR, SEND_ERROR, PARTIAL_FILE, GOT_NOTHING,
//     HTTP2, HTTP2_STREAM, HTTP3                               connectionLost
//   CURLE_PEER_FAILED_VERIFICATION, SSL_CACERT_BADFILE,
//     SSL_ISSUER_ERROR, SSL_PINNEDPUBKEYNOTMATCH,
//     SSL_INVALIDCERTSTATUS                                    certificateUntrusted
//   CURLE_USE_SSL_FAILED, the other SSL_*                      secureConnectionFailed
//   CURLE_ABORTED_BY_CALLBACK, WRITE_ERROR                     cancelled / bodyTooLarge / notConnected (the
//                                                              request's socket hook refused) / timedOut (stalled)
//                                                              by `stop`, else other
//   CURLE_FILESIZE_EXCEEDED                                    bodyTooLarge
//   anything else (UNSUPPORTED_PROTOCOL for http://, ...)      other
TransportError transportErrorFor(CURLcode code, TransferStop stop = TransferStop::none, int osErrno = 0) noexcept;

// The real transport: one fresh libcurl easy handle per request, https only, no cookie engine, no redirects followed,
// environment proxies ignored. A multi handle drives the transfer so that a stop request wakes it at once, also while
// it is still resolving or connecting. perform() keeps no shared state and may run on several threads at once.
class HTTPSClient final : public HTTPSTransport {
public:
    // Initializes libcurl for the process on first use (once, from any thread).
    HTTPSClient();

    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) override;
};

} // namespace quenvar
