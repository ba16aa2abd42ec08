#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include <chrono>
#include <string>
#include <string_view>

namespace velkor::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // path joined with name.
    [[nodiscard]] std::string file(std::string_view name) const;

private:
    std::string path_;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value); // nullptr: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// Copies a file (the fake tool, say) byte for byte.
void copyFile(const std::string& from, const std::string& to);

// The folder part of a path.
std::string dirName(const std::string& path);

// A file or a folder is there.
bool pathExists(const std::string& path);

// Waits, up to limit, until nothing is at path any more (a removal that another
// process makes once this one has moved on); whether it has gone.
bool goneWithin(const std::string& path, std::chrono::seconds limit);

} // namespace velkor::test
