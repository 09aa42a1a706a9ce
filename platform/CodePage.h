#pragma once
// Text conversion between numbered code pages (as Windows numbers them) and UTF-16, the way
// MultiByteToWideChar and WideCharToMultiByte do it without error flags: a byte sequence that
// does not decode becomes U+FFFD, a character the target page lacks becomes '?' (U+FFFD in
// UTF-8), and the conversion goes on. UTF-16 is held in char16_t: lengths count code units,
// whatever the width of wchar_t.
#include <cstddef>
#include <string>

namespace platform {

constexpr int kCodePageAnsi = 0;  // the system's ANSI page
constexpr int kCodePageUtf8 = 65001;
constexpr int kCodePageAscii = 20127;
// The page the ANSI page (0) and the thread's ANSI page (3) stand for here.
constexpr int kDefaultAnsiCodePage = 1252;

// The converter's name for a code page, or the empty text when the page has no name here.
std::string CodePageCharset(int codePage);
// True when text in the page can be converted (the converter knows the page).
bool CodePageSupported(int codePage);

// Bytes in a code page to UTF-16; false (and an empty result) for an unknown page.
bool CodePageToUtf16(int codePage, const char* bytes, size_t length, std::u16string* out);
// UTF-16 to bytes in a code page; false (and an empty result) for an unknown page.
bool Utf16ToCodePage(int codePage, const char16_t* units, size_t length, std::string* out);

// Code units of UTF-16 (terminated); 0 for null.
size_t Utf16Units(const char16_t* text);

}  // namespace platform
