#pragma once
// Command-line switches in the conventional form: "-name" or "--name"; a boolean
// alone or as "-name=true|false"; a value as "-name=v" or "-name v". Parsing stops
// at the first argument that is not a switch, or after a lone "--".

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

class SwitchSet {
public:
    void addBool(std::string name, bool* target, std::string help);
    void addInt(std::string name, int* target, std::string help);
    void addString(std::string name, std::string* target, std::string help);
    // A switch that may be given again: each value is appended to target.
    void addStrings(std::string name, std::vector<std::string>* target, std::string help);

    enum class Outcome { Parsed, Help, Invalid };
    struct ParseResult {
        Outcome outcome = Outcome::Parsed;
        std::string message; // what was wrong, for Invalid
        std::vector<std::string> rest; // arguments after parsing stopped
    };
    // "-h" and "-help" ask for the usage summary unless defined as switches.
    [[nodiscard]] ParseResult parse(const std::vector<std::string>& args) const;

    // The summary of every switch with its help text, sorted by name.
    [[nodiscard]] std::string usage(std::string_view program) const;

private:
    struct Switch {
        std::string name;
        bool* boolTarget = nullptr;
        int* intTarget = nullptr;
        std::string* stringTarget = nullptr;
        std::vector<std::string>* listTarget = nullptr;
        std::string help;
    };
    [[nodiscard]] const Switch* find(std::string_view name) const;
    std::vector<Switch> switches_;
};

} // namespace velkor
