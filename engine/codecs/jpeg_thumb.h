// Small JPEG pictures (thumbnails, posters, the live preview) written into a
// buffer the caller provides. The picture is first fitted into a box whose
// size the caller gives and gets back: the output buffer must hold at least
// the returned width x height x 3 bytes. Nothing is retained after a call.
#pragma once

struct AVFrame;

extern "C" {

// Called with the scaled RGB picture before it is compressed; its result is
// not used.
typedef long (*ThumbHook)(void* context, AVFrame* frame);

// JPEG of raw picture bytes (planes packed without line padding) in any
// software pixel format (FFmpeg's numbering). box_width and box_height: the
// largest size wanted on entry, the encoded size on return. The JPEG's size
// in bytes, or 0 for an unusable format or a JPEG that does not fit.
long MakeThumb(int width, int height, int pix_fmt, int* box_width, int* box_height, unsigned char const* bytes,
               unsigned char* out);
// The same; hook and context may be null.
long MakeThumbHook(int width, int height, int pix_fmt, int* box_width, int* box_height, unsigned char const* bytes,
                   unsigned char* out, ThumbHook hook, void* context);
// JPEG of an FFmpeg frame fitted into the box.
long ScaleAVFrameThumb(AVFrame const* frame, int* box_width, int* box_height, unsigned char* out);
long ScaleAVFrameThumbHook(AVFrame const* frame, int* box_width, int* box_height, unsigned char* out,
                           ThumbHook hook, void* context);
// JPEG of a packed 24-bit RGB frame at its own size into out, which holds
// width x height x 3 bytes; 0 when the JPEG does not fit. Any other frame
// raises the engine's assertion failure (Error).
long MakeAVFrameThumb(AVFrame const* frame, unsigned char* out);
}
