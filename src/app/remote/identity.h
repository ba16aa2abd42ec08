#pragma once
// The machine's identity towards the support server, and random tokens.

#include <cstddef>
#include <string>

#include "base/context.h"
#include "common/config.h"

namespace velkor {

// n bytes from the system's secure random source as 2n lower-case hex digits. A
// failing source ends the process through fatal: no value that did not come from
// it is ever returned.
[[nodiscard]] std::string randHex(std::size_t n);

// The stored "machineId" unchanged; when there is none, the Windows machine GUID
// (read with "reg" under ctx, lower-cased) or else randHex(16), stored into config
// and into config.json alone of its fields (a failed save is ignored); when
// another process stored one meanwhile, that one is taken instead.
[[nodiscard]] std::string machineID(const Context& ctx, Config& config);

} // namespace velkor
