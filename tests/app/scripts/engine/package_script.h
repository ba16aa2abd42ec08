#pragma once
// install_pkg.ps1 on the real engine: a vendor installer (the fake tool under a
// package's name) and zipped driver folders made by the engine itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/install/driver_install.h"
#include "app/scripts/engine/script_machine.h"
#include "app/scripts/ps_result.h"
#include "app/scripts/run_ps.h"
#include "platform/fs.h"

namespace velkor {

// A vendor installer, the fake tool under a package's name, and what it was given.
class PackageScript : public test::ScriptMachine {
protected:
    std::string installer = platform::joinPath(root.file("pkgs"), "vendor_setup.exe");

    void SetUp() override {
        test::ScriptMachine::SetUp();
        ASSERT_TRUE(platform::createDirectories(root.file("pkgs")));
        test::copyFile(test::fakeToolPath(), installer);
    }

    // Runs install_pkg.ps1 as installOne does for pkg stored at file, with the
    // allowed publishers in the file signerList names (none: no list).
    Result<PSResult> install(const std::string& file, const CatalogPkg& pkg, const std::string& signerList = "") {
        auto output = runPS(Context::background(), "install_pkg.ps1", packageScriptArgs(file, pkg, signerList));
        if (!output) return fail(output.error());
        return readPSResult(*output);
    }
};

// A zipped driver folder, made by the engine itself.
class DriverPackage : public PackageScript {
protected:
    std::string zip = root.file("drivers.zip");

    void makeZip(const std::vector<std::string>& files) {
        const auto folder = root.file("zip-content");
        for (const auto& file : files) {
            const auto path = platform::joinPath(folder, file);
            ASSERT_TRUE(platform::createDirectories(test::dirName(path)));
            ASSERT_TRUE(platform::writeFile(path, "[Version]\r\n"));
        }
        ASSERT_TRUE(platform::createDirectories(folder));
        const auto made = test::runEngine({"-NoProfile", "-NonInteractive", "-Command",
                                           "Add-Type -AssemblyName System.IO.Compression.FileSystem; "
                                           "[System.IO.Compression.ZipFile]::CreateFromDirectory('" + folder + "', '" +
                                               zip + "')"});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    void windowsBuild(const char* build) {
        standIns.registry(std::string(R"({"HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":
            {"CurrentBuildNumber": {"type": "String", "value": ")") + build + "\"}}}");
    }

    // The extracted folder's place; its name is new every time.
    [[nodiscard]] std::string extracted(const std::vector<std::string>& call, std::size_t at) const {
        const auto pkgs = platform::joinPath(platform::joinPath(root.file("ProgramData"), "VelkorDrivers"), "pkgs");
        const auto& path = call.at(at);
        EXPECT_TRUE(path.starts_with(pkgs + "/x_")) << path;
        return path.substr(0, path.find('/', pkgs.size() + 1));
    }

    [[nodiscard]] bool extractedFoldersLeft() const {
        const auto pkgs = platform::joinPath(platform::joinPath(root.file("ProgramData"), "VelkorDrivers"), "pkgs");
        std::error_code error;
        return std::filesystem::exists(pkgs, error) && !std::filesystem::is_empty(pkgs, error);
    }
};

} // namespace velkor
