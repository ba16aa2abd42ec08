#include "server/observe/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velkor::server {
namespace {

std::string number(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    std::array<char, 64> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

std::string withLabel(std::string_view labels, std::string_view more) {
    if (labels.empty()) return std::string(more);
    return std::string(labels) + "," + std::string(more);
}

} // namespace

std::string labelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(number(value)).append("\n");
}

void Histogram::observe(std::chrono::steady_clock::duration taken) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(taken).count();
    const auto at = std::ranges::lower_bound(boundsMicros, micros) - boundsMicros.begin();
    buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    micros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)), std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const {
    std::uint64_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.load(std::memory_order_relaxed);
    return total;
}

void Histogram::expose(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        const auto bound = i < boundsMicros.size() ? number(static_cast<double>(boundsMicros[i]) / 1e6) : "+Inf";
        sample(out, bucket, withLabel(labels, "le=\"" + bound + "\""), static_cast<double>(total));
    }
    sample(out, std::string(name) + "_sum", labels, static_cast<double>(micros_.load(std::memory_order_relaxed)) / 1e6);
    sample(out, std::string(name) + "_count", labels, static_cast<double>(total));
}

} // namespace velkor::server
