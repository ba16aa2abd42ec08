#include "platform/tls_server.h"

namespace velkor::platform::detail {

Result<TlsListener> makeTlsListener(const ServerLimits&, Admission) {
    return fail("this build serves no TLS");
}

} // namespace velkor::platform::detail
