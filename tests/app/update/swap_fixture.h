#pragma once
// A folder with an installed executable "X" of version A and a staged "staged" of
// version B, for the swap's tests; and renames that refuse as Windows would.

#include <set>
#include <string>

#include "app/update/swap.h"
#include "support/temp_dir.h"

namespace velkor::test {

class SwapFolder {
public:
    using Names = std::set<std::string>;
    // Bytes that differ all along, so that a piece of one in the other shows.
    const std::string versionA = pattern('A', 300 << 10);
    const std::string versionB = pattern('B', 200 << 10);

    SwapFolder();
    // Instead of X: each "name=A" or "name=B" written with that version.
    explicit SwapFolder(const Names& present);

    TempDir dir;
    AgentFiles files = agentFilesFor(dir.file("X"));
    std::string staged = dir.file("staged");

    // The file's bytes, or "<missing>".
    [[nodiscard]] std::string read(const std::string& path) const;
    // The names in the folder.
    [[nodiscard]] Names names() const;

    static std::string pattern(char version, std::size_t size);
};

enum class Refusal : unsigned { none = 0, replaceInstalled = 1, moveInstalled = 2, moveIncoming = 4 };
inline Refusal operator|(Refusal a, Refusal b) { return Refusal(unsigned(a) | unsigned(b)); }
inline bool has(Refusal set, Refusal one) { return (unsigned(set) & unsigned(one)) != 0; }

// The platform's rename, refusing: replaceInstalled, a rename onto X while X
// exists (a running image); moveInstalled, a rename of X (held open without
// sharing); moveIncoming, a rename of X.new (held by an antivirus program).
[[nodiscard]] Rename refusingRename(const AgentFiles& files, Refusal refusal);

} // namespace velkor::test
