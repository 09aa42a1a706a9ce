/*
 * Loads and saves the user's settings file. FindSettingsLocation picks the file and the key file
 * beside it, and LoadSettings and SaveSettings pair them with a file-key protection before handing
 * off to LoadSettingsFrom and SaveSettingsTo. Loading reads the head of the file, keeps the last
 * line of each known key, decodes the text values, opens the password through the protection and
 * pushes the audio devices and levels into AppState. Saving builds all eight lines from UiState
 * and AppState, replaces the file through a temporary one, and reports a new failure once on
 * standard error.
 */
#include "app/Settings.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/UiState.h"
#include "state/AppState.h"
#include "platform/DataProtect.h"
#include "platform/SecureZero.h"

namespace {

// Checked in FindSettingsLocation: a candidate whose full settings path would not fit is passed
// over for the next one.
constexpr size_t kMaxPath = 1023;
// Far more than the eight lines ever take (a protected password is under 200 digits).
constexpr size_t kMaxFileBytes = 8192;
// A longer value drops its whole line in LoadSettingsFrom, so that key keeps its default.
constexpr size_t kMaxValueDigits = 1024;
constexpr size_t kMaxNameBytes = 63;  // the 64-byte buffers of the login page
constexpr size_t kWriteNameBytes = 64;
// Device names are cut to this many bytes both when encoded on save and when decoded on load.
constexpr size_t kMaxDeviceBytes = 127;
constexpr char kFileName[] = "user_settings.ini";
constexpr char kKeyName[] = "user_settings.key";
constexpr char kFolderName[] = "Sorvane_Lumenreach";

// Accepts either case; callers treat -1 as a rejected character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain hexadecimal bytes; false on any other character or an odd count.
bool ParseHexBytes(const std::string& hex, std::vector<uint8_t>* out) {
    // An odd count is refused before `out` is cleared; a bad character found midway leaves the
    // bytes parsed so far in `out`.
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool ParseColor(const std::string& text, uint32_t* color) {
    // Eight digits at most, so the value fits in 32 bits: "ff102030" gives 0xFF102030.
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    *color = value;
    return true;
}

// A finite number and nothing else; otherwise the default.
float ParseLevel(const std::string& text, float fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    // strtof sets errno only on failure, so a stale ERANGE must not be left behind; "0.5x" stops
    // short of the end and "1e99" overflows, and both give the fallback.
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return fallback;
    return value;
}

// Packs red into the low byte and blue into bits 16 to 23, with alpha forced to FF, the layout
// LoadSettingsFrom unpacks. For {1, 0.5, 0} this gives 0xFF007FFF, because 0.5 * 255 is truncated
// to 127. NaN fails `channel > 0` and becomes 0.
uint32_t ColorValue(const float rgba[4]) {
    auto byte = [](float channel) {
        if (!(channel > 0.0f)) return 0u;
        if (channel >= 1.0f) return 255u;
        return static_cast<uint32_t>(channel * 255.0f);
    };
    return 0xFF000000u | byte(rgba[2]) << 16 | byte(rgba[1]) << 8 | byte(rgba[0]);
}

// `size` must be at least 1; the rest of the buffer is zero-filled, so the text is always
// terminated and no old bytes remain after it.
void CopyText(const std::string& text, char* out, size_t size) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
}

// A missing file gives empty text; anything past kMaxFileBytes is never read, so lines beyond that
// point are lost.
std::string ReadHead(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    text.resize(kMaxFileBytes);
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    return text;
}

bool WriteAll(int fd, const std::string& text) {
    size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        // Without this, a zero-byte write would leave errno from some earlier call as the reported
        // cause.
        if (n == 0) errno = EIO;  // no progress and no reason given
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` by `text` in one step: a reader, or a crash midway, sees the old file or the
// new one, never a part. 0, or the errno of the step that failed.
int ReplaceFile(const std::string& path, const std::string& text) {
    // The temporary file sits in the same folder, so the rename below stays on one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return errno;
    int error = 0;
    // The data is forced to disk before the rename, so the new name never points at an unwritten
    // file.
    if (fchmod(fd, 0600) != 0 || !WriteAll(fd, text) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        return error;
    }
    // Syncing the folder makes the rename itself durable. A failure here is ignored, since the new
    // file is already in place. For "a/b.ini" the folder is "a/", and a bare name uses ".".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Makes every missing folder of the absolute path `folder`, each with mode 0700 (folders that
// exist are left as they are). 0, or the errno of the first folder that could not be made.
int MakeFolders(const std::string& folder) {
    // Tries each prefix up to a slash, skipping the leading one: "/h/u/x" tries "/h", then "/h/u",
    // then "/h/u/x". A doubled slash gives a prefix ending in '/', which is skipped.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (!part.empty() && part.back() != '/') {
            if (mkdir(part.c_str(), 0700) == 0) {
                // mkdir's mode is masked by the umask, so the mode is set again explicitly.
                chmod(part.c_str(), 0700);  // whatever the umask took away
            } else if (errno != EEXIST) {
                return errno;
            } else {
                struct stat st {};
                if (stat(part.c_str(), &st) != 0) return errno;
                // An existing entry that is not a folder stops the walk, since nothing can be made
                // beneath it.
                if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            }
        }
        if (end == std::string::npos) return 0;
    }
}

// The last save failure told on standard error; the same failure again is not told twice.
struct SaveFailure {
    std::string file;
    int error = 0;
};
SaveFailure g_toldFailure;

void TellSaveResult(const std::string& file, int error) {
    if (error == 0) {
        // Clearing on success means that a later return of an old failure is reported again.
        g_toldFailure = {};
        return;
    }
    if (g_toldFailure.error == error && g_toldFailure.file == file) return;
    g_toldFailure = {file, error};
    std::fprintf(stderr, "Settings not saved to %s: %s\n", file.c_str(), std::strerror(error));
}

std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // An unset or relative variable counts as absent.
    return value && value[0] == '/' ? value : "";
}

}  // namespace

// Example: "AB" becomes "41" for 'A' at offset 0, then "44" for 'B' plus 2, giving "4144". The
// addition wraps within a byte.
std::string EncodeSettingText(const std::string& text, size_t limit) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const size_t n = std::min(text.size(), limit);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) + 2 * i);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string DecodeSettingText(const std::string& hex, size_t limit) {
    std::string out;
    // Example: "4144" gives back "AB". At position 0 a non-hexadecimal pair decodes to zero, which
    // ends the text.
    for (size_t i = 0; 2 * i + 1 < hex.size() && out.size() < limit; ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        const uint8_t pair = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
        const char c = static_cast<char>(static_cast<uint8_t>(pair - 2 * i));
        if (c == '\0') break;
        out.push_back(c);
    }
    return out;
}

SettingsLocation FindSettingsLocation() {
    std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = AbsoluteEnv("HOME");
        if (!home.empty()) base = home + "/.config";
    }
    if (!base.empty()) {
        const std::string folder = base + "/" + kFolderName;
        // The limit covers the full path with its terminating byte.
        if (folder.size() + 1 + sizeof kFileName <= kMaxPath) {
            // A failure here shows as the save's failure.
            MakeFolders(folder);
            return {folder + "/" + kFileName, folder + "/" + kKeyName};
        }
    }
    // SDL's preference path already ends in a separator, so the file name is joined without one.
    if (char* pref = SDL_GetPrefPath("Sorvane", "tandro")) {
        const std::string folder = pref;
        SDL_free(pref);
        if (!folder.empty() && folder.size() + sizeof kFileName <= kMaxPath)
            return {folder + kFileName, folder + kKeyName};
    }
    // The last resort is relative names, resolved against the working folder.
    return {kFileName, kKeyName};
}

void UiState::LoadSettings() {
    const SettingsLocation where = FindSettingsLocation();
    // A fresh location and protection are built on every call, so a changed environment takes
    // effect at the next load or save.
    auto protection = platform::MakeFileKeyProtection(where.keyFile);
    LoadSettingsFrom(where.file, *protection);
}

void UiState::SaveSettings() {
    const SettingsLocation where = FindSettingsLocation();
    auto protection = platform::MakeFileKeyProtection(where.keyFile);
    SaveSettingsTo(where.file, *protection);
}

void UiState::LoadSettingsFrom(const std::string& file, platform::DataProtection& protection) {
    std::string name, auth, audioIn, audioOut, inLevel, outLevel, mixLevel;
    // Without a colour line the current colour stays as it is.
    uint32_t color = 0;

    // Lines may end in CRLF. A line without '=' or with an unknown key is ignored, and a later
    // line with the same key replaces an earlier one.
    std::string text = ReadHead(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (value.size() > kMaxValueDigits) continue;  // nothing of ours is that long
        if (key == "name") name = value;
        else if (key == "auth") auth = value;
        else if (key == "bkgColor") ParseColor(value, &color);
        else if (key == "audio_in") audioIn = value;
        else if (key == "audio_in_lvl") inLevel = value;
        else if (key == "audio_out") audioOut = value;
        else if (key == "audio_out_lvl") outLevel = value;
        else if (key == "audio_mix_lvl") mixLevel = value;
    }
    // The file text held the password's digits, so it is wiped before its buffer is freed.
    platform::SecureZero(text.data(), text.size());

    CopyText(DecodeSettingText(name, kMaxNameBytes), m_name, sizeof m_name);

    // The password: the protected form; an older file's scrambled form is read once and
    // replaced by the next save. A protected value that cannot be opened (key lost, another
    // machine) gives no password rather than garbage.
    std::string password;
    std::vector<uint8_t> blob;
    // Only digits that parse and are recognised as a protected blob are unprotected; anything else
    // takes the scrambled-text path.
    if (ParseHexBytes(auth, &blob) && platform::IsProtectedBlob(blob)) {
        if (!protection.Unprotect(blob, &password)) password.clear();
        // m_password is a C string, so the password ends at its first zero byte.
        const size_t nul = password.find('\0');
        if (nul != std::string::npos) password.resize(nul);
    } else {
        password = DecodeSettingText(auth, kMaxNameBytes);
    }
    CopyText(password, m_password, sizeof m_password);
    platform::SecureZero(password.data(), password.size());
    platform::SecureZero(auth.data(), auth.size());

    // Zero means no valid colour line was read. Alpha must be FF, which SaveSettingsTo always
    // writes.
    if (color != 0 && (color >> 24) == 0xFF) {
        m_backgroundColor[0] = static_cast<float>(color & 0xFF) / 255.0f;
        m_backgroundColor[1] = static_cast<float>((color >> 8) & 0xFF) / 255.0f;
        m_backgroundColor[2] = static_cast<float>((color >> 16) & 0xFF) / 255.0f;
        m_backgroundColor[3] = 1.0f;
    }

    // Missing lines give an empty device and the levels 1.0, 1.0 and 0.5, so every load resets
    // AppState's audio settings.
    AppState::SetCaptureDevice(DecodeSettingText(audioIn, kMaxDeviceBytes).c_str());
    AppState::SetCaptureLevel(ParseLevel(inLevel, 1.0f));
    AppState::SetPlaybackDevice(DecodeSettingText(audioOut, kMaxDeviceBytes).c_str());
    AppState::SetPlaybackLevel(ParseLevel(outLevel, 1.0f));
    AppState::SetMixLevel(ParseLevel(mixLevel, 0.5f));
}

bool UiState::SaveSettingsTo(const std::string& file, platform::DataProtection& protection) {
    // A password that cannot be protected is not written at all.
    std::string auth;
    // Bounded by the buffer, in case it holds no terminator.
    const size_t passwordLength = strnlen(m_password, sizeof m_password);
    if (passwordLength > 0) {
        std::vector<uint8_t> blob;
        // If protection fails, `auth` stays empty and the file gets an empty auth line, which
        // loads as no password.
        if (protection.Protect(std::string_view(m_password, passwordLength), &blob)) {
            static const char digits[] = "0123456789abcdef";
            for (uint8_t b : blob) {
                auth.push_back(digits[b >> 4]);
                auth.push_back(digits[b & 15]);
            }
        }
    }
    char levels[3][32];
    // Levels are kept to one decimal place, so 0.33 is saved as "0.3".
    std::snprintf(levels[0], sizeof levels[0], "%.1f", AppState::CaptureLevel());
    std::snprintf(levels[1], sizeof levels[1], "%0.1f", AppState::PlaybackLevel());
    std::snprintf(levels[2], sizeof levels[2], "%0.1f", AppState::MixLevel());
    char color[16];
    std::snprintf(color, sizeof color, "%08x", ColorValue(m_backgroundColor));

    const std::string text =
        "name=" + EncodeSettingText(std::string(m_name, strnlen(m_name, sizeof m_name)),
                                    kWriteNameBytes) +
        "\nauth=" + auth + "\nbkgColor=" + color +
        "\naudio_in=" + EncodeSettingText(AppState::CaptureDevice(), kMaxDeviceBytes) +
        "\naudio_in_lvl=" + levels[0] +
        "\naudio_out=" + EncodeSettingText(AppState::PlaybackDevice(), kMaxDeviceBytes) +
        "\naudio_out_lvl=" + levels[1] + "\naudio_mix_lvl=" + levels[2] + "\n";
    // m_nameSaved is set only after the new file is in place.
    const int error = ReplaceFile(file, text);
    TellSaveResult(file, error);
    if (error == 0) m_nameSaved = true;
    return error == 0;
}
