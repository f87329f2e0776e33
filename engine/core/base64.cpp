/*
 * Converts bytes to base64 text and back, passing each group of three bytes or four characters
 * through a 24-bit value. Encoding pads the last group, while decoding drops an incomplete one and
 * cuts the bytes that padding stands for. The std::string form wraps the block form and releases
 * the block itself.
 */
#include "core/base64.h"

#include <algorithm>
#include <array>

#include "core/mem.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of every byte: the alphabet's 64 characters their index, every other
// byte 0.
constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

char* base64(void const* data, unsigned long length) {
    auto const* in = static_cast<unsigned char const*>(data);
    // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters, and the NUL is added in
    // the allocation.
    unsigned long const text_length = 4 * ((length + 2) / 3);
    auto* text = static_cast<char*>(QuarloMalloc(text_length + 1));
    char* out = text;
    unsigned long i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned long const v = (static_cast<unsigned long>(in[i]) << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One byte left fills two characters: 0x41 becomes 0x410000, whose top two six-bit parts are
    // both 16, giving "QQ==".
    if (length - i == 1) {
        unsigned long const v = static_cast<unsigned long>(in[i]) << 16;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (length - i == 2) {
        unsigned long const v = (static_cast<unsigned long>(in[i]) << 16) | (in[i + 1] << 8);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
    return text;
}

unsigned char* unbase64(char const* text, int length, int* decoded_length) {
    if (decoded_length != nullptr) *decoded_length = 0;
    // Two characters are the minimum because the padding test reads the last two.
    if (text == nullptr || length < 2) return nullptr;

    int const padding = (text[length - 1] == '=') + (text[length - 2] == '=');
    // The nominal size, 3 * length / 4 less the padding, can exceed what the
    // complete groups hold (a trailing partial group) or fall below zero
    // ("=="); only bytes that a group decodes are counted.
    long const nominal = 3L * length / 4 - padding;
    long const groups = length / 4;
    // "QUJDRA==" gives 6 - 2 = 4 bytes; "QUJDRA" has a nominal 4 but only one whole group, so 3;
    // "==" gives 1 - 2, raised to 0.
    int const out_length = static_cast<int>(std::clamp(nominal, 0L, groups * 3));

    auto* out = static_cast<unsigned char*>(QuarloMalloc(static_cast<size_t>(out_length)));
    int written = 0;
    for (long g = 0; g < groups && written < out_length; ++g) {
        auto const* c = reinterpret_cast<unsigned char const*>(text) + 4 * g;
        unsigned long const v = (static_cast<unsigned long>(kDecode[c[0]]) << 18) | (kDecode[c[1]] << 12) |
                                (kDecode[c[2]] << 6) | kDecode[c[3]];
        unsigned char const bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
        // The last group may yield fewer than three bytes: "=" decodes as 0, and the bytes made
        // from padding are left out here.
        int const n = std::min(3, out_length - written);
        for (int k = 0; k < n; ++k) out[written++] = bytes[k];
    }
    if (decoded_length != nullptr) *decoded_length = out_length;
    return out;
}

namespace quarlo {

std::string b64encode(void const* data, unsigned long size) {
    char* text = base64(data, size);
    // Base64 text holds no NUL of its own, so the terminator marks its true end.
    std::string result(text);
    QuarloFree(text);
    return result;
}

}  // namespace quarlo
