#pragma once
// The texture cache of presenters' screens as the panels see it. The application object keeps it
// and its graphics back end makes the textures; the user list and the presentations upload, show
// and drop them through this, without the application loop that draws those panels.
#include <cstdint>
#include <map>
#include <string>

// One cached texture: a presenter's screen under the presenter's name.
struct TextureEntry {
    void* handle = nullptr;  // owned by the entry
    int32_t width = 0;
    int32_t height = 0;
    int64_t updated = 0;  // seconds, of the last write
};

class TextureCache {
public:
    // Writes a presenter's frame into the texture of that name (made anew for a new size); true
    // when the texture shows these pixels now, false when nothing could be written.
    virtual bool UpdateTexture(const std::string& name, const uint8_t* pixels, int32_t width,
                               int32_t height) = 0;
    virtual void* FindTexture(const std::string& name, int32_t* width, int32_t* height) = 0;
    virtual void RemoveTexture(const std::string& name) = 0;
    // A texture that still shows the newest frame: its time of last update moves on without an
    // upload. False when there is no such texture of that size.
    virtual bool TouchTexture(const std::string& name, int32_t width, int32_t height) = 0;

    std::map<std::string, TextureEntry> m_textures;

protected:
    ~TextureCache() = default;
};
