#pragma once
// The person at the keyboard, for a Windows test program run on a virtual display
// through tests/app/uninstall/answer_boxes.sh, which presses the queued keys.

#include <string>

namespace velkor::test {

// Where answer_boxes.sh reads the queue (VELKOR_BOX_ANSWERS); empty when the
// program runs without it, and then no box would ever be answered.
[[nodiscard]] std::string boxAnswers();

// Queues the key pressed on the next box; screenshot names the picture
// answer_boxes.sh keeps of it first, "-" none.
void answerNextBox(const std::string& key, const std::string& screenshot = "-");

} // namespace velkor::test
