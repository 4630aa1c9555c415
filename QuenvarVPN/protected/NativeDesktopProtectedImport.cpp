#include "QuenvarVPN/protected/NativeDesktopProtectedImport.h"

#include "QuenvarVPN/routing/NativeRoutingError.h"

namespace quenvar {

HTTPSResponse NativeDesktopProtectedImport::importSubscription(const Url&, std::string_view, bool, std::stop_token) {
    throw NativeRoutingError(NativeRoutingError::Code::unavailable);
}

} // namespace quenvar
