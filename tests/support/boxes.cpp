/*
 * Queues key presses for message boxes as "key screenshot" lines in a file that an outside script
 * reads.
 */
#include "support/boxes.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor::test {

std::string boxAnswers() { return platform::getEnv("VELKOR_BOX_ANSWERS").value_or(""); }

void answerNextBox(const std::string& key, const std::string& screenshot) {
    const auto queue = boxAnswers();
    ASSERT_FALSE(queue.empty()) << "run through answer_boxes.sh, which answers the boxes";
    // The queue is rewritten with the new line last, keeping earlier answers; an unreadable file
    // counts as empty.
    const auto queued = platform::readFile(queue).value_or("");
    ASSERT_TRUE(platform::writeFile(queue, queued + key + " " + screenshot + "\n"));
}

} // namespace velkor::test
