// Base64 decoding into a media payload: the text codec is in core, the
// payload type in media, so the pairing of the two lives here.
#pragma once

#include <cstddef>

#include "media/aplofile.h"

namespace quarlo {

// The decoded bytes in a payload of their own; empty when nothing decodes.
// Decodes as unbase64 (core/base64.h) does.
APData b64decode(char const* text, size_t length);

}  // namespace quarlo
