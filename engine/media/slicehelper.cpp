#include "media/slicehelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/exception.h"
#include "core/memdebug.h"
#include "core/monoclock.h"
#include "core/timecode.h"
#include "media/h264.h"

// ---------------------------------------------------------------- clock

void CheckClockAccuracy(long long startMs, long long callEndMs, long long callDurMs) {
    if (startMs <= 0 || callEndMs <= 0 || callDurMs < 0) return;
    long long nowMs = Now() / 1000;
    // The values come from replies of other hosts: formed in 128 bits so that
    // no reply can overflow them, and refused unless they describe a clock
    // and a call that can be real.
    __int128 roundTrip = static_cast<__int128>(nowMs) - startMs;
    __int128 wide = callEndMs - static_cast<__int128>(nowMs) + (roundTrip - callDurMs) / 2;
    __int128 corrected = nowMs + wide;
    constexpr long long kYear2000Ms = 946684800000LL;
    constexpr long long kYear2100Ms = 4102444800000LL;
    constexpr long long kDayMs = 86400000LL;
    if (corrected < kYear2000Ms || corrected >= kYear2100Ms || roundTrip < -kDayMs || roundTrip > kDayMs) {
        elog("Ignoring implausible clock from a reply: call_end %lld, call_dur %lld, call started at %lld", callEndMs,
             callDurMs, startMs);
        return;
    }
    auto offset = static_cast<long long>(wide);
    if (std::llabs(offset) > 5000) {
        elog("Adjusting clock by %.3f seconds\n", static_cast<double>(offset) / 1000.0);
        // Threads of concurrent service calls correct the clock; each
        // correction is one indivisible addition, so none is lost.
        static std::mutex update;
        std::lock_guard<std::mutex> guard(update);
        quarlo::logstate::set_clock_adjust(quarlo::logstate::clock_adjust() + offset * 1000);
    }
}

quarlo::DraloxLifetime::DraloxLifetime(char const* name) : name_(name), start_(Now()) {}

quarlo::DraloxLifetime::~DraloxLifetime() {
    dlog("avg time spent: { %s }", video_frames_time_spent().c_str());
    dlog("%s lifetime: %s", name_.c_str(), to_hhmmss_ms(Now() - start_, 1000000, ":", ".").c_str());
}

// ---------------------------------------------------------------- sizes and rates

double ScaleDimensions(int w, int h, int maxW, int maxH, int sarNum, int sarDen, int* outW, int* outH) {
    if (sarNum == 0) sarNum = 1;
    if (sarDen == 0) sarDen = 1;
    double ar = static_cast<double>(static_cast<long long>(w) * sarNum) /
                static_cast<double>(static_cast<long long>(h) * sarDen);
    // trunc(side) + 1, limited to cap; a side that is no number (a picture or
    // box without area) gives 0 instead of an undefined conversion.
    auto fit = [](double side, int cap) {
        if (std::isnan(side)) return 0;
        if (!(side < cap)) return cap;
        if (side < 0) return 0;
        return static_cast<int>(std::min(static_cast<long long>(side) + 1, static_cast<long long>(cap)));
    };
    int W;
    int H;
    if (static_cast<double>(maxW) / static_cast<double>(maxH) > ar) {
        H = std::min(h, maxH);
        W = fit(ar * H, maxW);
    } else {
        W = std::min(w, maxW);
        H = fit(W / ar, maxH);
    }
    // The +1 above makes the computed side the even number at or above its
    // truncated value once the lowest bit is cleared.
    *outW = W & ~1;
    *outH = H & ~1;
    return ar;
}

void ScaleDimensionsNoOptimization(int w, int h, int maxW, int maxH, int sarNum, int sarDen, int* outW, int* outH) {
    if (sarNum == 0) sarNum = 1;
    if (sarDen == 0) sarDen = 1;
    long long W = static_cast<long long>(w) * sarNum / sarDen;
    if (W & 1) ++W;
    long long H = h;
    if (W > maxW) {
        H = H * maxW / W;
        W = maxW;
    }
    if (H > maxH) {
        W = W * maxH / H;
        H = maxH;
    }
    bool raised = false;
    switch (W % 4) {
        case 1:
            W -= 1;
            break;
        case 2:
        case 3:
            W += 4 - W % 4;
            raised = true;
            break;
        default:
            break;
    }
    if (raised) ++H;
    if (H & 1) ++H;
    *outW = static_cast<int>(W);
    *outH = static_cast<int>(H);
}

double FindFPS(long long ts, long long prevTs, long long timescale) {
    // Times that do not step forward (or are missing) say nothing.
    long long step = 0;
    if (ts <= prevTs || timescale <= 0 || __builtin_sub_overflow(ts, prevTs, &step)) return 0;
    double d = static_cast<double>(timescale) / static_cast<double>(step);
    if (d < 25 && std::fabs(d - 24) < 1) return 24;
    if (d < 26 && std::fabs(d - 25) < 1) return 25;
    if (d < 30 && std::fabs(d - 29.97) < 2) return 29.97;
    if (d > 20 && d < 40) return 30;
    if (d < 51 && std::fabs(d - 50) < 1) return 50;
    if (d < 60 && std::fabs(d - 59.94) < 2) return 59.94;
    if (d > 50 && d < 80) return 60;
    if (std::fabs(d - 15) < 2) return 15;
    if (std::fabs(d - 12) < 2) return 12;
    if (std::fabs(d - 6) < 1) return 6;
    if (std::fabs(d - 4) < 1) return 4;
    return 0;
}

quarlo::FrameRate quarlo::exact_frame_rate(double fps) {
    if (!(fps > 0) || fps > INT_MAX) return {};
    double const whole = std::round(fps);
    if (whole >= 1 && std::fabs(fps - whole) <= whole * 1e-9) return {static_cast<int>(whole), 1};
    // The whole rate the NTSC one slows by 1000/1001.
    double const n = std::round(fps * 1.001);
    if (n >= 1 && n <= INT_MAX / 1000 && std::fabs(fps - n * 1000.0 / 1001.0) <= 0.005) {
        return {static_cast<int>(n) * 1000, 1001};
    }
    return {};
}

bool IsIDRFrame(unsigned char* data, size_t len) {
    H264Parser parser;
    parser.Initialize(data, len, H264Parser::kAnnexB);
    while (std::shared_ptr<Buffer> unit = parser.GetNextNAL()) {
        // Touching start codes give an empty unit, which has no header.
        if (unit->size == 0) continue;
        Bits reader(unit);
        NAL nal;
        nal.Parse(&reader);
        if (nal.nal_unit_type == NAL::kIdrSlice) return true;
    }
    return false;
}

bool IsM3u8URL(std::string const& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("file://")) return false;
    size_t at = url.find(".m3u8");
    if (at == std::string::npos) return false;
    at += 5;
    return at == url.size() || url[at] == '?';
}

// ---------------------------------------------------------------- audio gain

namespace {

void skip_space(char const** cursor) {
    while (**cursor != '\0' && std::isspace(static_cast<unsigned char>(**cursor))) ++*cursor;
}

// A number is whatever strtold consumes at the cursor.
bool take_number(char const** cursor) {
    char* end = nullptr;
    std::strtold(*cursor, &end);
    if (end == *cursor) return false;
    *cursor = end;
    return true;
}

constexpr uint64_t kMaxChannels = 31;

}  // namespace

namespace quarlo {

bool AudioGainValidator::validate(char const* text) {
    if (strnlen(text, MAX_AUDIO_GAIN_ARG_LEN) >= MAX_AUDIO_GAIN_ARG_LEN) {
        std::fprintf(stderr, "ERROR: Audio gain argument exceeds AudioGainValidator::MAX_AUDIO_GAIN_ARG_LEN!\n");
        return false;
    }
    char const* cursor = text;
    return channelGainValidationMachine(&cursor);
}

bool AudioGainValidator::channelGainValidationMachine(char const** cursor) { return channel_machine(cursor, 0, 0); }

bool AudioGainValidator::subChannelGainValidationMachine(char const** cursor) {
    return sub_channel_machine(cursor, 0, 0);
}

// The machines carry their state and element count in their arguments rather
// than in statics: the local control interface validates on several threads.
bool AudioGainValidator::channel_machine(char const** cursor, int state, uint64_t count) {
    skip_space(cursor);
    switch (state) {
        case 0:
            // A single number is accepted as it stands; what follows it is not examined.
            if (take_number(cursor)) return true;
            if (**cursor != '[') return false;
            ++*cursor;
            return channel_machine(cursor, 1, count);
        case 1:
        case 3: {
            // A sub-array that does not complete leaves the cursor where it was.
            char const* probe = *cursor;
            if (subChannelGainValidationMachine(&probe)) {
                *cursor = probe;
            } else if (!take_number(cursor)) {
                return false;
            }
            ++count;
            return channel_machine(cursor, state == 3 && count >= kMaxChannels ? 4 : 2, count);
        }
        case 2:
        case 4:
            if (state == 2 && **cursor == ',') {
                ++*cursor;
                return channel_machine(cursor, 3, count);
            }
            if (**cursor != ']') return false;
            ++*cursor;
            return true;
        default:
            return false;
    }
}

bool AudioGainValidator::sub_channel_machine(char const** cursor, int state, uint64_t count) {
    skip_space(cursor);
    switch (state) {
        case 0:
            if (**cursor != '[') return false;
            ++*cursor;
            return sub_channel_machine(cursor, 1, count);
        case 1:
        case 3:
            if (!take_number(cursor)) return false;
            return sub_channel_machine(cursor, state == 1 ? 2 : 4, count + 1);
        case 2:
        case 4:
            if (state == 2 && **cursor == ',') {
                ++*cursor;
                return sub_channel_machine(cursor, 3, count);
            }
            if (**cursor != ']') return false;
            ++*cursor;
            return true;
        default:
            return false;
    }
}

namespace {

char const kAudioGainSchemaText[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://schemas.vusk-dralox.example/audio-channel-gain.json",
  "description": "Audio Channel Gain Information",
  "definitions": {
    "sub-channel-gain": {
      "type": "array",
      "minItems": 1,
      "maxItems": 2,
      "items": { "type": "number" }
    },
    "channel-gain": {
      "type": "array",
      "minItems": 1,
      "maxItems": 16,
      "items": {
        "oneOf": [
          { "type": "number" },
          { "$ref": "#/definitions/sub-channel-gain" }
        ]
      }
    }
  },
  "oneOf": [
    { "type": "number" },
    { "$ref": "#/definitions/channel-gain" }
  ],
  "additionalProperties": false
}
)";

}  // namespace

char const* get_json_schema(JsonSchemaId id) {
    if (id == kAudioGainSchema) return kAudioGainSchemaText;
    elog("GetJsonSchema unable to locate requested schema");
    return nullptr;
}

bool validate_json_schema(char const*, char const* text) { return AudioGainValidator::validate(text); }

}  // namespace quarlo

// ---------------------------------------------------------------- raw-frame dumps

namespace {

std::atomic<int> SDI_FRAMES_TO_GRAB{0};
std::atomic<int> UNCOMPRESSED_FRAMES_TO_GRAB{0};

// Takes one frame from an armed count; false when it is not armed.
bool take_one(std::atomic<int>& armed) {
    int n = armed.load();
    while (n > 0) {
        if (armed.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

std::mutex g_dump_dir_mutex;
std::string g_dump_dir;  // guarded by g_dump_dir_mutex

// The dumps go into a folder of this process's own (mkdtemp makes it 0700
// with an unpredictable name), so nobody can plant a file or a link there.
std::string dump_dir() {
    std::lock_guard<std::mutex> guard(g_dump_dir_mutex);
    if (g_dump_dir.empty()) {
        char templ[] = "/tmp/vusk-frames.XXXXXX";
        if (mkdtemp(templ) != nullptr) {
            g_dump_dir = templ;
            log("raw frame dumps go to %s", templ);
        }
    }
    return g_dump_dir;
}

// Writes "<prefix><number>.yuv" into the dump folder.
void dump(char const* prefix, int number, unsigned char const* bytes, size_t len) {
    std::string dir = dump_dir();
    std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/" + prefix + std::to_string(number) + ".yuv";
    int fd = dir.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        _log(2, "failed to open file for writing: %s", path.c_str());
        return;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

std::string quarlo::raw_frame_dump_dir() {
    std::lock_guard<std::mutex> guard(g_dump_dir_mutex);
    return g_dump_dir;
}

void QZGrabSomeSDIFrames() {
    SDI_FRAMES_TO_GRAB = 2;
    UNCOMPRESSED_FRAMES_TO_GRAB = 2;
}

void QZOfferSDIFrame(unsigned char* raw, size_t rawLen, unsigned char* converted, size_t convertedLen) {
    static std::atomic<int> filenumber{0};
    if (!take_one(SDI_FRAMES_TO_GRAB)) return;
    int number = filenumber.fetch_add(1);
    dump("sdi_frame_", number, raw, rawLen);
    dump("sdi_frame_converted_", number, converted, convertedLen);
}

void QZOfferUncompressedFrame(unsigned char* data, size_t len) {
    // Numbered like the SDI dumps: the files are created exclusively, so each
    // dump needs a name of its own.
    static std::atomic<int> filenumber{0};
    if (!take_one(UNCOMPRESSED_FRAMES_TO_GRAB)) return;
    dump("sdi_frame_to_encoder", filenumber.fetch_add(1), data, len);
}
