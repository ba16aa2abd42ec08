/*
 * Reads and changes the process environment, and answers where the program, its host and its
 * default folders are, partly from that environment.
 */
#include "platform/env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velkor::platform {

std::optional<std::string> getEnv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, because a later setenv or unsetenv may invalidate the pointer getenv returned.
    return std::string(value);
}

void setEnv(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

Result<std::string> executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("readlink /proc/self/exe: " + ec.message());
    return path.string();
}

std::string hostName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so even a name that fills it stays
    // zero-terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string tempDir() { return getEnvOr("TMPDIR", "/tmp"); }

std::string defaultProgramData() {
    // Root gets the system-wide folder, other users one under their home.
    if (geteuid() == 0) return "/var/lib";
    return getEnvOr("HOME", "/tmp") + "/.local/share";
}

std::string defaultProgramFiles() { return "/opt"; }

} // namespace velkor::platform
