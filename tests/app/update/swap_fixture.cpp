#include "app/update/swap_fixture.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace velkor::test {

std::string SwapFolder::pattern(char version, std::size_t size) {
    std::string bytes;
    for (std::uint32_t i = 0; bytes.size() < size; ++i) bytes += std::string(1, version) + std::to_string(i * 2654435761u);
    bytes.resize(size);
    return bytes;
}

SwapFolder::SwapFolder() : SwapFolder(Names{"X=A"}) {}

SwapFolder::SwapFolder(const Names& present) {
    EXPECT_TRUE(platform::writeFile(staged, versionB));
    for (const auto& entry : present) {
        const auto eq = entry.find('=');
        const auto& bytes = entry.substr(eq + 1) == "A" ? versionA : versionB;
        EXPECT_TRUE(platform::writeFile(dir.file(entry.substr(0, eq)), bytes)) << entry;
    }
}

std::string SwapFolder::read(const std::string& path) const { return platform::readFile(path).value_or("<missing>"); }

SwapFolder::Names SwapFolder::names() const {
    const auto entries = platform::detail::folderEntries(dir.path());
    return Names(entries.begin(), entries.end());
}

Rename refusingRename(const AgentFiles& files, Refusal refusal) {
    return [files, refusal](std::string_view from, std::string_view to) -> Result<void> {
        const bool ontoInstalled = to == files.installed && platform::fileSize(files.installed);
        if ((has(refusal, Refusal::replaceInstalled) && ontoInstalled) ||
            (has(refusal, Refusal::moveInstalled) && from == files.installed) ||
            (has(refusal, Refusal::moveIncoming) && from == files.incoming)) {
            return fail("rename " + std::string(from) + " " + std::string(to) + ": refused by the test");
        }
        return platform::renameReplacing(from, to);
    };
}

} // namespace velkor::test
