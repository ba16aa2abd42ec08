#pragma once
// Catalogue packages: downloaded into <data folder>\pkgs and proved against the
// digest the catalogue states before anything runs them.

#include <string>

#include "app/remote/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "wire/records.h"

namespace velkor {

// The integrity error: the digest differs, or the catalogue's is no SHA-256.
inline constexpr std::string_view integrityFailed = "בדיקת שלמות הקובץ נכשלה (SHA-256) – ההתקנה בוטלה";

// "pkg<ID>_<first 12 digest digits, lower case>" with ".exe" for a Type of
// exactly "exe", else ".zip".
[[nodiscard]] std::string packageFileName(const CatalogPkg& pkg);

// Downloads pkg into the package folder, hashing it as it is written, and returns
// the file's path once its SHA-256 equals pkg.SHA256 (any letter case). A digest
// that is not 64 hex digits fails at once with integrityFailed, before any request
// or file; a different digest deletes the file and fails the same way. Server
// errors come unchanged; a transfer that breaks off returns its error and leaves
// the partial file, which the next download of the package overwrites.
[[nodiscard]] Result<std::string> downloadPackage(const Context& ctx, Remote& remote, const CatalogPkg& pkg);

} // namespace velkor
