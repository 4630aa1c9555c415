#pragma once

#include <functional>
#include <sys/socket.h>

#include <curl/curl.h>

namespace quenvar {

// Decides whether HTTPSClient may open a connection to an address (a proxy's included). Tests install one that admits
// only their own world; the programs install none, and then no check runs and curl opens its sockets itself.
using HTTPSDestinationCheck = std::function<bool(const sockaddr& address, socklen_t length)>;

// Process-wide; an empty function removes the check. Transfers that start afterwards use the new check.
void setHTTPSDestinationCheck(HTTPSDestinationCheck check);

// Puts the installed check, if any, in front of every socket the transfer opens: a refused address fails the
// connection attempt as curl's "could not connect".
void applyHTTPSDestinationCheck(CURL* easy);

} // namespace quenvar
