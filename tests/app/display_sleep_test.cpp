// The display-sleep inhibition over the session bus: without a bus it is a
// logged no-op; on the private bus of app_keyring_tests (with_keyring.sh) a
// stand-in screen saver on its own connection receives Inhibit and UnInhibit.
#include <gio/gio.h>

#include <cstdlib>
#include <thread>

#include "display_sleep.h"
#include "log_lines.h"

namespace {

using camdralox::DisplaySleepInhibitor;

// org.freedesktop.ScreenSaver on a connection of its own, served by a main
// loop on a thread; it records the calls it answers.
class DisplaySleepSaver {
public:
    // The private context is the thread default during setup because GDBus delivers calls for a
    // registered object to the context that was default at registration. The loop thread then runs
    // that same context, so requests are answered while the test thread blocks in its own call.
    DisplaySleepSaver() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            // Opens a separate connection instead of the process-wide shared one, so the
            // destructor can close it without cutting off other users of the bus.
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        // A failed address lookup or connection is not raised here: bus_ stays null and owned_
        // false, and the test checks owned().
        g_clear_error(&error);
        if (bus_ != nullptr) {
            g_dbus_connection_set_exit_on_close(bus_, FALSE);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.ScreenSaver'>"
                "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='u' direction='out'/></method>"
                "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
                "</interface></node>",
                nullptr);
            static GDBusInterfaceVTable const vtable = {&DisplaySleepSaver::call, nullptr, nullptr, {}};
            // Registered before the name is requested, so the object is already there once callers
            // can reach the name. The raw this pointer must stay valid until the destructor
            // unregisters it.
            registration_ = g_dbus_connection_register_object(bus_, camdralox::kScreenSaverPath, node->interfaces[0],
                                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", camdralox::kScreenSaverService, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (r != nullptr) {
                g_variant_get(r, "(u)", &result);
                g_variant_unref(r);
            }
            owned_ = result == 1;
        }
        // Popped before the thread starts, since a main context can be the default of only one
        // thread at a time.
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~DisplaySleepSaver() {
        g_main_loop_quit(loop_);
        // Joined before the object is unregistered and the connection released, so no handler is
        // still using the members.
        thread_.join();
        if (bus_ != nullptr) {
            g_dbus_connection_unregister_object(bus_, registration_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    // Returns a copy under the lock because the handler appends from the loop thread.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }

private:
    // Runs on the loop thread. Each call is recorded before its reply is sent, so a caller that
    // has its answer will find the call in calls(). The XML declares just two methods, so the else
    // branch is UnInhibit.
    static void call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<DisplaySleepSaver*>(self);
        std::lock_guard<std::mutex> g(s->m_);
        if (g_strcmp0(method, "Inhibit") == 0) {
            gchar const *app = nullptr, *reason = nullptr;
            // The & form borrows the strings from params without allocating; they are copied into
            // calls_ while params is still valid.
            g_variant_get(params, "(&s&s)", &app, &reason);
            s->calls_.push_back(std::string("Inhibit ") + app + " / " + reason);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4711u));
        } else {
            guint32 cookie = 0;
            g_variant_get(params, "(u)", &cookie);
            s->calls_.push_back("UnInhibit " + std::to_string(cookie));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> calls_;
};

TEST(DisplaySleep, WithoutASessionBusNothingIsHeld) {
    char const* was = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the pointer from getenv may not survive unsetenv. Afterwards was serves only
    // to tell an unset variable from an empty one.
    std::string saved = was != nullptr ? was : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    apptest::LogLines log;
    {
        DisplaySleepInhibitor inhibitor(log.sink());
        EXPECT_EQ(inhibitor.inhibit("Capturing Video"), -1);
        // Releasing the -1 of a failed inhibit is allowed and silent: the log holds one line, from
        // inhibit itself.
        inhibitor.release(-1);
    }
    if (was != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Display sleep is not inhibited: no session bus"}));
}

TEST(DisplaySleep, InhibitAndUnInhibitOnTheSessionBus) {
    if (getenv("VUSK_TEST_KEYRING") == nullptr) VUSK_MISSING_PEER() << "needs the private bus of with_keyring.sh";
    apptest::LogLines log;
    DisplaySleepInhibitor inhibitor(log.sink());
    // No screen saver on the bus yet: logged, nothing held.
    EXPECT_EQ(inhibitor.inhibit("Capturing Video"), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind with position 0 is a prefix test. The rest of the line is left open and printed on
    // failure.
    EXPECT_EQ(log.lines[0].rfind("Display sleep is not inhibited: ", 0), 0u) << log.lines[0];

    DisplaySleepSaver saver;
    ASSERT_TRUE(saver.owned());
    // The same inhibitor failed a moment ago, so this also shows that a failure is not remembered
    // and a screen saver that appears later is found.
    long cookie = inhibitor.inhibit("Capturing Video");
    EXPECT_EQ(cookie, 4711);
    inhibitor.release(cookie);
    EXPECT_EQ(saver.calls(), (std::vector<std::string>{"Inhibit CameraDralox / Capturing Video", "UnInhibit 4711"}));
    // Still the one line from the first attempt: a successful inhibit and release log nothing.
    EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
