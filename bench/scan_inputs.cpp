/*
 * Builds a pool of device models first, then draws devices, updates and packages from that pool,
 * so that their IDs meet. One generator runs through all of it, which makes the result depend on
 * the order of the draws: a draw added, dropped or moved changes everything generated after it.
 * Numbers are taken from the generator by remainder and not by the standard distributions, whose
 * results may differ between libraries. The ID list of a model is the link between the parts, as
 * devices carry it whole and offers pick one entry of it.
 */
#include "scan_inputs.h"

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace velkor::bench {
namespace {

enum class Bus { pci, usb, hdaudio };

// One kind of device as many machines carry it.
struct Model {
    Bus bus = Bus::pci;
    unsigned vendor = 0, device = 0, subsys = 0, rev = 0, classCode = 0;
    std::string name, maker, cls;
};

struct Maker {
    unsigned id;
    std::string_view name;
};

constexpr std::array<Maker, 8> makers = {{{0x8086, "Intel"}, {0x10DE, "NVIDIA"}, {0x1002, "AMD"},
                                          {0x10EC, "Realtek"}, {0x14E4, "Broadcom"}, {0x168C, "Qualcomm Atheros"},
                                          {0x144D, "Samsung"}, {0x1B21, "ASMedia"}}};
constexpr std::array<std::string_view, 6> pciClasses = {"DISPLAY", "NET", "SYSTEM", "SCSIADAPTER", "HDC", "MEDIA"};
constexpr std::array<std::string_view, 3> usbClasses = {"USB", "BLUETOOTH", "IMAGE"};
constexpr std::array<std::string_view, 6> nameWords = {"Controller", "Wireless Adapter", "Chipset SMBus",
                                                       "Audio Device", "Storage Controller", "Camera"};

// Upper-case hexadecimal, padded with zeros to at least the given number of digits; a larger value
// is not cut. For example, 0x1F with 4 digits gives "001F".
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

template <class T, std::size_t N>
const T& pick(std::mt19937_64& rng, const std::array<T, N>& from) {
    return from[rng() % N];
}

// The index sets the device number, from 0x1000 up to 0xEFFF, so models differ in it until the
// pool passes 57344 and the numbers start again. The remaining values are drawn; inside the braces
// they are evaluated in the order written, which keeps the sequence of draws defined.
Model makeModel(std::mt19937_64& rng, std::size_t index) {
    const Maker& maker = pick(rng, makers);
    Model m{.vendor = maker.id, .device = static_cast<unsigned>(0x1000 + index % 0xE000),
            .subsys = static_cast<unsigned>(rng() & 0xFFFFFFFF), .rev = static_cast<unsigned>(rng() % 32),
            .classCode = static_cast<unsigned>(rng() & 0xFFFFFF), .maker = std::string(maker.name)};
    // Of ten rolls, 0 to 5 give PCI, 6 to 8 USB and 9 HD Audio.
    const unsigned roll = rng() % 10;
    m.bus = roll < 6 ? Bus::pci : roll < 9 ? Bus::usb : Bus::hdaudio;
    m.cls = m.bus == Bus::pci   ? pick(rng, pciClasses)
            : m.bus == Bus::usb ? pick(rng, usbClasses)
                                : "MEDIA";
    m.name = m.maker + " " + std::string(pick(rng, nameWords)) + " " + hex(m.device, 4);
    return m;
}

// The model's IDs, most specific first, as Windows lists hardware then compatible IDs.
std::vector<std::string> hardwareIds(const Model& m) {
    // Fixed widths matter here, as the class code is cut by position below: 0x030000 becomes
    // "030000", and its first four digits "0300".
    const std::string ven = hex(m.vendor, 4), dev = hex(m.device, 4), sub = hex(m.subsys, 8), rev = hex(m.rev, 2);
    const std::string cc = hex(m.classCode, 6), cc4 = cc.substr(0, 4);
    switch (m.bus) {
    case Bus::pci: {
        const std::string vd = "PCI\\VEN_" + ven + "&DEV_" + dev;
        // offeredId picks from these lists by position, so their order must not change without it.
        // The plain vendor-and-device ID is at index 5 here, at 1 for USB and at 2 for HD Audio.
        return {vd + "&SUBSYS_" + sub + "&REV_" + rev, vd + "&SUBSYS_" + sub, vd + "&CC_" + cc, vd + "&CC_" + cc4,
                vd + "&REV_" + rev, vd, "PCI\\VEN_" + ven + "&CC_" + cc, "PCI\\VEN_" + ven + "&CC_" + cc4,
                "PCI\\VEN_" + ven, "PCI\\CC_" + cc, "PCI\\CC_" + cc4};
    }
    case Bus::usb: {
        const std::string vp = "USB\\VID_" + ven + "&PID_" + dev;
        const std::string cls = "USB\\Class_" + cc.substr(0, 2);
        return {vp + "&REV_00" + rev, vp, cls + "&SubClass_" + cc.substr(2, 2) + "&Prot_" + cc.substr(4, 2),
                cls + "&SubClass_" + cc.substr(2, 2), cls};
    }
    case Bus::hdaudio: {
        const std::string fv = "HDAUDIO\\FUNC_01&VEN_" + ven + "&DEV_" + dev;
        return {fv + "&SUBSYS_" + sub + "&REV_10" + rev, fv + "&SUBSYS_" + sub, fv};
    }
    }
    return {};
}

// One draw per statement: the order in which operands are evaluated is unspecified,
// and the inputs must not depend on it.
std::string version(std::mt19937_64& rng) {
    // The first part runs from 1 to 31, the next ones from 0 to one below their limit, as in
    // "31.0.15000.1234".
    std::string v = std::to_string(1 + rng() % 31);
    for (const unsigned limit : {10, 20000, 9000}) {
        v += '.';
        v += std::to_string(rng() % limit);
    }
    return v;
}

// An offer names a model by its vendor-and-device ID mostly, sometimes by its
// most specific ID, in the catalogue's own letter case.
std::string offeredId(std::mt19937_64& rng, const Model& m) {
    const auto ids = hardwareIds(m);
    const unsigned roll = rng() % 10;
    // Rolls 0 to 6 take the vendor-and-device ID, 7 and 8 the entry at index 1, and 9 the most
    // specific one. For USB index 1 is the vendor-and-device ID again, so nine rolls in ten give
    // it there.
    std::string id = roll < 7 ? ids[m.bus == Bus::pci ? 5 : m.bus == Bus::usb ? 1 : 2] : ids[roll < 9 ? 1 : 0];
    // One offer in five is turned to lower case, so matching has to ignore case to find it.
    if (rng() % 5 == 0) {
        for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return id;
}

Device makeDevice(std::mt19937_64& rng, const Model& m, std::size_t index) {
    auto ids = hardwareIds(m);
    // Months run from 01 to 09 and days from 10 to 19, so the date is valid in any month and needs
    // no padding.
    std::string date = "2023-0" + std::to_string(1 + rng() % 9);
    date += "-1";
    date += std::to_string(rng() % 10);
    // The index at the end keeps device IDs distinct even when several devices share a model.
    const std::string instance = "\\4&" + hex(static_cast<unsigned>(rng()), 8) + "&0&" + std::to_string(index);
    // DeviceID reads the first ID before HWIDs moves the list away; the fields are set in the
    // order written, so the move has to stay behind that read.
    return Device{.DeviceID = ids.front() + instance,
                  .Name = m.name,
                  .Manufacturer = m.maker + " Corporation",
                  .Provider = rng() % 4 == 0 ? "Microsoft" : m.maker,
                  .Class = m.cls,
                  .Version = version(rng),
                  .Date = date,
                  .Inf = "oem" + std::to_string(rng() % 200) + ".inf",
                  .HWIDs = std::move(ids)};
}

// The ID has the shape of a GUID, with groups of 8, 4, 4, 4 and 12 digits; the index fills the
// second group and so tells the updates apart. One update in twenty has an empty version, though
// its title still names one.
WUUpdate makeUpdate(std::mt19937_64& rng, const Model& m, std::size_t index) {
    const std::string v = version(rng);
    std::string id = hex(static_cast<unsigned>(rng()), 8) + "-" + hex(static_cast<unsigned>(index), 4);
    id += "-4000-8000-";
    id += hex(static_cast<unsigned>(rng()), 8) + "0000";
    return WUUpdate{.ID = std::move(id),
                    .Title = m.maker + " - " + m.cls + " - " + v,
                    .Class = m.cls,
                    .HWID = offeredId(rng, m),
                    .Manufacturer = m.maker,
                    .Model = m.name,
                    .Provider = m.maker,
                    .Date = "2024-05-0" + std::to_string(1 + rng() % 9),
                    .Version = rng() % 20 == 0 ? "" : v,
                    .SizeMB = static_cast<double>(rng() % 4000) / 10};
}

// Takes the whole pool, not one model, because a third of the packages draw a second model and
// carry an ID of each.
CatalogPkg makePackage(std::mt19937_64& rng, const std::vector<Model>& models, std::size_t index) {
    const Model& m = models[rng() % models.size()];
    CatalogPkg p{.ID = static_cast<std::int64_t>(1000 + index), .Name = m.name + " driver", .Class = m.cls,
                 .Version = version(rng), .Importance = rng() % 8 == 0 ? "recommended" : "",
                 .Type = rng() % 3 == 0 ? "exe" : "zip", .Args = "/s", .SHA256 = std::string(64, 'a'),
                 .Size = static_cast<std::int64_t>(rng() % 400'000'000)};
    p.HWIDs.push_back(offeredId(rng, m));
    // Some packages serve a second model of the same family too.
    if (rng() % 3 == 0) p.HWIDs.push_back(offeredId(rng, models[rng() % models.size()]));
    return p;
}

} // namespace

ScanInputs makeScanInputs(std::size_t devices, std::size_t updates, std::size_t packages, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Fewer models than packages, so several packages and updates aim at one model.
    std::vector<Model> models;
    // 200 devices and 2000 packages give 500 + 100 + 1 = 601 models. The 1 keeps the pool from
    // being empty, which the remainder by its size below depends on.
    const std::size_t modelCount = packages / 4 + devices / 2 + 1;
    for (std::size_t i = 0; i < modelCount; ++i) models.push_back(makeModel(rng, i));
    ScanInputs in;
    // Devices, updates and packages share the generator in this order, so another number of
    // devices also changes the updates and packages that follow.
    for (std::size_t i = 0; i < devices; ++i) in.Devices.push_back(makeDevice(rng, models[rng() % models.size()], i));
    for (std::size_t i = 0; i < updates; ++i) in.Updates.push_back(makeUpdate(rng, models[rng() % models.size()], i));
    for (std::size_t i = 0; i < packages; ++i) in.Packages.push_back(makePackage(rng, models, i));
    return in;
}

} // namespace velkor::bench
