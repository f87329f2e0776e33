// The camera-event calls through which the capture application reaches the
// camera part of the service on a login: capture options, its settings
// bundle, the account's live events, and the start and end of one event.
// Their failures reach the caller as the engine's Error: the capture
// application catches them and shows them to the operator.
#include <json/value.h>

#include <cstring>
#include <string>
#include <utility>

#include "api/quarlo_handle.h"
#include "core/exception.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "net/vuskcurl.h"
#include "vusk-dralox.h"

namespace {

// What the service client raises when the service gives no answer at all.
constexpr char kNoServiceAnswer[] =
    "Unable to connect to server.  Please check your internet connectivity, firewall, and proxy settings.";

QuarloAPI& camera_event_client(_QuarloHandle* handle, char const* call) {
    if (handle == nullptr) QZ_FAIL("%s: no login handle given", call);
    if (!handle->api) QZ_FAIL("%s: the login has no service client", call);
    // A failure of an earlier call on this thread is not this call's.
    quarlo::forget_service_failure();
    return *handle->api;
}

// An event id as one segment of the service path: percent-encoded, so that
// no id reaches another path or method of the service.
std::string camera_event_segment(char const* event_id, char const* call) {
    if (event_id == nullptr) QZ_FAIL("%s: an event id is required", call);
    if (*event_id == '\0' || std::strcmp(event_id, ".") == 0 || std::strcmp(event_id, "..") == 0) {
        QZ_FAIL("%s: the event id \"%s\" is not usable in a service path", call, event_id);
    }
    return quarlo::url_encode(event_id);
}

// Hands the service's reply to the caller as it came; a null reply is no
// usable answer, which raises with what went wrong: an answer that was no
// reply (an HTTP error, a body that is not JSON) or none at all.
int keep_camera_event_reply(Json::Value answer, Json::Value& reply, char const* call) {
    if (answer.isNull()) {
        std::string const why = quarlo::last_service_failure();
        elog("%s: %s", call, why.empty() ? "the service did not answer" : why.c_str());
        QZ_FAIL("%s", why.empty() ? kNoServiceAnswer : why.c_str());
    }
    reply = std::move(answer);
    return 0;
}

}  // namespace

int QZGetCameraCaptureOptions(_QuarloHandle* handle, Json::Value& reply) {
    char const* const call = "QZGetCameraCaptureOptions";
    return keep_camera_event_reply(camera_event_client(handle, call).GetCameraCaptureOptions(), reply, call);
}

int QZGetCameraCaptureStuff(_QuarloHandle* handle, Json::Value& reply) {
    char const* const call = "QZGetCameraCaptureStuff";
    return keep_camera_event_reply(camera_event_client(handle, call).GetCameraCaptureStuff(), reply, call);
}

int QZGetCameraDraloxEvents(_QuarloHandle* handle, Json::Value& reply) {
    char const* const call = "QZGetCameraDraloxEvents";
    return keep_camera_event_reply(camera_event_client(handle, call).GetCameraDraloxEvents(), reply, call);
}

int QZCallCameraDraloxEventStart(_QuarloHandle* handle, char const* draloxId, char const* eventId,
                                 Json::Value& reply) {
    char const* const call = "QZCallCameraDraloxEventStart";
    QuarloAPI& client = camera_event_client(handle, call);
    if (draloxId == nullptr) QZ_FAIL("%s: a dralox id is required", call);
    std::string const segment = camera_event_segment(eventId, call);
    return keep_camera_event_reply(client.CamDraloxEventStart(segment, draloxId), reply, call);
}

int QZCallCameraDraloxEventEnd(_QuarloHandle* handle, char const* eventId, Json::Value& reply) {
    char const* const call = "QZCallCameraDraloxEventEnd";
    QuarloAPI& client = camera_event_client(handle, call);
    std::string const segment = camera_event_segment(eventId, call);
    return keep_camera_event_reply(client.CamDraloxEventEnd(segment), reply, call);
}
