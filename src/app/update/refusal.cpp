#include "app/update/refusal.h"

#include <array>
#include <string>
#include <utility>

namespace velkor {
namespace {

// One sentinel per reason, recognised by identity wherever the error travels.
const auto& reasons() {
    static const std::array<std::pair<Refusal, Error>, 13> table{{
        {Refusal::offerMalformed, Error("offer malformed")},
        {Refusal::versionNotHigher, Error("version not higher")},
        {Refusal::onTrial, Error("another version on trial")},
        {Refusal::returnedFrom, Error("not higher than a version returned from")},
        {Refusal::download, Error("download failed")},
        {Refusal::size, Error("wrong size")},
        {Refusal::digest, Error("wrong sha256")},
        {Refusal::signature, Error("bad release signature")},
        {Refusal::signer, Error("another Authenticode signer")},
        {Refusal::notRunnable, Error("not made runnable")},
        {Refusal::selfTest, Error("self-test failed")},
        {Refusal::guard, Error("guard task not created")},
        {Refusal::swap, Error("swap failed")},
    }};
    return table;
}

} // namespace

Error refusedFor(Refusal why, const Error& error) {
    for (const auto& [reason, sentinel] : reasons()) {
        if (reason == why) return Error(error.text(), sentinel);
    }
    return error;
}

std::string_view refusalReason(const Error& error) {
    for (const auto& [reason, sentinel] : reasons()) {
        if (error.is(sentinel)) return sentinel.text();
    }
    return "not taken";
}

} // namespace velkor
