#pragma once
// The fonts built into the program: Roboto for text, DejaVu Sans Mono for fixed-width text, and
// Font Awesome 4.7 for the icon glyphs the panels use.
#include <cstdint>

extern const unsigned char kRobotoRegular[];
extern const unsigned int kRobotoRegular_size;
extern const unsigned char kMonoRegular[];
extern const unsigned int kMonoRegular_size;
extern const unsigned char kFontAwesome[];
extern const unsigned int kFontAwesome_size;

// The panels name some icons by code points of a custom icon font (U+E900 to U+E9E3); each is
// drawn with the Font Awesome glyph of the same meaning.
struct IconRemap {
    uint16_t codePoint;
    uint16_t fontAwesome;
};
inline constexpr IconRemap kIconRemaps[] = {
    {0xE902, 0xF013},  // settings: cog
    {0xE90D, 0xF007},  // contact online: user
    {0xE93E, 0xF090},  // login: sign-in
    {0xE977, 0xF028},  // loudspeaker: volume-up
};
