#include "wire/hwid_match.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"

namespace velkor {
namespace {

using Keys = std::vector<std::string>;

TEST(HwMatch, BoundariesCaseAndTrimming) {
    const std::vector<std::string> ids = {"PCI\\VEN_10DE&DEV_2882&SUBSYS_00001", "pci\\ven_10de&dev_2882", "ACPI\\X\\0"};
    EXPECT_TRUE(hwMatch("PCI\\VEN_10DE&DEV_2882", ids));
    EXPECT_TRUE(hwMatch("  pci\\ven_10de&dev_2882 ", ids));
    EXPECT_TRUE(hwMatch("ACPI\\X", ids));
    EXPECT_FALSE(hwMatch("PCI\\VEN_10DE&DEV_28", ids));
    EXPECT_FALSE(hwMatch("", {""}));
    EXPECT_FALSE(hwMatch("  ", {"  "}));
    EXPECT_FALSE(hwMatch("A", {" a"})) << "list elements are not trimmed";
}

TEST(OfferedHwidKey, Table) {
    const struct {
        const char* offered;
        const char* key;
    } cases[] = {
        {"PCI\\VEN_8086&DEV_1234", "pci\\ven_8086&dev_1234"},
        {"  Pci\\Ven_8086 \t", "pci\\ven_8086"},
        {"ACPI\\PNP0A08\\0", "acpi\\pnp0a08\\0"},
        {"NOSEPARATORS", "noseparators"},
        {"", ""},
        {" \t ", ""},
        {"USB\\VID_1&PID_2&", "usb\\vid_1&pid_2&"},
    };
    for (const auto& c : cases) EXPECT_EQ(offeredHwidKey(c.offered), c.key) << c.offered;
}

TEST(HwidLookupKeys, Table) {
    const struct {
        const char* device;
        Keys keys;
    } cases[] = {
        {"PCI\\VEN_8086&DEV_1234&SUBSYS_1",
         {"pci", "pci\\ven_8086", "pci\\ven_8086&dev_1234", "pci\\ven_8086&dev_1234&subsys_1"}},
        {"ACPI\\PNP0A08\\0", {"acpi", "acpi\\pnp0a08", "acpi\\pnp0a08\\0"}},
        {"NOSEPARATORS", {"noseparators"}},
        {"", {}},
        {" PCI\\VEN_1 ", {" pci", " pci\\ven_1 "}}, // device IDs are not trimmed
        {"\\LEAD", {"\\lead"}},                     // no empty key
        {"A&&B", {"a", "a&", "a&&b"}},
        {"USB\\VID_1&", {"usb", "usb\\vid_1", "usb\\vid_1&"}},
        // Nothing but separators: every prefix but the empty one.
        {"&&&", {"&", "&&", "&&&"}},
        {"\\\\\\", {"\\", "\\\\", "\\\\\\"}},
        {"A\\&B&", {"a", "a\\", "a\\&b", "a\\&b&"}},
        {"&\\&", {"&", "&\\", "&\\&"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hwidLookupKeys(c.device), c.keys) << c.device;
}

// The views are the same keys, in the same order, into the lower-cased ID itself,
// and the count says how many there are without making them; also for IDs far
// longer than any the server takes.
TEST(HwidLookupKeys, ViewsAndCountAgreeWithTheKeys) {
    std::string mixed;
    for (int i = 0; i < 100; ++i) mixed += i % 3 == 0 ? "\\" : i % 3 == 1 ? "&x" : "Y&";
    const std::vector<std::string> devices = {
        "PCI\\VEN_8086&DEV_1234&SUBSYS_1", "NOSEPARATORS", "", "&", "\\", "&&&", " A&\\b ", "ÄÖ\\É&Ж",
        std::string(2000, '&'), mixed,
    };
    for (const auto& device : devices) {
        const std::string lowered = toLower(device);
        const auto views = hwidLookupKeyViews(lowered);
        EXPECT_EQ(Keys(views.begin(), views.end()), hwidLookupKeys(device)) << device;
        EXPECT_EQ(hwidLookupKeyCount(lowered), views.size()) << device;
        for (const auto view : views) EXPECT_EQ(view.data(), lowered.data()) << "a copy of a key of " << device;
    }
}

// A 40 KB ID of "&" has 40,000 keys: made as views they cost their count, not
// the 800 MB their copies would.
TEST(HwidLookupKeys, ViewsOfALongIdOfSeparators) {
    const std::string id(40000, '&');
    const auto views = hwidLookupKeyViews(id);
    ASSERT_EQ(views.size(), id.size());
    EXPECT_EQ(hwidLookupKeyCount(id), id.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        ASSERT_EQ(views[i].size(), i + 1);
        ASSERT_EQ(views[i].data(), id.data());
    }
}

// The index the driver list builds and hwMatch must agree: an offer matches a
// device ID exactly when its key is one of the device ID's lookup keys.
TEST(HwidLookupKeys, AgreeWithHwMatch) {
    const std::vector<std::string> devices = {"PCI\\VEN_8086&DEV_1234&SUBSYS_1", "Acpi\\X\\0", " PCI\\VEN_1", "A&&B", "",
                                              "&&&", "\\&\\", "PCI\\&&\\"};
    const std::vector<std::string> offered = {
        "PCI",         "pci\\ven_8086",   " PCI\\VEN_8086&DEV_1234 ", "PCI\\VEN_8086&DEV_12", "PCI\\VEN_8086&",
        "ACPI\\X",     "acpi\\x\\0",      "X",                         " pci",                "PCI\\VEN_1",
        "A&",          "a",               "A&&B",                      "",                    "   ",
        "pci\\ven_8086&dev_1234&subsys_1&rev_1",
        "&",           "&&",              "&&&&",                      "\\",                 "\\&",
        "PCI\\&",    "pci\\&&\\",
    };
    for (const auto& device : devices) {
        const auto keys = hwidLookupKeys(device);
        for (const auto& offer : offered) {
            const std::string key = offeredHwidKey(offer);
            const bool found = !key.empty() && std::ranges::find(keys, key) != keys.end();
            EXPECT_EQ(found, hwMatch(offer, {device})) << "'" << offer << "' for '" << device << "'";
        }
    }
}

} // namespace
} // namespace velkor
