#include "display_sleep.h"

#include <gio/gio.h>

#include <cstdlib>

namespace camdralox {

namespace {

constexpr int kDisplaySleepCallMs = 3000;

std::string display_sleep_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

DisplaySleepInhibitor::DisplaySleepInhibitor(std::function<void(std::string const&)> log, std::string applicationName)
    : log_(std::move(log)), applicationName_(std::move(applicationName)) {}

DisplaySleepInhibitor::~DisplaySleepInhibitor() {
    if (bus_ != nullptr) g_object_unref(bus_);
}

long DisplaySleepInhibitor::inhibit(std::string const& reason) {
    std::lock_guard<std::mutex> g(mutex_);
    // Only an existing session bus: no bus is started for this.
    char const* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == 0) {
        log_("Display sleep is not inhibited: no session bus");
        return -1;
    }
    GError* error = nullptr;
    if (bus_ == nullptr) {
        // A private connection: the shared one would end the process when
        // the bus goes away.
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus_ == nullptr) {
            log_("Display sleep is not inhibited: " + display_sleep_error(error));
            return -1;
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kScreenSaverService, kScreenSaverPath, kScreenSaverService, "Inhibit",
        g_variant_new("(ss)", applicationName_.c_str(), reason.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kDisplaySleepCallMs, nullptr, &error);
    if (reply == nullptr) {
        log_("Display sleep is not inhibited: " + display_sleep_error(error));
        if (held_ == 0) {
            g_object_unref(bus_);
            bus_ = nullptr;
        }
        return -1;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    ++held_;
    return long(cookie);
}

void DisplaySleepInhibitor::release(long cookie) {
    std::lock_guard<std::mutex> g(mutex_);
    if (cookie < 0 || bus_ == nullptr) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kScreenSaverService, kScreenSaverPath, kScreenSaverService,
                                                  "UnInhibit", g_variant_new("(u)", guint32(cookie)), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kDisplaySleepCallMs, nullptr, &error);
    if (reply == nullptr)
        log_("Display sleep inhibition not released: " + display_sleep_error(error));
    else
        g_variant_unref(reply);
    if (--held_ <= 0) {
        held_ = 0;
        g_object_unref(bus_);
        bus_ = nullptr;
    }
}

}  // namespace camdralox
