#pragma once
// JSON answers over HTTP, shared by the agents' API and the panel's: the status a
// refusal stands for, and the body's form.

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/http_server.h"

namespace velkor::server {

[[nodiscard]] platform::ServerResponse jsonAnswer(int status, const json::Value& body);

// 400, 401, 403, 404 or 429 for a refusal of that kind (refusal.h); 500 for anything else.
[[nodiscard]] int statusOf(const Error& error);

// The kind of a refusal in one English word for the log ("forbidden",
// "bad_request", ...; "server_error" for anything else): a refusal's own text is
// the user's, often Hebrew.
[[nodiscard]] std::string_view kindOf(const Error& error);

} // namespace velkor::server
