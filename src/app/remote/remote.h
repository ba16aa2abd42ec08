#pragma once
// The client of the support server: request conventions, the response envelope,
// enrolment and the life of the machine token.
//
// Every request names the machine with "X-Machine-Id" and "X-Machine-Token" (sent
// also when empty). JSON calls also carry "Content-Type: application/json" (with or
// without a body) and "User-Agent: VelkorDrivers/" and the application version, and every JSON answer is
// one object with "ok" and "error" beside the operation's members.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "common/config.h"

namespace velkor {

// HTTP 401, compared by identity (also when wrapped).
inline const Error errUnauthorized{"unauthorized"};

// Threading: a Remote is not shared between threads without a lock of the
// caller's. Enrolment rewrites cfg (the machine ID, the enrolment key, the token),
// so two threads calling through one Remote would race on it; each request
// thread or job makes its own with newRemote(), or holds one lock around every
// call on a shared one.
class Remote {
public:
    // Its own copy of the configuration, read once. What enrolment changes in it
    // is written back field by field (updateConfig), never the whole copy, which
    // may be minutes old.
    Config cfg;
    // The overall time limit of one request (connect, send, headers, whole body).
    Clock::duration requestTimeout = std::chrono::seconds(45);

    // Whether a server can be asked at all: cfg names a server URL.
    [[nodiscard]] bool configured() const { return !cfg.ServerURL.empty(); }

    // The server URL with path appended; refused unless the address is one the
    // token and packages may travel to (allowedServerURL): whatever wrote
    // config.json (the setup's trailer, an older version), nothing goes out in
    // the clear to another machine.
    [[nodiscard]] Result<std::string> urlFor(std::string_view path) const;

    // One request of a JSON call: body is the JSON to send (none: no body);
    // on success the response bytes go to response, when given. Interprets the
    // envelope; neither enrols nor retries.
    [[nodiscard]] Result<void> send(const Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, std::string* response);

    // Makes sure cfg holds a machine token, enrolling when it does not.
    [[nodiscard]] Result<void> ensureEnrolled(const Context& ctx);

    // send for an authenticated operation: enrols first when needed, and after a
    // 401 enrols afresh and tries once more.
    [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, std::string* response);

    // The headers that name the machine.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> machineHeaders() const;

private:
    // Stores what the server issued (the key, the token) with updateConfig,
    // leaving every other field as it is stored now.
    [[nodiscard]] Result<void> storeOwn(const std::function<void(Config&)>& issued) const;
};

// A client with the configuration as stored now.
[[nodiscard]] Remote newRemote();

} // namespace velkor
