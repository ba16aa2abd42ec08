#pragma once
// The wall clock in local time.

#include "base/time.h"

namespace velkor::platform {

// Now, carrying the local UTC offset in force at this moment.
[[nodiscard]] Timestamp localNow();

} // namespace velkor::platform
