#include "server/panel/qr_code.h"

#include <qrencode.h>
#include <sodium.h>

#include <memory>

namespace velkor::server {
namespace {

constexpr int quietZone = 4;

struct FreeQr {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

} // namespace

Result<std::string> qrCodeImage(std::string_view text) {
    const std::string terminated(text);
    const std::unique_ptr<QRcode, FreeQr> code(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) return fail("the QR code cannot be made");
    const int width = code->width;
    const int size = width + 2 * quietZone;
    // One path of unit squares, one per dark module: small, and crisp at any scale.
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            if (code->data[y * width + x] & 1) {
                path += "M" + std::to_string(x + quietZone) + " " + std::to_string(y + quietZone) + "h1v1h-1z";
            }
        }
    }
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                            std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                            "fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
    return "data:image/svg+xml;base64," + base64(svg);
}

} // namespace velkor::server
