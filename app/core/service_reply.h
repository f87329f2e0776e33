// How the capture application reads the service's verdict in a reply of the
// camera-event calls, and words a failure for the operator.
#pragma once

#include <json/value.h>

#include <string>

namespace camdralox {

// Empty when the reply is an object whose "error" is missing, null, false
// or 0. Otherwise the failure in the service's words: its "msg" or
// "message" text when it gives one (at most 200 characters), else
// "error <value>"; "no usable reply" for a reply that is no object.
std::string service_reply_failure(Json::Value const& reply);

}  // namespace camdralox
