#include "platform/Notify.h"

#include <dlfcn.h>

#include <mutex>
#include <set>

namespace platform {
namespace {

std::mutex g_sinkLock;
NotifyIconSink* g_sink = nullptr;

// The icons added and not yet deleted, by identity.
std::mutex g_iconLock;
std::set<std::string> g_icons;

std::string IconKey(const NotifyIconData& data) {
    if (data.flags & kNotifyIconGuid) {
        return std::string("g") + std::string(data.guid.begin(), data.guid.end());
    }
    std::string key = "w";
    key.append(reinterpret_cast<const char*>(&data.window), sizeof data.window);
    key.append(reinterpret_cast<const char*>(&data.id), sizeof data.id);
    return key;
}

void ShowBalloon(const NotifyIconData& data) {
    if ((data.flags & kNotifyIconInfo) && !data.info.empty()) {
        ShowDesktopNotification(data.infoTitle, data.info);
    }
}

// libnotify's entry points, loaded on first use so that the program runs without it.
struct LibNotify {
    using Init = int (*)(const char*);
    using ServerInfo = int (*)(char**, char**, char**, char**);
    using New = void* (*)(const char*, const char*, const char*);
    using Show = int (*)(void*, void**);
    using Unref = void (*)(void*);
    using ErrorFree = void (*)(void*);

    bool loaded = false;
    bool initialised = false;
    Init init = nullptr;
    ServerInfo serverInfo = nullptr;
    New create = nullptr;
    Show show = nullptr;
    Unref unref = nullptr;
    ErrorFree errorFree = nullptr;
};

std::mutex g_libLock;

template <typename T>
bool Bind(void* handle, const char* name, T& fn) {
    fn = reinterpret_cast<T>(dlsym(handle, name));
    return fn != nullptr;
}

LibNotify* LoadLibNotify() {
    static LibNotify lib;
    static bool tried = false;
    if (tried) return lib.loaded ? &lib : nullptr;
    tried = true;
    void* handle = dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    // The GLib functions are reached through libnotify's own dependencies.
    lib.loaded = Bind(handle, "notify_init", lib.init) &&
                 Bind(handle, "notify_get_server_info", lib.serverInfo) &&
                 Bind(handle, "notify_notification_new", lib.create) &&
                 Bind(handle, "notify_notification_show", lib.show) &&
                 Bind(handle, "g_object_unref", lib.unref) &&
                 Bind(handle, "g_error_free", lib.errorFree);
    if (!lib.loaded) {
        dlclose(handle);
        return nullptr;
    }
    return &lib;  // stays loaded: GLib does not support being unloaded
}

}  // namespace

bool NotifyIcon(NotifyIconCommand command, const NotifyIconData& data) {
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        if (g_sink) {
            g_sink->Take(command, data);
            return true;
        }
    }
    const std::string key = IconKey(data);
    std::unique_lock<std::mutex> lock(g_iconLock);
    const bool present = g_icons.count(key) != 0;
    switch (command) {
        case NotifyIconCommand::Add:
            if (present) return false;
            g_icons.insert(key);
            lock.unlock();
            ShowBalloon(data);
            return true;
        case NotifyIconCommand::SetVersion:
            return present;
        case NotifyIconCommand::Modify:
            if (!present) return false;
            lock.unlock();
            ShowBalloon(data);
            return true;
        case NotifyIconCommand::Delete:
            g_icons.erase(key);
            return present;
    }
    return false;
}

bool ShowDesktopNotification(const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_libLock);
    LibNotify* lib = LoadLibNotify();
    if (!lib) return false;
    if (!lib->initialised) lib->initialised = lib->init(title.c_str()) != 0;
    if (!lib->initialised) return false;
    // Only when a notification service answers.
    if (!lib->serverInfo(nullptr, nullptr, nullptr, nullptr)) return false;
    void* notification = lib->create(title.c_str(), text.c_str(), nullptr);
    if (!notification) return false;
    void* error = nullptr;
    const bool shown = lib->show(notification, &error) != 0;
    if (error) lib->errorFree(error);
    lib->unref(notification);
    return shown;
}

void SetNotifyIconSink(NotifyIconSink* sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = sink;
}

}  // namespace platform
