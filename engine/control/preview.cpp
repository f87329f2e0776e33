// Thumbnail preview: the component thread only swaps in the newest picture
// and adds up audio levels under the lock; a request copies the picture
// reference under the lock and scales and compresses outside it.
#include "control/preview.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "codecs/jpeg_thumb.h"
#include "control/mg_server.h"
#include "control/web_routes.h"
#include "control/webrequest.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"

namespace {

// Serves a page that keeps reloading a JPEG of the latest picture with audio level bars drawn on
// it. Consume stores pictures and level sums as messages pass, and HandleRequest sends the page or
// calls Thumbnail. Thumbnail has the picture scaled with preview_thumb_hook as callback, which
// leads to MakeThumbWithVolume for the bars. That step also clears the sums, so each thumbnail
// shows the sound since the one before, whoever asked for it. The fields shared by these threads
// are guarded by lock_.
constexpr char kPreviewPage[] = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Mediolet Preview</title>
<script src="/static/jquery-1.10.2.min.js"></script>
</head>
<body>
<img id="thumb" src="/preview/genthumb?w=512&h=512" alt="preview">
<script>
(function () {
  var img = document.getElementById('thumb');
  var lastLoad = Date.now();
  function next() {
    img.src = '/preview/genthumb?w=512&h=512&t=' + Date.now();
  }
  img.addEventListener('load', function () {
    lastLoad = Date.now();
    setTimeout(next, 100);
  });
  setInterval(function () {
    if (Date.now() - lastLoad > 5000) next();
  }, 2500);
})();
</script>
</body>
</html>
)";

// A thumbnail side from a request parameter: absent gives the default, a
// number (or a text holding only a number) is clamped to the allowed range;
// false for anything else.
bool preview_side(Json::Value const& params, char const* key, int* out) {
    *out = 512;
    if (!params.isObject() || !params.isMember(key) || params[key].isNull()) return true;
    double d = 0;
    if (!RequestNumber(params[key], &d)) return false;
    // Clamping while still a double keeps a huge number from overflowing the int conversion, which
    // then cuts off any fraction, so 300.7 gives 300.
    d = std::clamp(d, static_cast<double>(Preview::kMinThumbSide), static_cast<double>(Preview::kMaxThumbSide));
    *out = static_cast<int>(d);
    return true;
}

// The context is the Preview that Thumbnail passes along with this function.
long preview_thumb_hook(void* context, AVFrame* frame) {
    return static_cast<Preview*>(context)->MakeThumbWithVolume(frame) ? 1 : 0;
}

}  // namespace

Preview::Preview() : WebRequestHandler("preview") {}

Preview::~Preview() = default;

void Preview::WebInit() {
    ScopeLock g(lock_);
    // Sums and count are cleared together, because their quotient is the mean level.
    levelSums_.fill(0);
    sampleCount_ = 0;
    page_ = kPreviewPage;
}

void Preview::Consume(GraphMessage* m) {
    if (m->IsVideo() && !m->IsEncoded()) {
        // A picture that cannot be laid out (already logged where it was
        // found) is skipped; the last good one stays and the graph goes on.
        try {
            // The conversion runs before the lock is taken, so a request does not wait for it.
            std::shared_ptr<quarlo::AvFrm> picture = quarlo::get_avfrm(*m->frame, *m->vi);
            ScopeLock g(lock_);
            // Picture and record change under one lock, so a request cannot pair a picture with
            // another one's bytes. The old picture is let go while its record is still held.
            newest_ = std::move(picture);
            newestRecord_ = m->frame;
        } catch (Error* e) {
            delete e;
        }
    } else if (m->IsAudio() && !m->IsEncoded() && m->ai->sampleFormat == AV_SAMPLE_FMT_S16 && m->ai->channels > 0) {
        int const channels = m->ai->channels;
        // Only the first channels have a bar (and a sum).
        int const counted = std::min(channels, kMaxChannels);
        // Adding up in a local array keeps the sample loop outside the lock.
        std::array<int64_t, kMaxChannels> sums{};
        auto const* s = reinterpret_cast<int16_t const*>(m->frame->data.bytes());
        // One frame is a sample for every channel, so 4096 bytes of stereo are 1024 frames. An
        // incomplete frame at the end is ignored.
        size_t const frames = m->frame->data.size() / (sizeof(int16_t) * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; ++i) {
            int16_t const* row = s + i * static_cast<size_t>(channels);
            for (int c = 0; c < counted; ++c) sums[c] += std::abs(static_cast<int>(row[c]));
        }
        ScopeLock g(lock_);
        channels_ = counted;
        // This counts frames, not single samples, so it is the divisor for each channel's sum.
        sampleCount_ += static_cast<int64_t>(frames);
        for (int c = 0; c < counted; ++c) levelSums_[c] += sums[c];
    }
    Put(m);
}

int Preview::HandleRequest(WebRequest& request) {
    if (request.path == "/preview/genthumb") return Thumbnail(request);
    if (request.path == "/preview/mediolet") {
        std::string page;
        {
            // The page is copied so that a slow client does not hold up Consume while the reply is
            // written.
            ScopeLock g(lock_);
            page = page_;
        }
        // The CORS text sits directly before Content-length, so it must be empty or end with its
        // own line break. The body goes through mg_write, as mg_printf stops at 1023 characters.
        mg_printf(request.connection,
                  "HTTP/1.1 %d Ok\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\nContent-type: "
                  "text/html\r\n%sContent-length: %zu\r\n\r\n",
                  200, request.corsHeader.c_str(), page.size());
        mg_write(request.connection, page.data(), page.size());
        request.result = Json::Value();
        return 200;
    }
    request.result["msg"] = "Not found";
    return 404;
}

int Preview::Thumbnail(WebRequest& request) {
    std::shared_ptr<quarlo::AvFrm> picture;
    std::shared_ptr<APFrame> record;  // keeps borrowed bytes alive
    {
        ScopeLock g(lock_);
        picture = newest_;
        record = newestRecord_;
    }
    // This comes before the parameter check, so until a first picture arrives even a bad w or h is
    // answered with 404.
    if (!picture) {
        request.result["msg"] = "Not found";
        return 404;
    }
    int w = 0, h = 0;
    if (!preview_side(request.params, "w", &w) || !preview_side(request.params, "h", &h)) {
        request.result["msg"] = "w and h must be numbers";
        return 400;
    }
    // Both sides are at most 4096, so the product cannot overflow; checked
    // anyway since the buffer size must never wrap.
    size_t const side_w = static_cast<size_t>(w), side_h = static_cast<size_t>(h);
    if (side_h != 0 && side_w > std::numeric_limits<size_t>::max() / 3 / side_h) {
        request.result["msg"] = "Thumbnail too large";
        return 400;
    }
    // Three bytes per pixel is the room given to the JPEG, 786432 bytes for 512 by 512. It is
    // sized before the call below, which gets w and h by pointer.
    std::vector<unsigned char> jpeg(side_w * side_h * 3);
    long const size = ScaleAVFrameThumbHook(picture.get(), &w, &h, jpeg.data(), &preview_thumb_hook, this);
    if (size <= 0) {
        request.result["msg"] = "Unable to make thumbnail";
        return 500;
    }
    mg_printf(request.connection,
              "HTTP/1.1 %d Ok\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\nContent-type: "
              "image/jpeg\r\n%sContent-length: %ld\r\n\r\n",
              200, request.corsHeader.c_str(), size);
    mg_write(request.connection, jpeg.data(), static_cast<size_t>(size));
    request.result = Json::Value();
    return 200;
}

bool Preview::MakeThumbWithVolume(AVFrame* frame) {
    QZ_THROW_IF(frame == nullptr || frame->format != AV_PIX_FMT_RGB24);
    int channels = 0;
    int64_t count = 0;
    std::array<int64_t, kMaxChannels> sums{};
    {
        // Reading and clearing under one lock means that no sample is lost or counted twice
        // between two thumbnails.
        ScopeLock g(lock_);
        channels = channels_;
        count = sampleCount_;
        sums = levelSums_;
        levelSums_.fill(0);
        sampleCount_ = 0;
    }
    int const width = frame->width;
    int const height = frame->height;
    // Widths here are in bytes, so 24 covers 8 RGB pixels.
    int barBytes = 24;
    if (width < 20) {
        barBytes = 0;
    } else if (width < 240) {
        barBytes = 8;
    } else if (width < 480) {
        barBytes = 16;
    }
    // Bars are left out when 14 pixels per channel exceed half the width: at width 100, three
    // channels (42) pass and four (56) do not. The sums are already cleared by then.
    if (14 * channels > width / 2 || barBytes == 0) return true;
    size_t const rowBytes = static_cast<size_t>(width) * 3;
    static unsigned char const colour[3] = {0x8B, 0xCD, 0xAB};
    for (int k = 0; k < channels; ++k) {
        int barHeight = 0;
        if (count > 0) {
            double const mean = static_cast<double>(sums[k]) / static_cast<double>(count);
            // The floor of 0.1 keeps log10 away from zero; silence gives about -110 dB, which
            // clamps to 0 percent and no bar. A mean of 16383.5 gives -6.0 dB, so 93.75 percent,
            // and a bar of 240 rows at height 512. Full scale reaches half the height.
            double const r = std::max(0.1, mean) / 32767.0;
            double const db = std::ceil(20.0 * std::log10(r) * 10.0) / 10.0;
            double const percent = std::clamp((db + 96.0) / 96.0 * 100.0, 0.0, 100.0);
            barHeight = static_cast<int>(percent * height / 100.0 * 0.5);
        }
        if (barHeight <= 0) continue;
        // Dividing before multiplying by 3 puts the start on a whole pixel, which colour[x % 3]
        // relies on. At width 512 the bars start at bytes 96, 192 and so on, and a sixteenth would
        // start at 1536, the row's end, and is skipped.
        size_t const start = static_cast<size_t>(k + 1) * static_cast<size_t>(width / 16) * 3;
        if (start >= rowBytes) continue;
        // The bar never runs past its row.
        size_t const end = std::min(start + static_cast<size_t>(barBytes), rowBytes);
        // Bars grow up from the bottom edge. Rows are found through linesize, as they may be
        // padded beyond width * 3 bytes.
        for (int y = height - barHeight; y < height; ++y) {
            unsigned char* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (size_t x = start; x < end; ++x) row[x] = colour[x % 3];
        }
    }
    return true;
}
