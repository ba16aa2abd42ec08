#include "server/core/http_answers.h"

#include "server/core/refusal.h"

namespace velkor::server {

platform::ServerResponse jsonAnswer(int status, const json::Value& body) {
    return platform::ServerResponse{.status = status, .contentType = "application/json; charset=utf-8",
                                    .body = json::write(body)};
}

int statusOf(const Error& error) {
    if (error.is(errUnauthorized)) return 401;
    if (error.is(errBadRequest)) return 400;
    if (error.is(errForbidden)) return 403;
    if (error.is(errNotFound)) return 404;
    if (error.is(errTooMany)) return 429;
    return 500;
}

} // namespace velkor::server
