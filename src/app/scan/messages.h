#pragma once
// The scan's progress messages, shared by the real and the demonstration scan.

#include <string_view>

namespace velkor {

inline constexpr std::string_view msgCollecting = "אוסף מידע על רכיבי החומרה במחשב…";
inline constexpr std::string_view msgWindowsUpdate = "משווה מול מאגר הדרייברים של Windows Update…";
inline constexpr std::string_view msgCatalogue = "משווה מול מאגר הדרייברים המאובטח של ולקור טכנולוגיה…";
inline constexpr std::string_view msgSummarizing = "מסכם את התוצאות…";
inline constexpr std::string_view msgDone = "הסריקה הושלמה";

} // namespace velkor
