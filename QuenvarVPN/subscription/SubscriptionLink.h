#pragma once

#include <string>
#include <string_view>

namespace quenvar {

class Url;

// True exactly when the subscription address check accepts the URL's text.
bool isPermittedSubscriptionURL(const Url& url);

// A link the system opened in the application: a subscription URL, or one wrapped as "quenvar://import?url=…".
// Returns the subscription URL's text; throws ClientError messages for a malformed link, a malformed import link
// and a URL outside the service's domain.
std::string normalizeSubscriptionLink(std::string_view text);

} // namespace quenvar
