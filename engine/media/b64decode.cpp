/*
 * Turns base64 text into an APData payload through unbase64, clamping lengths above INT_MAX and
 * freeing the intermediate block afterwards.
 */
#include "media/b64decode.h"

#include <climits>

#include "core/base64.h"
#include "core/mem.h"

namespace quarlo {

APData b64decode(char const* text, size_t length) {
    int decoded = 0;
    unsigned char* block = unbase64(text, static_cast<int>(length > INT_MAX ? INT_MAX : length), &decoded);
    APData data(block, static_cast<size_t>(decoded));
    QuarloFree(block);
    return data;
}

}  // namespace quarlo
