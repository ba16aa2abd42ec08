#pragma once
// The lookup keys of one catalogue request (wire/hwid_match.h): each hardware ID
// the agent sent, lower-cased once, and the distinct prefixes it is looked up
// under, as views into those copies. An agent's request is hostile input: its
// size is checked against the bounds below before any key is made, so that the
// work and the memory stay linear in the request's size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor::server {

// What a real PC sends: one entry per device with a signed driver (a few hundred
// on a desktop, up to about two thousand on a server with many disk paths or
// virtual devices), each with its hardware and compatible IDs (at most about
// fifteen; a PCI function's eleven is the common large case). So the largest
// real request holds some 30,000 IDs; 50,000 leaves room for what we have not
// seen. A Windows hardware ID is under 200 bytes ("SWD\MMDEVAPI\{...}.{guid}" and
// Bluetooth LE IDs are the longest) and has at most six "&" or "\" (a HID
// collection's "HID\VID_x&PID_x&REV_x&MI_x&Col01"), so at most seven keys; real
// IDs average under four keys, so five per ID of the largest request will do.
inline constexpr std::size_t maxHwids = 50000;
inline constexpr std::size_t maxHwidLength = 512; // bytes
inline constexpr std::size_t maxKeysPerHwid = 32;
inline constexpr std::size_t maxKeysPerRequest = 5 * maxHwids;

class RequestKeys {
public:
    // Refuses (errBadRequest, with a Hebrew text for the agent's user) a request
    // past any of the bounds, before lower-casing or expanding anything of it.
    [[nodiscard]] static Result<RequestKeys> of(const std::vector<std::string>& hwids);

    RequestKeys(RequestKeys&&) = default; // the copies' buffers, which the keys view, move with them
    RequestKeys& operator=(RequestKeys&&) = default;
    RequestKeys(const RequestKeys&) = delete;
    RequestKeys& operator=(const RequestKeys&) = delete;

    // Every key once, in no particular order.
    [[nodiscard]] const std::vector<std::string_view>& keys() const { return keys_; }

private:
    RequestKeys() = default;

    std::vector<std::string> lowered_;
    std::vector<std::string_view> keys_;
};

} // namespace velkor::server
