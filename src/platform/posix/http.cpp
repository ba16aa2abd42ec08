#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velkor::platform {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* curl;
    const Context* ctx;
    const HttpHandlers* handlers;
    bool headed = false;    // the final status and its headers have arrived
    bool decided = false;   // wantBody was asked
    bool stopped = false;   // we ended the body on purpose
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t.decided) {
        t.decided = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (!t.handlers->wantBody(static_cast<int>(status))) {
            t.stopped = true;
            return 0;
        }
    }
    if (!t.handlers->onBody(std::string_view(data, n))) {
        t.stopped = true;
        return 0;
    }
    return n;
}

// Polled by curl while it waits: ends the transfer when the context ends.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// Marks the end of the final response's headers (an interim 1xx has its own).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) t.headed = true;
    }
    return size * count;
}

// Why a transfer ended early when the caller's context or our own time limit ended it.
Error endedBy(const std::string& what, const Context& ctx) {
    const auto reason = ctx.err().value_or(errDeadlineExceeded);
    return Error(what + ": " + reason.text(), reason);
}

// The caller's timeout, cut short by the context's deadline.
std::chrono::milliseconds timeLeft(const Context& ctx, Clock::duration timeout) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    if (auto deadline = ctx.deadline()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    return limit;
}

// Method, URL, body and headers; the returned list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> setRequest(CURL* c, const HttpRequest& request) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    headers.reset(curl_slist_append(headers.release(), "Expect:")); // no 100-continue round trip
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    return headers;
}

// The time limit, the callbacks that hand the body over and follow the context,
// TLS and the proxy. errorText must outlive the transfer.
void setTransfer(CURL* c, Transfer& transfer, std::chrono::milliseconds limit, const std::string& url,
                 char* errorText) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The proxy comes from our own reading of the environment (curl would
    // otherwise also honour variables we do not), and never for loopback.
    const std::string proxy = proxyFor(url);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
}

// What a finished transfer amounts to: a response, one whose body was cut short,
// or a failure before the status arrived.
Result<HttpResponse> outcome(const Transfer& transfer, CURLcode rc, const std::string& what, const char* errorText) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response{.status = static_cast<int>(status)};
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.stopped)) {
        if (!transfer.decided) transfer.handlers->wantBody(response.status); // an empty body
        return response;
    }
    Error error(what + ": " + (errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc))));
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) error = endedBy(what, *transfer.ctx);
    if (!transfer.headed) return fail(error);
    response.bodyError = error;
    return response;
}

} // namespace

Result<HttpResponse> httpSend(const Context& ctx, const HttpRequest& request, Clock::duration timeout,
                              const HttpHandlers& handlers) {
    if (auto fault = headerFault(request)) return fail(*fault);
    initCurlOnce();
    const std::string what = request.method + " " + request.url;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(what + ": cannot create a transfer");
    const auto limit = timeLeft(ctx, timeout);
    if (ctx.done() || limit.count() <= 0) return fail(endedBy(what, ctx));

    Transfer transfer{curl.get(), &ctx, &handlers};
    const auto headers = setRequest(curl.get(), request);
    char errorText[CURL_ERROR_SIZE] = {};
    setTransfer(curl.get(), transfer, limit, request.url, errorText);
    const CURLcode rc = curl_easy_perform(curl.get());
    return outcome(transfer, rc, what, errorText);
}

} // namespace velkor::platform
