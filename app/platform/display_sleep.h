// Keeps the display awake while broadcasting: the session bus's
// org.freedesktop.ScreenSaver inhibition. Without a session bus, or without
// a screen saver on it, nothing is held and one line says so.
#pragma once

#include <functional>
#include <mutex>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace camdralox {

inline constexpr char kScreenSaverService[] = "org.freedesktop.ScreenSaver";
inline constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";

class DisplaySleepInhibitor {
public:
    explicit DisplaySleepInhibitor(std::function<void(std::string const&)> log, std::string applicationName = "CameraDralox");
    ~DisplaySleepInhibitor();
    DisplaySleepInhibitor(DisplaySleepInhibitor const&) = delete;
    DisplaySleepInhibitor& operator=(DisplaySleepInhibitor const&) = delete;

    // Inhibit(application, reason): the screen saver's cookie, or -1 when
    // nothing is held (logged). The inhibition lasts while this object's
    // bus connection does, so it is kept until release.
    long inhibit(std::string const& reason);
    // UnInhibit(cookie); -1 does nothing.
    void release(long cookie);

private:
    std::function<void(std::string const&)> log_;
    std::string applicationName_;
    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    int held_ = 0;
};

}  // namespace camdralox
