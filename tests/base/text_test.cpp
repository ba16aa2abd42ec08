/*
 * Exercises the text helpers: conversion between UTF-8 and UTF-16, trimming, removal of terminal
 * controls, cutting to a length, server addresses and ASCII case. Bytes that are not valid UTF-8
 * are replaced with U+FFFD instead of being refused, so the conversions report no failure.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Utf, HebrewAndAstralRoundTrip) {
    const std::string text = "ולקור 😀 A";
    const auto wide = utf8ToUtf16(text);
    EXPECT_EQ(wide.size(), 10u); // five letters, space, surrogate pair, space, A
    EXPECT_EQ(wide[6], 0xD83D);
    EXPECT_EQ(utf16ToUtf8(wide), text);
}

TEST(Utf, InvalidInputBecomesReplacementCharacter) {
    struct Case {
        const char* name;
        std::string in;
        std::string valid;
    };
    // In these cases each bad byte gives its own U+FFFD: the encoded surrogate has three bytes and
    // becomes three marks.
    const Case cases[] = {
        {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"truncated sequence", "a\xD7", "a\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid untouched", "שלום", "שלום"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toValidUtf8(c.in), c.valid) << c.name;
        // The route through UTF-16 must repair in the same way as the direct one.
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(c.in)), c.valid) << c.name;
    }
    EXPECT_EQ(utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trimSpace(" \t\r\n ok \n"), "ok");
    EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80שלום\xE2\x80\x83"), "שלום"); // NBSP, ideographic space, em space
    EXPECT_EQ(trimSpace("a b"), "a b");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("\xD7\x90"), "\xD7\x90"); // a letter ending in a continuation byte
}

TEST(Controls, TerminalSequencesAndControlCharactersGo) {
    // Line feeds and tabs survive here, and a carriage return does not. A lone ESC goes without
    // taking the next character along, which leaves two spaces in the last case.
    const struct {
        std::string_view text;
        const char* want;
    } cases[] = {
        {"\x1B[31;1mp.ps1: \x1B[31;1mMissing an argument.\x1B[0m", "p.ps1: Missing an argument."},
        {"line one\r\nline two\tend", "line one\nline two\tend"},
        {"bell\x07 and \x7F delete", "bell and  delete"},
        {"\x1B[", ""},
        {"\x1B[?25hשלום", "שלום"},
        {"a lone \x1B stays out", "a lone  stays out"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutControls(c.text), c.want) << c.text;
}

TEST(Controls, ATerminalFieldKeepsNoControlOfAnyKind) {
    using namespace std::string_view_literals;
    // The sv suffix gives the NUL case its full length; a view made from a plain literal would end
    // at the NUL. Unlike in the cases above, tabs and line feeds go as well.
    const struct {
        std::string_view text;
        const char* want;
    } cases[] = {
        {"\x1B]0;owned\x07PC", "]0;ownedPC"}, // a window title: its ESC and BEL go
        {"\x1B[2Jcleared", "cleared"},
        {"over\rwritten", "overwritten"},
        {"csi \xC2\x9B" "2J and nel \xC2\x85 go", "csi 2J and nel  go"},
        {"raw \x9B" "2J", "raw \xEF\xBF\xBD" "2J"}, // an 8-bit CSI is not UTF-8: it becomes U+FFFD
        {"forged\tcolumn\nforged line", "forgedcolumnforged line"},
        {"nul\0 and \x7F delete"sv, "nul and  delete"},
        {"\x1B[31m\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xC2\xA0\xC2\xA9 ok", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xC2\xA0\xC2\xA9 ok"},
        {"\x1B[\xD7\xA9", "\xEF\xBF\xBD"}, // a sequence that swallowed half a letter leaves valid text
    };
    for (const auto& c : cases) EXPECT_EQ(terminalField(c.text), c.want) << c.text;
}

TEST(Controls, CutOnACharacterBoundary) {
    // The limit counts the bytes kept and not the ellipsis, which is added on top. Text of exactly
    // the limit stays whole.
    EXPECT_EQ(cutUtf8("short", 5), "short");
    EXPECT_EQ(cutUtf8("longer", 4), "long…");
    EXPECT_EQ(cutUtf8("אבג", 5), "אב…"); // two bytes a letter: the third does not fit
    EXPECT_EQ(cutUtf8("אבג", 1), "…");
}

TEST(ServerUrl, NormalizedWithoutSpacesAndTrailingSlashes) {
    EXPECT_EQ(normalizeServerURL("  https://host/x//  "), "https://host/x");
    EXPECT_EQ(normalizeServerURL("https://host/x/ "), "https://host/x");
    EXPECT_EQ(normalizeServerURL("///"), "");
    // Spaces are trimmed before slashes and not again after, so the space uncovered by the last
    // slash stays.
    EXPECT_EQ(normalizeServerURL("https://host / "), "https://host ");
}

TEST(Case, AsciiFolding) {
    EXPECT_TRUE(equalFoldAscii("ServerURL", "serverurl"));
    EXPECT_FALSE(equalFoldAscii("serverUrl", "serverUrl2"));
    EXPECT_EQ(toLowerAscii("PowerShell.EXE"), "powershell.exe");
}

} // namespace
} // namespace velkor
