#pragma once
// Pieces of the Prometheus text exposition format (version 0.0.4): a family's
// HELP and TYPE lines, samples with escaped label values, and a latency histogram
// whose counting takes atomics only.
//
//   # HELP name text
//   # TYPE name counter|gauge|histogram
//   name{label="value",...} number
//
// Label values escape backslash, double quote and line feed; a histogram's
// buckets are cumulative, each with its upper bound "le", the last "+Inf".

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::server {

// value with \, " and line feeds escaped, as a label's value is written.
[[nodiscard]] std::string labelValue(std::string_view value);

// Appends the HELP and TYPE lines of a family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// Appends one sample; labels as written between the braces (empty: none).
void sample(std::string& out, std::string_view name, std::string_view labels, double value);

class Histogram {
public:
    // Upper bounds in seconds, from a millisecond to ten seconds.
    static constexpr std::array<std::int64_t, 11> boundsMicros = {1'000,   5'000,   10'000,    25'000,    50'000,    100'000,
                                                                  250'000, 500'000, 1'000'000, 2'500'000, 10'000'000};

    void observe(std::chrono::steady_clock::duration taken);
    [[nodiscard]] std::uint64_t count() const;
    // Appends name_bucket, name_sum and name_count with labels before "le".
    void expose(std::string& out, std::string_view name, std::string_view labels) const;

private:
    std::array<std::atomic<std::uint64_t>, boundsMicros.size() + 1> buckets_{}; // the last: past every bound
    std::atomic<std::uint64_t> micros_{0};
};

} // namespace velkor::server
