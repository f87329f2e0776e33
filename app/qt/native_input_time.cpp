#include "native_input_time.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace camdralox {
namespace {

// The XInput extension's major opcode (its events come as generic events
// carrying it); 0 when the server has none. The server's, the same on every
// connection: a short connection of its own asks once.
uint8_t xinput_opcode() {
    static uint8_t opcode = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (connection == nullptr) return;
        if (xcb_connection_has_error(connection) == 0) {
            char const name[] = "XInputExtension";
            xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
                connection, xcb_query_extension(connection, uint16_t(std::strlen(name)), name), nullptr);
            if (reply != nullptr && reply->present != 0) opcode = reply->major_opcode;
            std::free(reply);
        }
        xcb_disconnect(connection);
    });
    return opcode;
}

// XInput 2 device events: KeyPress 2, KeyRelease 3, ButtonPress 4,
// ButtonRelease 5, Motion 6, Enter 7, Leave 8; each carries its time after
// the event type and the device id.
struct NativeXiDeviceEvent {
    uint8_t response_type;
    uint8_t extension;
    uint16_t sequence;
    uint32_t length;
    uint16_t event_type;
    uint16_t deviceid;
    uint32_t time;
};

}  // namespace

bool native_input_stamp(QByteArray const& eventType, void* message, uint32_t& stamp, bool& press) {
    if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
    auto const* event = static_cast<xcb_generic_event_t const*>(message);
    uint8_t const type = event->response_type & 0x7f;
    if (type >= XCB_KEY_PRESS && type <= XCB_LEAVE_NOTIFY) {
        // Key, button, motion and crossing events share this layout.
        stamp = static_cast<xcb_key_press_event_t const*>(message)->time;
        press = type <= XCB_BUTTON_RELEASE;
        return true;
    }
    if (type != XCB_GE_GENERIC) return false;
    auto const* xi = static_cast<NativeXiDeviceEvent const*>(message);
    uint8_t const opcode = xinput_opcode();
    if (opcode == 0 || xi->extension != opcode || xi->event_type < 2 || xi->event_type > 8) return false;
    stamp = xi->time;
    press = xi->event_type <= 5;
    return true;
}

bool NativeInputStamps::nativeEventFilter(QByteArray const& eventType, void* message, long* result) {
    (void)result;
    uint32_t stamp = 0;
    bool press = false;
    if (seen_ && native_input_stamp(eventType, message, stamp, press)) seen_(stamp, press);
    return false;
}

}  // namespace camdralox
