// tandro: the client with a window.
//
//   tandro [NAME PASSWORD]
//
// Given a name and a password, it signs in with them at once (they replace the saved ones until
// the next save). The universe server is the setting TANDRO_UNIVERSE ("host:port"). Exit status
// 0 after a normal end, 1 when it could not start, 2 for unusable settings.
#include "app/WindowApp.h"
#include "world/transport/KeyExchangeSettings.h"

int main(int argc, char** argv) {
    if (!CheckKeyExchangeSettingsAtStart("tandro")) return KEY_EXCHANGE_SETTINGS_EXIT_STATUS;
    int exitCode = 0;
    {
        WindowApp app;
        const bool started = app.Init(argc, argv);
        if (started) {
            while (app.Frame()) {
            }
        }
        exitCode = app.Shutdown();
        if (!started) exitCode = 1;
    }
    g_commandLine.clear();
    return exitCode;
}
