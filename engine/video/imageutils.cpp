#include "video/imageutils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "media/ff_error.h"

namespace {

constexpr int kImageIoBufferSize = 4096;
// Images come from operators: only still-image demuxers may read them, so
// that a playlist or other container cannot make FFmpeg open further files
// or addresses named inside it.
char const* const kImageFormats =
    "image2,image2pipe,png_pipe,apng,jpeg_pipe,jpegls_pipe,bmp_pipe,gif,gif_pipe,webp_pipe,tiff_pipe,ppm_pipe,"
    "pgm_pipe,pgmyuv_pipe,pbm_pipe,pam_pipe,pcx_pipe,qoi_pipe,sgi_pipe,sunrast_pipe,xbm_pipe,xpm_pipe,xwd_pipe,"
    "j2k_pipe,dpx_pipe,exr_pipe,psd_pipe,svg_pipe,pictor_pipe";
// Larger images are refused before they are decoded, so that a few bytes
// declaring a huge picture cannot make the decoder allocate it.
constexpr int kImageMaxSide = 8192;
constexpr int64_t kImageMaxPixels = int64_t{8192} * 4096;
// Larger files are refused before they are read: the largest picture allowed
// at 8 bytes a pixel. FFmpeg's parsers gather an image whole (and copy it)
// before the decoder sees its size, so a file of any length with a valid
// header would otherwise be held in memory twice over.
constexpr int64_t kImageMaxFileBytes = kImageMaxPixels * 8;

// Everything loadImage creates, released in reverse order whatever happens.
struct ImageLoad {
    ImageReaderState reader{nullptr, 0};
    AVIOContext* avio = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* resized = nullptr;
    SwsContext* resizer = nullptr;
    SwsContext* converter = nullptr;

    ~ImageLoad() {
        sws_freeContext(converter);
        sws_freeContext(resizer);
        av_frame_free(&resized);
        av_frame_free(&decoded);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        if (fmt != nullptr) avformat_close_input(&fmt);
        if (avio != nullptr) {
            // FFmpeg may have replaced the buffer it was given.
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
    }
};

// The fitted size of a w x h image in the box (even sides).
void image_fit(int w, int h, int maxWidth, int maxHeight, int& outW, int& outH, bool& fitted) {
    fitted = !(maxWidth == 0 || maxHeight == 0 || (w == maxWidth && h == maxHeight));
    if (!fitted) {
        outW = w;
        outH = h;
        return;
    }
    double const f = std::min(static_cast<double>(maxWidth) / w, static_cast<double>(maxHeight) / h);
    outW = static_cast<int>(w * f);
    outH = static_cast<int>(h * f);
    outW -= outW & 1;
    outH -= outH & 1;
}

// The first picture of stream 0, or false when none came.
bool image_decode_first(ImageLoad& s) {
    for (;;) {
        int const got = av_read_frame(s.fmt, s.pkt);
        if (got < 0) {
            // End of input: ask the decoder for what it still holds.
            avcodec_send_packet(s.dec, nullptr);
            return avcodec_receive_frame(s.dec, s.decoded) == 0;
        }
        if (s.pkt->stream_index != 0) {
            av_packet_unref(s.pkt);
            continue;
        }
        int const sent = avcodec_send_packet(s.dec, s.pkt);
        av_packet_unref(s.pkt);
        int const received = avcodec_receive_frame(s.dec, s.decoded);
        if (received == 0) return true;
        if (sent != AVERROR(EAGAIN) && received != AVERROR(EAGAIN)) return false;
    }
}

}  // namespace

int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<ImageReaderState*>(opaque);
    if (size <= 0) return 0;
    uint64_t const n = std::min<uint64_t>(static_cast<uint64_t>(size), r->size);
    // FFmpeg 5.1 reads the end of a custom input as AVERROR_EOF, not 0.
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->ptr, n);
    r->ptr += n;
    r->size -= n;
    return static_cast<int>(n);
}

bool loadImage(std::shared_ptr<Buffer> const& data, char const* path, int& width, int& height, int maxWidth,
               int maxHeight, bool wantAlpha, uint8_t*& yuv, uint8_t** alpha) {
    ImageLoad s;
    s.fmt = avformat_alloc_context();
    if (s.fmt == nullptr) QZ_FAIL("Context did not open");
    std::string name = path != nullptr ? path : "";
    if (data && data->size > 0) {
        s.reader = {data->data, data->size};
        auto* io = static_cast<unsigned char*>(av_malloc(kImageIoBufferSize));
        if (io == nullptr) QZ_FAIL("Context did not open");
        s.avio = avio_alloc_context(io, kImageIoBufferSize, 0, &s.reader, &read_packet, nullptr, nullptr);
        if (s.avio == nullptr) {
            av_free(io);
            QZ_FAIL("Context did not open");
        }
        s.fmt->pb = s.avio;
        s.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        name = "stream";
    }
    struct stat st {};
    if (s.avio == nullptr && stat(name.c_str(), &st) == 0 && st.st_size > kImageMaxFileBytes) {
        QZ_FAIL("[ImageBug]Failed to load %s: %s", name.c_str(), quarlo::av_error_text(AVERROR(EFBIG)).c_str());
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kImageFormats, 0);
    // A file is read from the local file system only; an image in memory
    // needs no protocol at all.
    av_dict_set(&options, "protocol_whitelist", s.avio != nullptr ? "none" : "file", 0);
    int err = avformat_open_input(&s.fmt, name.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) {
        // avformat_open_input frees the context on failure.
        s.fmt = nullptr;
        QZ_FAIL("[ImageBug]Failed to load %s: %s", name.c_str(), quarlo::av_error_text(err).c_str());
    }
    av_dump_format(s.fmt, 0, name.c_str(), 0);
    // Probing decodes as well: it gets the same limit on picture size.
    std::vector<AVDictionary*> probe(s.fmt->nb_streams, nullptr);
    for (auto& d : probe) av_dict_set_int(&d, "max_pixels", kImageMaxPixels, 0);
    int const probed = avformat_find_stream_info(s.fmt, probe.empty() ? nullptr : probe.data());
    for (auto& d : probe) av_dict_free(&d);
    if (probed < 0) QZ_FAIL("Failed to get stream info");
    av_dump_format(s.fmt, 0, name.c_str(), 0);
    if (s.fmt->nb_streams < 1) QZ_FAIL("[ImageBug]Failed to find codec");
    AVCodecParameters const* par = s.fmt->streams[0]->codecpar;
    AVCodec const* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr || par->codec_type != AVMEDIA_TYPE_VIDEO) QZ_FAIL("[ImageBug]Failed to find codec");
    s.dec = avcodec_alloc_context3(codec);
    if (s.dec == nullptr || avcodec_parameters_to_context(s.dec, par) < 0) QZ_FAIL("[ImageBug]Failed to open codec");
    if (par->width > kImageMaxSide || par->height > kImageMaxSide ||
        int64_t{par->width} * par->height > kImageMaxPixels) {
        QZ_FAIL("[ImageBug]Unusable image of %dx%d", par->width, par->height);
    }
    s.dec->thread_count = 1;
    s.dec->max_pixels = kImageMaxPixels;
    if (avcodec_open2(s.dec, codec, nullptr) < 0) QZ_FAIL("[ImageBug]Failed to open codec");
    s.pkt = av_packet_alloc();
    s.decoded = av_frame_alloc();
    s.resized = av_frame_alloc();
    if (s.pkt == nullptr || s.decoded == nullptr || s.resized == nullptr) QZ_FAIL("[ImageBug]Failed to allocate frame");

    if (!image_decode_first(s)) {
        yuv = nullptr;
        return false;
    }
    // The decoded picture decides, so that a stream header that disagrees
    // with its picture cannot make the conversions read or write past it.
    AVFrame* picture = s.decoded;
    auto const srcFormat = static_cast<AVPixelFormat>(picture->format);
    int const w = picture->width;
    int const h = picture->height;
    if (w <= 0 || h <= 0 || w > kImageMaxSide || h > kImageMaxSide || int64_t{w} * h > kImageMaxPixels ||
        av_pix_fmt_desc_get(srcFormat) == nullptr) {
        QZ_FAIL("[ImageBug]Unusable image of %dx%d", w, h);
    }
    int outW = 0;
    int outH = 0;
    bool fitted = false;
    image_fit(w, h, maxWidth, maxHeight, outW, outH, fitted);
    if (outW <= 0 || outH <= 0) QZ_FAIL("[ImageBug]An image of %dx%d cannot be fitted into %dx%d", w, h, maxWidth, maxHeight);

    if (fitted) {
        // The scaler cannot write every format it reads: palette pictures
        // (PNG and BMP logos) are resized as RGB instead.
        AVPixelFormat const sizedFormat = sws_isSupportedOutput(srcFormat) ? srcFormat : AV_PIX_FMT_RGB24;
        s.resizer = sws_getContext(w, h, srcFormat, outW, outH, sizedFormat, SWS_BICUBLIN, nullptr, nullptr, nullptr);
        s.resized->format = sizedFormat;
        s.resized->width = outW;
        s.resized->height = outH;
        if (s.resizer == nullptr || av_frame_get_buffer(s.resized, 64) < 0) {
            QZ_FAIL("[ImageBug]Failed to allocate frame");
        }
        sws_scale(s.resizer, picture->data, picture->linesize, 0, h, s.resized->data, s.resized->linesize);
        picture = s.resized;
    }
    s.converter = sws_getContext(outW, outH, static_cast<AVPixelFormat>(picture->format), outW, outH,
                                 AV_PIX_FMT_YUV420P, SWS_BICUBLIN, nullptr, nullptr, nullptr);
    if (s.converter == nullptr) QZ_FAIL("[ImageBug]Failed to allocate frame");

    int const bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, outW, outH, 1);
    if (bytes <= 0) QZ_FAIL("[ImageBug]Failed to allocate frame");
    std::unique_ptr<uint8_t, void (*)(void*)> owned(static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(bytes))),
                                                    &QuarloFree);
    uint8_t* const block = owned.get();
    uint8_t* planes[4] = {};
    int lines[4] = {};
    av_image_fill_arrays(planes, lines, block, AV_PIX_FMT_YUV420P, outW, outH, 1);
    sws_scale(s.converter, picture->data, picture->linesize, 0, outH, planes, lines);

    if (wantAlpha && alpha != nullptr) {
        auto* a = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(outW) * outH));
        if (srcFormat == AV_PIX_FMT_RGBA) {
            for (int y = 0; y < outH; ++y) {
                uint8_t const* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
                for (int x = 0; x < outW; ++x) a[static_cast<size_t>(y) * outW + x] = row[4 * x + 3];
            }
        } else {
            std::memset(a, 255, static_cast<size_t>(outW) * outH);
        }
        *alpha = a;
    }
    yuv = owned.release();
    width = outW;
    height = outH;
    return true;
}

bool padImage(int& width, int& height, int newWidth, int newHeight, uint8_t*& yuv, uint8_t** alpha) {
    if (width == newWidth && height == newHeight) return true;
    if (width > newWidth || height > newHeight || width <= 0 || height <= 0) QZ_FAIL("IMAGE TOO BIG TO PAD\n");
    int const xo = (newWidth - width) / 2;
    int const yo = (newHeight - height) / 2;
    size_t const n = static_cast<size_t>(newWidth) * newHeight;
    size_t const imageN = static_cast<size_t>(width) * height;
    auto* canvas = static_cast<uint8_t*>(QuarloMalloc(n + n / 2));
    std::memset(canvas, 0, n + n / 2);
    uint8_t* cu = canvas + n;
    uint8_t* cv = cu + n / 4;
    uint8_t* ca = nullptr;
    bool const withAlpha = alpha != nullptr;
    if (withAlpha) {
        ca = static_cast<uint8_t*>(QuarloMalloc(n));
        std::memset(ca, 0, n);
    } else {
        std::memset(cu, 128, n / 2);
    }
    uint8_t const* iy = yuv;
    uint8_t const* iu = yuv + imageN;
    uint8_t const* iv = iu + imageN / 4;
    uint8_t const* ia = withAlpha ? *alpha : nullptr;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            size_t const p = static_cast<size_t>(yo + i) * newWidth + xo + j;
            size_t const ip = static_cast<size_t>(i) * width + j;
            canvas[p] = iy[ip];
            size_t const cd = static_cast<size_t>(xo + j) / 2 + (static_cast<size_t>((i + yo) / 2) * newWidth) / 2;
            size_t const cs = (static_cast<size_t>(width) * (i / 2)) / 2 + j / 2;
            // Odd sizes have no whole chroma sample at their edge.
            if (cd < n / 4 && cs < imageN / 4) {
                cu[cd] = iu[cs];
                cv[cd] = iv[cs];
            }
            if (ia != nullptr) ca[p] = ia[ip];
        }
    }
    QuarloFree(yuv);
    yuv = canvas;
    width = newWidth;
    height = newHeight;
    if (withAlpha) {
        if (*alpha != nullptr) QuarloFree(*alpha);
        *alpha = ca;
    }
    return true;
}

bool loadAndPad(char const* path, int& width, int& height, int maxWidth, int maxHeight, bool wantAlpha,
                uint8_t*& yuv, uint8_t** alpha) {
    if (!loadImage(nullptr, path, width, height, maxWidth, maxHeight, wantAlpha, yuv, alpha)) return false;
    return padImage(width, height, maxWidth, maxHeight, yuv, wantAlpha ? alpha : nullptr);
}
