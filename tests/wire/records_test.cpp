#include "wire/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velkor {
namespace {

TEST(ScanRecords, EmptyResultWritesNullDriversAndReadsBackEmpty) {
    ScanResult r{.When = {1797311411, 250000000, 7200}};
    EXPECT_EQ(json::marshal(r), R"({"drivers":null,"computer":{"name":"","manufacturer":"","model":"","os":"",)"
                                R"("osVersion":"","user":""},"wuError":"","srvError":"","when":"2026-12-15T07:10:11.25+02:00"})");
    ScanResult back;
    back.Drivers.resize(2);
    ASSERT_TRUE(json::unmarshal(json::marshal(r), back));
    EXPECT_TRUE(back.Drivers.empty());
    EXPECT_EQ(back.When, r.When);
}

TEST(ScanRecords, DriverOmitsEmptyErrorAndAbsentPackage) {
    Driver d{.ID = "dev:0123456789ab", .Tag = "ok"};
    EXPECT_EQ(json::marshal(d), R"({"id":"dev:0123456789ab","kind":"","type":"","name":"","cls":"","cur":"","next":"",)"
                                R"("source":"","ref":"","tag":"ok","note":"","status":""})");
    d.Error = "x<y";
    d.Pkg = CatalogPkg{.ID = 7, .Version = "2.0", .HWIDs = {"PCI\\VEN_1"}};
    EXPECT_EQ(json::marshal(d), R"({"id":"dev:0123456789ab","kind":"","type":"","name":"","cls":"","cur":"","next":"",)"
                                R"("source":"","ref":"","tag":"ok","note":"","status":"","error":"x\u003cy",)"
                                R"("pkg":{"id":7,"name":"","cls":"","version":"2.0","importance":"","type":"","args":"",)"
                                R"("sha256":"","size":0,"hwids":["PCI\\VEN_1"]}})");
    Driver back;
    ASSERT_TRUE(json::unmarshal(json::marshal(d), back));
    ASSERT_TRUE(back.Pkg.has_value());
    EXPECT_EQ(back.Pkg->HWIDs, d.Pkg->HWIDs);
    EXPECT_EQ(back.Error, "x<y");
}

TEST(ScanRecords, HasUpdateUnlessTaggedOk) {
    for (const char* tag : {"critical", "security", "update", "recommended", ""}) {
        EXPECT_TRUE(Driver{.Tag = tag}.hasUpdate()) << tag;
    }
    EXPECT_FALSE(Driver{.Tag = "ok"}.hasUpdate());
}

TEST(ScanRecords, ScriptDocumentsReadWithTheirConventions) {
    WUUpdate u;
    ASSERT_TRUE(json::unmarshal(R"({"ID":"g","Title":"t","cls":"Net","sizeMB":12.5,"Extra":1})", u));
    EXPECT_EQ(u.ID, "g");
    EXPECT_EQ(u.Class, "Net");
    EXPECT_EQ(u.SizeMB, 12.5);
    Device d;
    ASSERT_TRUE(json::unmarshal(R"({"deviceId":"x","hwids":["a","b"],"HWIDS":["c"]})", d));
    EXPECT_EQ(d.HWIDs, (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace velkor
