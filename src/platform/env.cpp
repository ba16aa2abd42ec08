/*
 * Wraps getEnv so that a variable set to nothing counts as unset.
 */
#include "platform/env.h"

namespace velkor::platform {

std::string getEnvOr(std::string_view name, std::string_view fallback) {
    auto value = getEnv(name);
    return (value && !value->empty()) ? *value : std::string(fallback);
}

} // namespace velkor::platform
