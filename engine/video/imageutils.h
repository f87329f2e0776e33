// Still images (logos, banners, slates) turned into raw pictures for the
// overlays: decoded from a file or from bytes in memory, fitted into a box,
// converted to 8-bit YUV 4:2:0 with an optional alpha plane, and centred in a
// larger canvas. Pictures are QuarloMalloc blocks that belong to the caller.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;

// Decodes the first picture of the image in data (or of the file at path
// when data is empty) and fits it into maxWidth x maxHeight (either 0: its
// own size), keeping its aspect with even sides, enlarging as well. yuv gets
// the Y, U and V planes back to back; alpha, when wantAlpha, one opacity byte
// per pixel (the image's own only for RGBA pictures, else 255). width and
// height get the picture's size. False, with yuv null and nothing allocated,
// when no picture could be decoded; Error for an input that cannot be opened
// or decoded or an image that does not fit.
bool loadImage(std::shared_ptr<Buffer> const& data, char const* path, int& width, int& height, int maxWidth,
               int maxHeight, bool wantAlpha, uint8_t*& yuv, uint8_t** alpha);

// Centres the picture in a newWidth x newHeight canvas; the border is opaque
// black, or transparent when alpha is given (then *alpha is replaced by the
// canvas's alpha plane). yuv, width and height describe the canvas
// afterwards. Error ("IMAGE TOO BIG TO PAD") for a picture larger than the
// canvas; nothing changes then.
bool padImage(int& width, int& height, int newWidth, int newHeight, uint8_t*& yuv, uint8_t** alpha);

// loadImage of a file, then padImage into the box.
bool loadAndPad(char const* path, int& width, int& height, int maxWidth, int maxHeight, bool wantAlpha,
                uint8_t*& yuv, uint8_t** alpha);

// Where the reader of an image in memory stands.
struct ImageReaderState {
    uint8_t const* ptr;
    uint64_t size;  // bytes not yet read
};

// The read callback of an image in memory: copies up to size bytes, returns
// the count copied, or FFmpeg's end of file once nothing is left.
int read_packet(void* opaque, uint8_t* buf, int size);
