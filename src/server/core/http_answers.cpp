/*
 * Turns results and errors into what an HTTP client sees: a JSON response, a status code and a
 * short word for the error.
 */
#include "server/core/http_answers.h"

#include "server/core/refusal.h"

namespace velkor::server {

platform::ServerResponse jsonAnswer(int status, const json::Value& body) {
    return platform::ServerResponse{.status = status, .contentType = "application/json; charset=utf-8",
                                    .body = json::write(body)};
}

// An error of none of these kinds counts as the server's own failure, 500.
int statusOf(const Error& error) {
    if (error.is(errUnauthorized)) return 401;
    if (error.is(errBadRequest)) return 400;
    if (error.is(errForbidden)) return 403;
    if (error.is(errNotFound)) return 404;
    if (error.is(errTooMany)) return 429;
    return 500;
}

// Derived from statusOf, so word and status can't disagree; a new status there needs a case here,
// or it reads "server_error".
std::string_view kindOf(const Error& error) {
    switch (statusOf(error)) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 429: return "too_many";
    default: return "server_error";
    }
}

} // namespace velkor::server
