// FFmpeg's error text for a negative return code, and the hard failure that
// carries it.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "core/exception.h"

namespace quarlo {

inline std::string av_error_text(int err) {
    char text[64] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

}  // namespace quarlo

// Hard failure "<file>:<line> - <FFmpeg's text for err>".
#define QZ_FAIL_AV(err) QZ_FAIL("%s:%d - %s", __FILE__, __LINE__, ::quarlo::av_error_text(err).c_str())
