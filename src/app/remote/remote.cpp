#include "app/remote/remote.h"

#include "app/remote/identity.h"
#include "common/product.h"
#include "wire/server_url.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/http.h"
#include "wire/protocol.h"

namespace velkor {
namespace {

// A JSON answer is read up to this size; the rest is left unread.
constexpr std::size_t maxResponseBytes = 8 * 1024 * 1024;

Error serverError(int status) { return Error("שגיאת שרת (" + std::to_string(status) + ")"); }

template <class Answer>
Result<Answer> decoded(const std::string& bytes) {
    Answer answer;
    if (auto r = json::unmarshal(bytes, answer); !r) return fail(r.error());
    return answer;
}

} // namespace

Remote newRemote() { return Remote{.cfg = loadConfig()}; }

std::vector<std::pair<std::string, std::string>> Remote::machineHeaders() const {
    return {{"X-Machine-Id", cfg.MachineID}, {"X-Machine-Token", cfg.MachineToken}};
}

Result<std::string> Remote::urlFor(std::string_view path) const {
    if (!allowedServerURL(cfg.ServerURL)) return fail(std::string(msgServerURLRefused));
    return cfg.ServerURL + std::string(path);
}

Result<void> Remote::send(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, std::string* response) {
    auto url = urlFor(path);
    if (!url) return fail(url.error());
    platform::HttpRequest request{.method = std::string(method), .url = std::move(*url), .body = body};
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "VelkorDrivers/" + std::string(appVersion)}};
    for (auto& header : machineHeaders()) request.headers.push_back(std::move(header));

    std::string bytes;
    platform::HttpHandlers handlers;
    handlers.onBody = [&bytes](std::string_view chunk) {
        bytes.append(chunk.substr(0, maxResponseBytes - bytes.size()));
        return bytes.size() < maxResponseBytes; // the rest is not read
    };
    // A body cut short is judged by what arrived of it (a broken document reads as
    // a server error), so a 401 is still recognised.
    auto sent = platform::httpSend(ctx, request, requestTimeout, handlers);
    if (!sent) return fail(sent.error());
    const int status = sent->status;

    ApiEnvelope envelope;
    (void)json::unmarshal(bytes, envelope); // not JSON: counts as false and empty
    if (status == 401) return fail(errUnauthorized);
    if (status >= 300 || !envelope.OK) return fail(envelope.Error.empty() ? serverError(status) : Error(envelope.Error));
    if (response != nullptr) *response = std::move(bytes);
    return {};
}

Result<void> Remote::ensureEnrolled(const Context& ctx) {
    if (!configured()) return fail("לא הוגדר שרת");
    const std::string id = machineID(ctx, cfg);
    if (!cfg.MachineToken.empty()) return {};

    if (cfg.EnrollKey.empty()) {
        std::string bytes;
        constexpr std::string_view noKey = "לא ניתן לקבל מפתח רישום מהשרת";
        if (auto fetched = send(ctx, "GET", "/api/bootstrap.php", std::nullopt, &bytes); !fetched) {
            return fail(wrap(noKey, fetched.error()));
        }
        auto answer = decoded<EnrollKeyAnswer>(bytes);
        if (!answer) return fail(wrap(noKey, answer.error()));
        cfg.EnrollKey = answer->enrollKey;
        (void)storeOwn([this](Config& stored) {
            if (stored.EnrollKey.empty()) stored.EnrollKey = cfg.EnrollKey; // a key typed meanwhile wins
        });
    }

    const EnrollRequest enroll{cfg.EnrollKey, platform::hostName(), id};
    std::string bytes;
    if (auto enrolled = send(ctx, "POST", "/api/enroll.php", json::marshal(enroll), &bytes); !enrolled) return enrolled;
    auto answer = decoded<EnrollAnswer>(bytes);
    if (!answer) return fail(answer.error());
    cfg.MachineToken = answer->token; // an empty token means: enrol again next time
    return storeOwn([this](Config& stored) { stored.MachineToken = cfg.MachineToken; });
}

// What the server issued belongs to it: while config.json still names the server
// this client spoke to, only the issued fields change; once another address was
// saved (with its own key, and its token cleared), the answer is dropped.
Result<void> Remote::storeOwn(const std::function<void(Config&)>& issued) const {
    auto stored = updateConfig([&](Config& c) {
        if (c.ServerURL == cfg.ServerURL) issued(c);
    });
    if (!stored) return fail(stored.error());
    return {};
}

Result<void> Remote::call(const Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, std::string* response) {
    if (auto enrolled = ensureEnrolled(ctx); !enrolled) return enrolled;
    auto first = send(ctx, method, path, body, response);
    if (first || !first.error().is(errUnauthorized)) return first;
    cfg.MachineToken.clear(); // in memory only: the file keeps it until a new one is issued
    if (auto enrolled = ensureEnrolled(ctx); !enrolled) return enrolled;
    return send(ctx, method, path, body, response);
}

} // namespace velkor
