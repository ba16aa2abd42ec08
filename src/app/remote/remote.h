#pragma once
// The client of the support server: request conventions, the response envelope,
// enrolment and the life of the machine token.
//
// Every request names the machine with "X-Machine-Id" and "X-Machine-Token" (sent
// also when empty). JSON calls also carry "Content-Type: application/json" (with or
// without a body) and "User-Agent: VelkorDrivers/1.0.1", and every JSON answer is
// one object with "ok" and "error" beside the operation's members.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "common/config.h"

namespace velkor {

// HTTP 401, compared by identity (also when wrapped).
inline const Error errUnauthorized{"unauthorized"};

struct apiResp {
    bool OK = false;
    std::string Error;
};
template <class F>
void fields(F& f, apiResp& r) {
    f("ok", r.OK);
    f("error", r.Error);
}

inline constexpr std::size_t maxResponseBytes = 8 * 1024 * 1024;

class Remote {
public:
    // Its own copy of the configuration: read once, saved whole after changes.
    Config cfg;
    // The overall time limit of one request (connect, send, headers, whole body).
    Clock::duration requestTimeout = std::chrono::seconds(45);

    [[nodiscard]] bool Configured() const { return !cfg.ServerURL.empty(); }

    // One request of a JSON call: body is the JSON to send (none: no body);
    // on success the response bytes go to response, when given. Interprets the
    // envelope; neither enrols nor retries.
    [[nodiscard]] Result<void> do_(const Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body, std::string* response);

    // Makes sure cfg holds a machine token, enrolling when it does not.
    [[nodiscard]] Result<void> EnsureEnrolled(const Context& ctx);

    // do_ for an authenticated operation: enrols first when needed, and after a
    // 401 enrols afresh and tries once more.
    [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, std::string* response);

    // The headers that name the machine.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> machineHeaders() const;
};

// A client with the configuration as stored now.
[[nodiscard]] Remote newRemote();

// Whether a server can be asked at all: the client exists and has a server URL.
[[nodiscard]] inline bool Configured(const Remote* remote) { return remote != nullptr && remote->Configured(); }

} // namespace velkor
