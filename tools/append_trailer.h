#pragma once
// append-trailer: personalises a built VelkorDrivers-Setup.exe for one customer by
// appending the configuration trailer (support-server URL, enrolment key and the
// publishers whose packages the PCs may install).
//
//   append-trailer SETUP.exe --server-url URL [--enroll-key KEY]
//                  [--allowed-signers LIST]... [--allowed-signer NAME]...
//
// --allowed-signers takes thumbprints (40 hexadecimal digits) and subject names
// separated by commas, spaces around each trimmed; --allowed-signer takes one entry
// as it is, for a subject name that holds commas. Both may be repeated and add up.
// The URL must be one the agent accepts (https, or http only to this machine), the
// key of the form the server makes (left out: the setup asks the server for one),
// and each signer a non-empty, printable entry of at most 1,024 bytes.
// The switches may stand before or after the setup program's path. Append after
// stripping: strip would remove the trailer.

#include <string>
#include <vector>

namespace velkor {

// Runs the tool on its arguments (without the program name): 0 when the trailer
// was appended, 1 when that failed, 2 for bad usage or a refused value, in which
// case the setup is left as it was; messages go to standard error.
[[nodiscard]] int appendTrailerMain(const std::vector<std::string>& args);

} // namespace velkor
