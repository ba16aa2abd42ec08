#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win32/win32.h"

#include <winhttp.h> // after <windows.h>, which it needs

namespace velkor::platform {
namespace {

using win32::widen;

// Owns an HINTERNET; close() may come from the watchdog thread while another
// thread is blocked in a call on the handle, which is how WinHTTP cancels.
class Internet {
public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() { close(); }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    [[nodiscard]] HINTERNET get() const { return h_.load(); }
    void reset(HINTERNET h) {
        close();
        h_ = h;
    }
    void close() {
        if (HINTERNET h = h_.exchange(nullptr)) WinHttpCloseHandle(h);
    }

private:
    std::atomic<HINTERNET> h_;
};

std::string winhttpErrorText(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                       nullptr);
        std::string text = n > 0 ? std::string(trimSpace(win32::narrow(std::wstring_view(buffer, n)))) : "";
        LocalFree(buffer);
        if (!text.empty()) return text;
        return "WinHTTP error " + std::to_string(code);
    }
    return win32::errorText(code);
}

// A proxy URL's parts: "http://user:password@host:port/".
struct ProxyParts {
    std::string hostPort;
    std::string user;
    std::string password;
};

ProxyParts splitProxy(std::string proxy) {
    ProxyParts parts;
    if (const auto scheme = proxy.find("://"); scheme != std::string::npos) proxy.erase(0, scheme + 3);
    if (const auto slash = proxy.find('/'); slash != std::string::npos) proxy.resize(slash);
    if (const auto at = proxy.rfind('@'); at != std::string::npos) {
        const auto credentials = proxy.substr(0, at);
        const auto colon = credentials.find(':');
        parts.user = credentials.substr(0, colon);
        if (colon != std::string::npos) parts.password = credentials.substr(colon + 1);
        proxy.erase(0, at + 1);
    }
    parts.hostPort = proxy;
    return parts;
}

// WinHTTP takes a named proxy as "host:port" and its credentials apart.
std::wstring proxyServer(const std::string& proxy) { return widen(splitProxy(proxy).hostPort); }

void setProxyCredentials(HINTERNET request, const std::string& proxy) {
    const auto parts = splitProxy(proxy);
    if (parts.user.empty()) return;
    const auto user = widen(parts.user);
    const auto password = widen(parts.password);
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                     static_cast<DWORD>(user.size()));
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                     static_cast<DWORD>(password.size()));
}

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;
    bool secure = false;
};

std::optional<Target> crack(const std::string& url) {
    const auto wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
    Target t;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.pathAndQuery.empty()) t.pathAndQuery = L"/";
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return t;
}

// The Content-Length the response announced, if any.
std::optional<std::uint64_t> contentLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const std::wstring_view digits(text, size / sizeof(wchar_t));
    if (digits.empty()) return std::nullopt;
    for (const wchar_t c : digits) {
        if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

// The WinHTTP handles of one request; members close in reverse order, the request first.
struct Handles {
    Internet session;
    Internet connection;
    Internet request;
};

Error lastError(const std::string& what) { return Error(what + ": " + winhttpErrorText(GetLastError())); }

// Opens the session (through the proxy, when there is one), the connection and the request.
Result<void> openRequest(Handles& h, const HttpRequest& request, const std::string& proxy, const std::string& what) {
    const auto target = crack(request.url);
    if (!target) return fail(lastError(what));
    h.session.reset(proxy.empty()
                        ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                        : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyServer(proxy).c_str(),
                                      WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h.session.get()) return fail(lastError(what));
    h.connection.reset(WinHttpConnect(h.session.get(), target->host.c_str(), target->port, 0));
    if (!h.connection.get()) return fail(lastError(what));
    h.request.reset(WinHttpOpenRequest(h.connection.get(), widen(request.method).c_str(), target->pathAndQuery.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!h.request.get()) return fail(lastError(what));
    return {};
}

// Everything sent besides the body: no redirects, the caller's headers, the proxy's credentials.
Result<void> prepareRequest(HINTERNET req, const HttpRequest& request, const std::string& proxy, const std::string& what) {
    // Redirects are not followed (as with libcurl): the server is not expected to
    // send any, and a 3xx is then reported like any other failing status.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // Added, not replaced: with REPLACE an empty value would remove the header, and
    // the machine headers are sent also when empty.
    for (const auto& [name, value] : request.headers) {
        const auto line = widen(name + ": " + value);
        if (!WinHttpAddRequestHeaders(req, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
            return fail(what + ": header " + name + ": " + winhttpErrorText(GetLastError()));
        }
    }
    if (!proxy.empty()) setProxyCredentials(req, proxy);
    return {};
}

// WinHTTP's own limits, the response's included, set to the time left before the deadline.
void setTimeLimits(HINTERNET req, const Context& limit) {
    if (const auto deadline = limit.deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
        WinHttpSetTimeouts(req, ms, ms, ms, ms);
        DWORD responseMs = static_cast<DWORD>(ms);
        WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs);
    }
}

// The error of a failed WinHTTP call: the caller's context or the time limit when
// one of them ended the call, else WinHTTP's own text.
struct CallFailure {
    const std::string& what;
    const Context& caller;
    const Context& limit;
    const std::atomic<bool>& interrupted;

    Error operator()(DWORD code) const {
        // WinHTTP's own limits were set from the deadline, and its timer may fire a
        // moment before the clock here reaches it.
        if (interrupted || limit.done() || code == ERROR_WINHTTP_TIMEOUT) {
            const auto reason = caller.err().value_or(errDeadlineExceeded);
            return Error(what + ": " + reason.text(), reason);
        }
        return Error(what + ": " + winhttpErrorText(code));
    }
};

// Sends the request with its body and waits for the response's status. This and
// readBody ask req for its handle at every call: the watchdog may have closed it,
// and a closed handle's value must not be used again.
Result<int> sendRequest(const Internet& req, const HttpRequest& request, const CallFailure& failure) {
    const auto bodySize = static_cast<DWORD>(request.body ? request.body->size() : 0);
    void* bodyData = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, bodySize, bodySize, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr)) {
        return fail(failure(GetLastError()));
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail(failure(GetLastError()));
    }
    return static_cast<int>(status);
}

// Hands the body over piece by piece; what ended it early, or nullopt.
std::optional<Error> readBody(const Internet& req, const HttpHandlers& handlers, const CallFailure& failure) {
    // WinHTTP (Wine's at least) ends a body cut short by a closed connection as if
    // it were whole; the announced length tells.
    const auto announced = contentLength(req.get());
    std::uint64_t received = 0;
    // Asking what has arrived first hands each piece over as soon as it is there:
    // Wine's WinHttpReadData waits until the whole buffer is full, which delays
    // progress and cancellation on a slow line.
    char buffer[64 * 1024];
    for (;;) {
        if (failure.limit.done()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(req.get(), &available)) return failure(GetLastError());
        if (available == 0) {
            if (announced && received < *announced) {
                return Error(failure.what + ": the connection closed after " + std::to_string(received) + " of " +
                             std::to_string(*announced) + " bytes");
            }
            return std::nullopt;
        }
        DWORD read = 0;
        if (!WinHttpReadData(req.get(), buffer, std::min<DWORD>(available, sizeof buffer), &read)) {
            return failure(GetLastError());
        }
        received += read;
        if (read == 0 || !handlers.onBody(std::string_view(buffer, read))) return std::nullopt;
    }
}

} // namespace

Result<HttpResponse> httpSend(const Context& ctx, const HttpRequest& request, Clock::duration timeout,
                              const HttpHandlers& handlers) {
    if (auto fault = headerFault(request)) return fail(*fault);
    const std::string what = request.method + " " + request.url;
    const std::string proxy = proxyFor(request.url);
    Handles h;
    if (auto opened = openRequest(h, request, proxy, what); !opened) return fail(opened.error());
    if (auto prepared = prepareRequest(h.request.get(), request, proxy, what); !prepared) return fail(prepared.error());

    // Two mechanisms bound a request. Windows cancels a blocked call when the
    // request handle is closed, which the watchdog does when the time is up or the
    // caller cancels. Wine does not, so WinHTTP's own limits are also set to the
    // time left; the body loop checks the context between pieces.
    ScopedContext limit(ctx, timeout);
    setTimeLimits(h.request.get(), limit);
    std::atomic<bool> interrupted{false};
    ContextWatch watchdog(limit, [&] {
        interrupted = true;
        h.request.close();
    });
    const CallFailure failure{what, ctx, limit, interrupted};

    auto status = sendRequest(h.request, request, failure);
    if (!status) return fail(status.error());
    HttpResponse response{.status = *status};
    if (!handlers.wantBody(response.status)) return response;
    response.bodyError = readBody(h.request, handlers, failure);
    return response;
}

} // namespace velkor::platform
