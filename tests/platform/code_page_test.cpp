// The code-page layer against Python's codecs, and the substitution rules of the Windows
// converter: refused bytes become U+FFFD, characters a page lacks become '?' (U+FFFD in UTF-8).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::CodePageToUtf16;
using platform::Utf16ToCodePage;

std::u16string Utf16(int codePage, const std::string& bytes) {
    std::u16string out;
    EXPECT_TRUE(CodePageToUtf16(codePage, bytes.data(), bytes.size(), &out));
    return out;
}

std::string Bytes(int codePage, const std::u16string& text) {
    std::string out;
    EXPECT_TRUE(Utf16ToCodePage(codePage, text.data(), text.size(), &out));
    return out;
}

std::string Utf8ToPage(int codePage, const std::string& utf8) {
    return Bytes(codePage, Utf16(platform::kCodePageUtf8, utf8));
}

std::string PageToUtf8(int codePage, const std::string& bytes) {
    return Bytes(platform::kCodePageUtf8, Utf16(codePage, bytes));
}

struct Case {
    int codePage;
    const char* codec;  // Python's name for the page
    std::string utf8;   // encoded into the page
    std::string bytes;  // decoded from the page
};

std::string Hex(const std::string& s) {
    return s.empty() ? "-" : testsupport::ToHex(s.data(), s.size());
}

TEST(CodePage, AgreesWithPythonCodecs) {
    const std::vector<Case> cases = {
        {1252, "cp1252",
         "caf\xC3\xA9 \xE2\x82\xAC 5 \xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         std::string("caf\xE9 \x80 \x81\x8D\xFF", 10)},
        {28592, "iso8859_2",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA \xE2\x82\xAC",
         "\xA3\xF3"
         "d\xBC \xFF"},
        {20127, "ascii", "plain \xC3\xA9 \xF0\x9F\x98\x80!",
         std::string("ab\x80\xFF"
                     "c",
                     5)},
        {932, "cp932", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E kana \xEF\xBD\xB1",
         "\x93\xFA\x96\x7B\x8C\xEA \xB1"},
        {20866, "koi8_r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xC3\xA9",
         "\xF0\xD2\xC9\xD7\xC5\xD4"},
        {65001, "utf-8", "\xF0\x9F\x98\x80 \xC3\xA9", std::string("ok \xFF x \xC3\xA9", 8)},
    };
    std::string input;
    for (const Case& c : cases) {
        input += std::string(c.codec) + " encode " + Hex(c.utf8) + "\n";
        input += std::string(c.codec) + " decode " + Hex(c.bytes) + "\n";
    }
    int status = -1;
    std::istringstream expected(
        testsupport::RunPython("platform/codepages.py", {}, input, &status));
    ASSERT_EQ(status, 0);
    for (const Case& c : cases) {
        std::string encoded, decoded;
        expected >> encoded >> decoded;
        EXPECT_EQ(Hex(Utf8ToPage(c.codePage, c.utf8)), encoded) << c.codec;
        EXPECT_EQ(Hex(PageToUtf8(c.codePage, c.bytes)), decoded) << c.codec;
    }
}

TEST(CodePage, SubstitutesAndGoesOn) {
    // A lone surrogate: '?' in a legacy page, U+FFFD in UTF-8; the rest still converts.
    const std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(Bytes(1252, lone), "a?b?");
    EXPECT_EQ(Bytes(65001, lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // A character outside the page that needs a surrogate pair is one '?'.
    EXPECT_EQ(Bytes(1252, u"x\U0001F600y"), "x?y");
    // A double-byte page's lead byte at the very end.
    EXPECT_EQ(Utf16(932, "a\x93"), (std::u16string{u'a', 0xFFFD}));
    // A long text crosses the converter's internal buffer.
    const std::string many(5000, '\xE9');
    const std::u16string wide = Utf16(1252, many);
    ASSERT_EQ(wide.size(), 5000u);
    EXPECT_EQ(wide[4999], u'\u00E9');
    EXPECT_EQ(Bytes(1252, wide), many);
}

TEST(CodePage, PagesAndLengths) {
    EXPECT_EQ(platform::CodePageCharset(0), "CP1252");
    EXPECT_EQ(platform::CodePageCharset(65001), "UTF-8");
    EXPECT_EQ(platform::CodePageCharset(20127), "ASCII");
    EXPECT_EQ(platform::CodePageCharset(28595), "ISO-8859-5");
    EXPECT_EQ(platform::CodePageCharset(1251), "CP1251");
    EXPECT_TRUE(platform::CodePageSupported(0));
    EXPECT_TRUE(platform::CodePageSupported(936));
    EXPECT_FALSE(platform::CodePageSupported(12345));
    EXPECT_FALSE(platform::CodePageSupported(-7));

    std::u16string out = u"stale";
    EXPECT_FALSE(CodePageToUtf16(12345, "abc", 3, &out));
    EXPECT_TRUE(out.empty());
    // UTF-16 lengths count code units: a character beyond the basic plane counts two.
    const std::u16string face = Utf16(65001,
                                      "\xF0\x9F\x98\x80"
                                      "a");
    EXPECT_EQ(platform::Utf16Units(face.c_str()), 3u);
    EXPECT_EQ(platform::Utf16Units(nullptr), 0u);
}

TEST(CodePage, ThreadsHaveTheirOwnConverters) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &ok] {
            for (int i = 0; i < 200; ++i)
                ok[t] += Utf8ToPage(1252, "caf\xC3\xA9") == "caf\xE9" &&
                         PageToUtf8(932, "\x93\xFA") == "\xE6\x97\xA5";
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int count : ok)
        EXPECT_EQ(count, 200);
}

}  // namespace
