// One input of the image-loading fuzz target: arbitrary bytes loaded as an
// image held in memory into a small box, then padded to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "video/imageutils.h"

namespace image_fuzz {

// 1 when a picture came out, 0 when none did (false or a clean Error).
inline int run_one(uint8_t const* data, size_t size) {
    auto bytes = std::make_shared<Buffer>(size);
    if (size > 0) std::memcpy(bytes->data, data, size);
    int w = 0;
    int h = 0;
    uint8_t* yuv = nullptr;
    uint8_t* alpha = nullptr;
    int made = 0;
    try {
        if (loadImage(bytes, nullptr, w, h, 64, 36, true, yuv, &alpha)) {
            made = 1;
            padImage(w, h, 64, 36, yuv, &alpha);
        }
    } catch (Error* e) {
        delete e;
    }
    if (yuv != nullptr) QuarloFree(yuv);
    if (alpha != nullptr) QuarloFree(alpha);
    return made;
}

}  // namespace image_fuzz
