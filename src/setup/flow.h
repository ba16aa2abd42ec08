#pragma once
// The setup program's top-level flow.

#include <string>
#include <vector>

#include "setup/install.h"

namespace velkor {

// Runs the setup with the arguments after the program name and returns the exit
// code: 1 only when the installation failed, 0 otherwise (also when the user
// declines, or after handing off to an elevated copy).
[[nodiscard]] int setupMain(const std::vector<std::string>& args, const SetupPayload& payload);

// The confirmation question for an installation with or without a server.
[[nodiscard]] std::string confirmationText(bool withServer);

} // namespace velkor
