#include "app/install/package.h"

#include <algorithm>

#include "app/remote/operations.h"
#include "base/text.h"
#include "common/datadir.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace velkor {
namespace {

bool isSha256Text(std::string_view digest) {
    return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

} // namespace

std::string packageFileName(const CatalogPkg& pkg) {
    return "pkg" + std::to_string(pkg.ID) + "_" + toLowerAscii(pkg.SHA256.substr(0, 12)) +
           (pkg.Type == "exe" ? ".exe" : ".zip");
}

Result<std::string> downloadPackage(const Context& ctx, Remote& remote, const CatalogPkg& pkg) {
    // A package is only ever run after its digest matched; without a usable digest
    // there is nothing to match, so nothing is fetched.
    if (!isSha256Text(pkg.SHA256)) return fail(std::string(integrityFailed));
    const auto folder = platform::joinPath(dataDir(), "pkgs");
    (void)platform::createDirectories(folder); // the file's creation reports a failure
    const auto path = platform::joinPath(folder, packageFileName(pkg));

    // The file is made once the server has accepted the request (its first piece,
    // or its end for an empty package), so a refused download leaves no file.
    std::optional<platform::OutputFile> file;
    const auto open = [&]() -> Result<void> {
        if (file) return {};
        auto created = platform::OutputFile::create(path);
        if (!created) return fail(created.error());
        file = std::move(*created);
        return {};
    };
    platform::Sha256 hash;
    auto fetched = fetchPackage(ctx, remote, pkg.ID, [&](std::string_view chunk) -> Result<void> {
        if (auto opened = open(); !opened) return opened;
        hash.update(chunk);
        return file->write(chunk);
    });
    if (fetched) fetched = open();
    file.reset();
    if (!fetched) return fail(fetched.error());
    if (!equalFoldAscii(platform::toHex(hash.finish()), pkg.SHA256)) {
        (void)platform::removeFile(path);
        return fail(std::string(integrityFailed));
    }
    return path;
}

} // namespace velkor
