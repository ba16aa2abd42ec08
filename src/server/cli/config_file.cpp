#include "server/cli/config_file.h"

#include <toml++/toml.h>

#include <array>
#include <string_view>

#include "platform/fs.h"

namespace velkor::server {
namespace {

constexpr std::uint64_t maxConfigBytes = 1024 * 1024;

// A list's key may be the plural of its option (trusted_proxies: --trusted-proxy,
// hwids: --hwid); tried in this order, the key itself last (metrics_allow).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> pluralEndings = {{
    {"ies", "y"},
    {"es", ""},
    {"s", ""},
    {"", ""},
}};

std::string optionOf(std::string_view key) {
    std::string option = "--";
    for (const char c : key) option += c == '_' ? '-' : c;
    return option;
}

bool wellFormedKey(std::string_view key) {
    if (key.empty() || key.front() == '_' || key.back() == '_') return false;
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::optional<std::string> listOption(std::string_view key, const OptionSet& known) {
    for (const auto& [plural, singular] : pluralEndings) {
        if (!key.ends_with(plural)) continue;
        auto option = optionOf(std::string(key.substr(0, key.size() - plural.size())) + std::string(singular));
        if (known.WithValue.contains(option)) return option;
    }
    return std::nullopt;
}

// A string or a whole number, as the command line would spell it.
std::optional<std::string> scalarText(const toml::node& node) {
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* number = node.as_integer()) return std::to_string(number->get());
    return std::nullopt;
}

struct Where {
    const std::string& Source;
    std::string_view Key;
    std::uint32_t Line;
    [[nodiscard]] Error error(const std::string& what) const {
        return Error(Source + " line " + std::to_string(Line) + ": " + std::string(Key) + ": " + what);
    }
};

Result<ConfigSetting> listSetting(const toml::array& list, const Where& at, const OptionSet& known) {
    auto option = listOption(at.Key, known);
    if (!option) return fail(at.error("no command takes a list of these"));
    ConfigSetting setting{.Option = *option};
    for (const auto& item : list) {
        auto text = scalarText(item);
        if (!text) return fail(at.error("a list holds strings or whole numbers"));
        setting.Values.push_back(std::move(*text));
    }
    return setting;
}

Result<ConfigSetting> settingOf(const toml::node& node, const Where& at, const OptionSet& known) {
    const auto option = optionOf(at.Key);
    if (const auto* list = node.as_array()) return listSetting(*list, at, known);
    const bool isFlag = known.Flags.contains(option);
    if (!isFlag && !known.WithValue.contains(option)) return fail(at.error("no command knows this key"));
    if (const auto* flag = node.as_boolean()) {
        if (!isFlag) return fail(at.error("takes a value, not true or false"));
        return ConfigSetting{.Option = option, .Flag = flag->get()};
    }
    auto text = scalarText(node);
    if (isFlag) return fail(at.error("takes true or false"));
    if (!text) return fail(at.error("takes a string or a whole number"));
    return ConfigSetting{.Option = option, .Values = {std::move(*text)}};
}

Result<std::vector<ConfigSetting>> settingsOf(const toml::table& table, const std::string& source, const OptionSet& known) {
    std::vector<ConfigSetting> settings;
    for (const auto& [key, node] : table) {
        const Where at{source, key.str(), key.source().begin.line};
        if (!wellFormedKey(key.str())) return fail(at.error("keys are lower case words joined by _"));
        auto setting = settingOf(node, at, known);
        if (!setting) return fail(setting.error());
        settings.push_back(std::move(*setting));
    }
    return settings;
}

} // namespace

Result<std::vector<ConfigSetting>> parseConfig(const std::string& text, const std::string& source, const OptionSet& known) {
    // toml++ reports a bad file by throwing; nothing of it leaves this function.
    try {
        const auto table = toml::parse(text, source);
        return settingsOf(table, source, known);
    } catch (const toml::parse_error& e) {
        return fail(source + " line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    } catch (const std::exception& e) {
        return fail(source + ": " + e.what());
    }
}

Result<std::vector<ConfigSetting>> readConfigFile(const std::string& path, const OptionSet& known) {
    if (const auto size = platform::fileSize(path); size && *size > maxConfigBytes) {
        return fail("configuration " + path + " is larger than a MiB");
    }
    auto text = platform::readFile(path);
    if (!text) return fail(wrap("cannot read the configuration", text.error()));
    return parseConfig(*text, path, known);
}

void applyConfig(const std::vector<ConfigSetting>& settings, const OptionSet& used, Arguments& args) {
    for (const auto& s : settings) {
        if (s.Values.empty() && !s.Flag) continue;
        const bool takes = s.Flag ? used.Flags.contains(s.Option) : used.WithValue.contains(s.Option);
        if (!takes || args.Values.contains(s.Option) || args.flag(s.Option)) continue;
        if (s.Flag) {
            args.Flags.insert(s.Option);
        } else {
            args.Values[s.Option] = s.Values;
        }
    }
}

} // namespace velkor::server
