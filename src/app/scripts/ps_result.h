#pragma once
// The answer of every action script (restore.ps1, install_wu.ps1, install_pkg.ps1):
// one JSON object with "ok", "reboot", "error" and "log", any of which a script may
// leave out (read as false or empty).

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

struct PSResult {
    bool OK = false;
    bool Reboot = false;     // read whether or not OK is true
    std::string Error;       // why it failed, exactly as printed (may be empty)
    std::string Log;         // the tool's output, for diagnosis only
};

template <class F>
void fields(F& f, PSResult& r) {
    f("ok", r.OK);
    f("reboot", r.Reboot);
    f("error", r.Error);
    f("log", r.Log);
}

// The script's answer; an error when output is not such an object.
[[nodiscard]] Result<PSResult> readPSResult(std::string_view output);

// The error an answer stands for: none when OK, else its "error" text unchanged.
[[nodiscard]] Result<void> outcomeOf(const PSResult& answer);

} // namespace velkor
