// Base64 in the standard alphabet with "=" padding and no line breaks.
// Blocks come from QuarloMalloc; the caller releases them with QuarloFree.
#pragma once

#include <cstddef>
#include <string>

// A new NUL-terminated text of 4 * ceil(length / 3) characters.
char* base64(void const* data, unsigned long length);

// A new block with the bytes that the complete four-character groups of text
// decode to, their count written to *decoded_length. Characters outside the
// alphabet decode as 0. A text of fewer than two characters gives no block and
// a count of 0.
unsigned char* unbase64(char const* text, int length, int* decoded_length);

namespace quarlo {
std::string b64encode(void const* data, unsigned long size);
}  // namespace quarlo
