#pragma once
// instance.json in the data folder: where the running interface listens, so a
// second start shows it instead of serving again. Compact JSON without a line
// feed: {"port": N, "token": "<32 hex digits>"}.

#include <string>

#include "base/error.h"

namespace velkor {

struct InstanceInfo {
    int Port = 0;
    std::string Token;
};

template <class F>
void fields(F& f, InstanceInfo& i) {
    f("port", i.Port);
    f("token", i.Token);
}

[[nodiscard]] std::string instancePath();

// Replaces instance.json with info.
[[nodiscard]] Result<void> writeInstance(const InstanceInfo& info);

// Removes instance.json only while it still names token: a second start during
// this one's shutdown may already have written its own, which must stay.
void removeInstance(const std::string& token);

// "http://127.0.0.1:<port>/?t=<token>"
[[nodiscard]] std::string pageAddress(int port, const std::string& token);

// The page address of a running interface that answered its ping (GET
// /api/ping?t=<token>, 1.5 s for the whole exchange, status 200), or empty: no
// file, a file that does not decode or names port 0, or nothing that answers.
[[nodiscard]] std::string existingInstance();

} // namespace velkor
