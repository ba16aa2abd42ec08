#pragma once
// The release-signature fixtures that the build makes (release_fixture_data.h,
// from make-release-fixtures.sh), decoded for tests of both builds.

#include <string>
#include <string_view>

#include "platform/release_signature.h"
#include "release_fixture_data.h"

namespace velkor::test::release {

// hexadecimal digits as bytes; the fixtures are made by the build, so a bad digit
// is a broken build and aborts.
[[nodiscard]] std::string fromHex(std::string_view hex);

[[nodiscard]] platform::ReleaseKey keyFromHex(std::string_view hex);

} // namespace velkor::test::release
