#include "app/scan/last_scan.h"

#include <gtest/gtest.h>

#include "app/scan/demo.h"
#include "app/scan/drivers.h"
#include "base/json.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

class LastScan : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
};

TEST_F(LastScan, MissingEmptyOrBrokenFileIsNoPreviousScan) {
    EXPECT_FALSE(loadLastScan().has_value());
    for (const char* text : {"", "{", "{\"drivers\":5}", "[]"}) {
        ASSERT_TRUE(platform::writeFile(lastScanPath(), text));
        EXPECT_FALSE(loadLastScan().has_value()) << text;
    }
}

TEST_F(LastScan, RoundTripKeepsRowsPackagesAndTheMomentWithItsOffset) {
    ScanResult r;
    r.Drivers = buildDrivers(demoDevices(), demoUpdates(),
                             {CatalogPkg{.ID = 12, .Version = "99.0", .HWIDs = {"PCI\\VEN_144D&DEV_A80A"}}});
    r.Drivers[0].Status = "failed";
    r.Drivers[0].Error = "pnputil: <exit 5> & more";
    r.Computer = demoComputer();
    r.WUError = "0x8024402C";
    r.When = Timestamp{1797311411, 123456789, -16200};
    saveLastScan(r);

    const auto text = platform::readFile(lastScanPath()).value_or("");
    EXPECT_EQ(text, json::marshal(r));
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact form";
    EXPECT_NE(text.find("\\u003cexit 5\\u003e \\u0026 more"), std::string::npos);
    EXPECT_NE(text.find("\"when\":\"2026-12-15T00:40:11.123456789-04:30\""), std::string::npos);

    const auto back = loadLastScan();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(json::marshal(*back), text);
    EXPECT_EQ(back->When, r.When);
    const auto pkgRow = std::ranges::find_if(back->Drivers, [](const Driver& d) { return d.Pkg.has_value(); });
    ASSERT_NE(pkgRow, back->Drivers.end());
    EXPECT_EQ(pkgRow->Pkg->ID, 12);
}

TEST_F(LastScan, EmptyResultStoresNullDrivers) {
    saveLastScan(ScanResult{});
    EXPECT_TRUE(platform::readFile(lastScanPath()).value_or("").starts_with("{\"drivers\":null,"));
    const auto back = loadLastScan();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Drivers.empty());
}

} // namespace
} // namespace velkor
