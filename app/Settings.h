#pragma once
// The settings file, user_settings.ini: eight "key=value" lines. Text values are hexadecimal
// digits with a position-dependent offset, so that names with blanks survive; the password is
// kept only in the protected form.
#include <cstddef>
#include <string>

// Byte i of `text` (at most `limit` bytes) as two lower-case hexadecimal digits of
// (byte + 2 i) mod 256.
std::string EncodeSettingText(const std::string& text, size_t limit);
// The inverse: pairs of digits less 2 i; a trailing odd digit is ignored, a pair that is not
// hexadecimal counts as 0; a decoded zero byte ends the text. At most `limit` bytes.
std::string DecodeSettingText(const std::string& hex, size_t limit);

struct SettingsLocation {
    std::string file;     // the settings file
    std::string keyFile;  // the password protection's key, beside it
};
// $XDG_CONFIG_HOME/Sorvane_Lumenreach (else ~/.config/Sorvane_Lumenreach; every missing folder
// of that path is made, each with mode 0700), else SDL's preference path, else the working
// folder.
SettingsLocation FindSettingsLocation();
