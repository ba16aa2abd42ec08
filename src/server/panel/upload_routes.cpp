// A package uploaded from the panel: its metadata in the query, checked before a
// byte of the file is read, and the file streamed into the package store.

#include "base/json.h"
#include "server/catalogue/catalogue.h"
#include "server/core/http_answers.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_call.h"
#include "server/views/json_forms.h"

namespace velkor::server {
namespace {

constexpr std::string_view uploadRoute = "api/packages/upload";

// A body over the server's upload limit: answered 413, a status no refusal kind has.
const Error errTooLarge{"too large"};

// The form, refused at once when incomplete or naming a tenant that does not
// exist, so that nothing is read or stored for it.
Result<PackageMeta> metaOf(const PanelCall& call) {
    PackageMeta meta;
    const auto text = call.Request.query.find("meta");
    if (text == call.Request.query.end() || !json::unmarshal(text->second, meta)) {
        return refuse(errBadRequest, "הבקשה אינה תקינה.");
    }
    if (!checkPackageMeta(meta)) {
        return refuse(errBadRequest, "פרטי החבילה חסרים או שגויים: מלאו שם, קטגוריה, גרסה, סוג (exe או zip) "
                                     "ולפחות מזהה חומרה אחד.");
    }
    auto known = call.Api.Db->read([&](Session& session) -> Result<void> {
        for (const auto& name : meta.Tenants) {
            auto tenant = tenantNamed(session, name);
            if (!tenant && tenant.error().is(errNotFound)) return refuse(errBadRequest, "הלקוח " + name + " לא נמצא.");
            if (!tenant) return fail(tenant.error());
        }
        return {};
    });
    if (!known) return fail(known.error());
    return meta;
}

// Streams the body into the store. An upload that does not arrive whole leaves
// nothing: the writer dropped without a commit removes its file.
Result<StoredFile> storeBody(const PanelCall& call) {
    if (!call.Request.readBody) return refuse(errBadRequest, "הקובץ לא התקבל.");
    auto writer = call.Api.Store->writer();
    if (!writer) return fail(writer.error());
    std::optional<Error> failed;
    std::uint64_t size = 0;
    const auto end = call.Request.readBody([&](std::string_view piece) {
        size += piece.size();
        auto written = writer->write(piece);
        if (!written) failed = written.error();
        return written.has_value();
    });
    if (failed) return fail(*failed);
    if (end == platform::BodyEnd::tooLarge) {
        return refuse(errTooLarge, "הקובץ גדול מהגודל שהשרת מקבל. העלו קובץ קטן יותר, או בקשו ממנהל השרת להגדיל "
                                   "את --max-upload-mb.");
    }
    if (end != platform::BodyEnd::whole) return refuse(errBadRequest, "ההעלאה נקטעה לפני שהקובץ הגיע כולו. נסו שוב.");
    if (size == 0) return refuse(errBadRequest, "הקובץ ריק. בחרו את קובץ ההתקנה של החבילה.");
    return writer->commit();
}

} // namespace

bool panelStreamsBody(std::string_view method, std::string_view path) {
    const auto at = path.find("/panel/");
    return method == "POST" && at != std::string_view::npos && path.substr(at + 7) == uploadRoute;
}

// Told to the page, so that a file too large is refused before it is sent: the
// listener refuses it unread, and a browser still sending may not see that answer.
ServerResponse uploadLimitRoute(const PanelCall& call) {
    return okJson({{"maxBytes", call.Api.MaxUpload}});
}

// A package serves every tenant it is not limited from, so only an admin adds one.
ServerResponse uploadPackageRoute(const PanelCall& call) {
    if (!call.Signed->Account.admin()) return failedJson(call, Error("רק מנהל יכול להוסיף חבילה למאגר.", errForbidden));
    auto meta = metaOf(call);
    if (!meta) return failedJson(call, meta.error());
    if (meta->Everyone) {
        if (auto refused = requireFreshCode(call)) return *refused;
    }
    auto stored = storeBody(call);
    if (!stored && stored.error().is(errTooLarge)) return jsonAnswer(413, {{"ok", false}, {"error", stored.error().text()}});
    if (!stored) return failedJson(call, stored.error());
    CatalogPkg added{.Name = meta->Name, .Class = meta->Class, .Version = meta->Version, .Importance = meta->Importance,
                     .Type = meta->Type, .Args = meta->Args, .SHA256 = stored->SHA256, .Size = stored->Size,
                     .HWIDs = meta->HWIDs};
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto id = addPackage(session, *meta, *stored, call.Api.Now());
        if (!id) return fail(id.error());
        added.ID = *id;
        return audited(call, session, "package upload",
                       {{"id", added.ID}, {"name", added.Name}, {"version", added.Version}, {"sha256", added.SHA256},
                        {"size", added.Size}, {"hwids", added.HWIDs}, {"tenants", meta->Tenants},
                        {"everyone", meta->Everyone}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson({{"package", json::encode(added)}});
}

} // namespace velkor::server
