/*
 * Recognises the window manager's close message among raw xcb events and turns it into a normal
 * QWidget close. The filter first checks that its window is still there, shown and native, then
 * lets is_window_close_request compare the event with that window's id. The two atoms needed for
 * the comparison are looked up at the first client message for the window and kept for the life of
 * the process.
 */
#include "window_close_request.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace camdralox {
namespace {

struct CloseAtoms {
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow = XCB_ATOM_NONE;
};

// Atoms are the server's, the same on every connection: a short connection
// of its own learns them once (Qt's is not public).
CloseAtoms const& close_atoms() {
    static CloseAtoms atoms;
    static std::once_flag once;
    // Runs once even if the lookup fails: the atoms then stay XCB_ATOM_NONE and later calls report
    // no close request.
    std::call_once(once, [] {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (connection == nullptr) return;
        // xcb_connect reports failure through the object it returns, which has to be disconnected
        // even then.
        if (xcb_connection_has_error(connection) == 0) {
            auto const intern = [connection](char const* name) {
                // The 1 means only if it exists: an atom the server does not know comes back as
                // XCB_ATOM_NONE instead of being created.
                xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                    connection, xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name),
                    nullptr);
                xcb_atom_t const atom = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
                std::free(reply);
                return atom;
            };
            atoms.protocols = intern("WM_PROTOCOLS");
            atoms.deleteWindow = intern("WM_DELETE_WINDOW");
        }
        xcb_disconnect(connection);
    });
    return atoms;
}

}  // namespace

bool is_window_close_request(QByteArray const& eventType, void* message, unsigned long window) {
    if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
    auto const* event = static_cast<xcb_generic_event_t const*>(message);
    // The top bit marks events sent by another client, as a window manager's are: 161 & 0x7f gives
    // 33, XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto const* client = static_cast<xcb_client_message_event_t const*>(message);
    if (client->format != 32 || client->window != window) return false;
    CloseAtoms const& atoms = close_atoms();
    return atoms.protocols != XCB_ATOM_NONE && client->type == atoms.protocols &&
           client->data.data32[0] == atoms.deleteWindow;
}

bool WindowCloseFilter::nativeEventFilter(QByteArray const& eventType, void* message, long* result) {
    QWidget* window = window_.data();
    // winId would create a native window for a widget that has none, so the created attribute is
    // tested before it is called.
    if (window == nullptr || !window->isVisible() || !window->testAttribute(Qt::WA_WState_Created)) return false;
    if (!is_window_close_request(eventType, message, static_cast<unsigned long>(window->winId()))) return false;
    // The close event may refuse, yet the message counts as handled either way and Qt does not
    // process it again.
    window->close();
    if (result != nullptr) *result = 0;
    return true;
}

}  // namespace camdralox
