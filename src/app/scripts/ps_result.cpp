/*
 * Parses the JSON an action script printed and turns its ok flag and error text into a Result
 * callers can pass on.
 */
#include "app/scripts/ps_result.h"

#include "base/json.h"

namespace velkor {

Result<PSResult> readPSResult(std::string_view output) {
    PSResult answer;
    if (auto read = json::unmarshal(output, answer); !read) return fail(read.error());
    return answer;
}

Result<void> outcomeOf(const PSResult& answer) {
    if (answer.OK) return {};
    return fail(answer.Error);
}

} // namespace velkor
