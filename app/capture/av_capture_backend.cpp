/*
 * Finds capture devices, turns a chosen device with its preset or format into an FFmpeg input
 * (format name, URL, options), and keeps one reader per input going while the capture graph runs.
 * An input is opened once when it is made, which proves the device usable, and reads only after
 * apply() starts it; later changes restart it only if the resulting source differs. Samples go
 * from the reader's thread through the sinks built in startReading() to the preview and the
 * receiver, both held in Shared. Backend and inputs own Shared together, so an input that outlives
 * the backend still has valid locks and callbacks. A reader is stopped before anything its sinks
 * use is torn down.
 */
#include "av_capture_backend.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <shared_mutex>

#include "app_log.h"

namespace camdralox {

// Two locks with separate duties: mutex covers preview and log, which are copied out and called
// unlocked, while delivering is held for the whole of a receiver call.
struct AvCaptureBackend::Shared {
    std::mutex mutex;
    // Held shared by a reader thread while it calls the receiver, and
    // exclusively to replace it: once a swap returns, the old receiver is
    // called no more and may go.
    std::shared_mutex delivering;
    std::shared_ptr<SampleReceiver> receiver;
    std::function<void(VideoSample const&)> preview;
    std::function<void(std::string const&)> log;
};

namespace {

constexpr char kV4l2Prefix[] = "v4l2:";
constexpr char kPulsePrefix[] = "pulse:";
constexpr char kAlsaPrefix[] = "alsa:";

// With a start position of 0, rfind can match only at the beginning, so the rest of the string is
// not searched.
bool starts_with(std::string const& s, char const* prefix) { return s.rfind(prefix, 0) == 0; }

// A rate as an exact fraction, which keeps the NTSC rates free of rounding: 29.97002997 becomes
// "30000/1001" and 25 becomes "25/1". The bound 1001000 limits numerator and denominator alike.
std::string rate_text(double fps) {
    AVRational q = av_d2q(fps, 1001000);
    return std::to_string(q.num) + "/" + std::to_string(q.den);
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Each rate becomes a range whose two ends are equal, since a generated source runs at exact rates
// and not between them.
DeviceFormat synthetic_format(int w, int h, char const* pix, char const* pixName, std::vector<double> rates) {
    DeviceFormat f;
    f.name = size_text(w, h) + " - " + pixName;
    f.width = w;
    f.height = h;
    f.pixelFormat = pix;
    for (double r : rates) f.frameRateRanges.push_back({r, r});
    return f;
}

// The usable frame sizes in ascending order of area. preset_picture_size() relies on that order
// when it takes the front as the smallest and the back as the largest. Formats without a positive
// width and height are left out.
std::vector<std::pair<int, int>> sizes_of(CaptureDevice const& d) {
    std::vector<std::pair<int, int>> sizes;
    for (auto const& f : d.formats) {
        if (f.width > 0 && f.height > 0) sizes.emplace_back(f.width, f.height);
    }
    std::sort(sizes.begin(), sizes.end(),
              [](auto const& a, auto const& b) { return a.first * a.second < b.first * b.second; });
    // A camera lists the same size once per pixel format; neighbours that are equal after the sort
    // collapse into one.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// Muxed because its source has two outputs, picture and tone, read as one device; devices()
// therefore lists it under neither video nor audio. High gives 1280x720, Medium 640x480 and Low
// 320x240.
CaptureDevice test_pattern_camera() {
    CaptureDevice d;
    d.uniqueID = kTestPatternCameraID;
    d.localizedName = "Test Pattern Camera";
    d.modelID = "Test Pattern Camera";
    d.mediaTypes = {MediaType::Muxed};
    for (auto [w, h] : std::vector<std::pair<int, int>>{{1280, 720}, {960, 540}, {640, 480}, {352, 288}, {320, 240}}) {
        d.formats.push_back(synthetic_format(w, h, "yuyv422", "YUYV 4:2:2", {30}));
    }
    d.presets = presets_for_sizes(sizes_of(d));
    return d;
}

CaptureDevice test_tone_microphone() {
    CaptureDevice d;
    d.uniqueID = kTestToneMicrophoneID;
    d.localizedName = "Test Tone Microphone";
    d.modelID = "Test Tone Microphone";
    d.mediaTypes = {MediaType::Audio};
    // Written out by hand: with no formats there are no sizes, and presets_for_sizes() returns
    // nothing for an empty list.
    d.presets = {"High", "Medium", "Low"};
    return d;
}

CaptureDevice blackmagic_test_source() {
    CaptureDevice d;
    d.uniqueID = kBlackmagicTestSourceID;
    d.localizedName = "Blackmagic Test Source";
    d.modelID = "Blackmagic Test Source";
    d.mediaTypes = {MediaType::Video};
    // The order of the rates matters: capture_source_for() takes the first one of a chosen format
    // when no frame duration is set, so 1920x1080 runs at 25 and 1280x720 at 50.
    d.formats = {synthetic_format(1920, 1080, "uyvy422", "UYVY 4:2:2", {25, 30000.0 / 1001, 24000.0 / 1001}),
                 synthetic_format(1280, 720, "uyvy422", "UYVY 4:2:2", {50, 60000.0 / 1001, 60}),
                 synthetic_format(720, 576, "uyvy422", "UYVY 4:2:2", {25})};
    d.presets = presets_for_sizes(sizes_of(d));
    return d;
}

// V4L2 pixel formats FFmpeg's v4l2 input takes as "input_format".
char const* v4l2_input_format(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: return "yuyv422";
        case V4L2_PIX_FMT_UYVY: return "uyvy422";
        case V4L2_PIX_FMT_MJPEG: return "mjpeg";
        case V4L2_PIX_FMT_NV12: return "nv12";
        case V4L2_PIX_FMT_YUV420: return "yuv420p";
        // An empty name makes capture_source_for() leave out "input_format"; the format is still
        // listed with its size and rates.
        default: return "";
    }
}

// The formats of a V4L2 camera: one per pixel format and frame size, named
// "WxH - <pixel format>", with its frame intervals as rates.
std::vector<DeviceFormat> v4l2_formats(std::string const& path, std::string& card) {
    std::vector<DeviceFormat> out;
    // Opened only to ask questions and closed before returning, so the later open by the reader
    // does not meet this descriptor. A device that cannot be opened gives an empty list and leaves
    // card as it was.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) card = reinterpret_cast<char const*>(cap.card);
    // The driver ends each enumeration by failing the ioctl. The fixed limits here and in the two
    // inner loops bound the work if a driver never does.
    for (uint32_t fi = 0; fi < 64; ++fi) {
        v4l2_fmtdesc desc{};
        desc.index = fi;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (uint32_t si = 0; si < 256; ++si) {
            v4l2_frmsizeenum fs{};
            fs.index = si;
            fs.pixel_format = desc.pixelformat;
            if (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
            // A discrete entry is one size and the next index gives another. A stepwise or
            // continuous entry describes the whole span at once, so only its largest and smallest
            // sizes are taken and the loop ends.
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(fs.discrete.width, fs.discrete.height);
            } else {
                sizes.emplace_back(fs.stepwise.max_width, fs.stepwise.max_height);
                sizes.emplace_back(fs.stepwise.min_width, fs.stepwise.min_height);
                break;
            }
        }
        for (auto [w, h] : sizes) {
            DeviceFormat f;
            f.name = size_text(static_cast<int>(w), static_cast<int>(h)) + " - " +
                     reinterpret_cast<char const*>(desc.description);
            f.width = static_cast<int>(w);
            f.height = static_cast<int>(h);
            f.pixelFormat = v4l2_input_format(desc.pixelformat);
            for (uint32_t ii = 0; ii < 64; ++ii) {
                v4l2_frmivalenum iv{};
                iv.index = ii;
                iv.pixel_format = desc.pixelformat;
                iv.width = w;
                iv.height = h;
                if (ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
                if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    if (iv.discrete.numerator == 0) continue;
                    // V4L2 gives the time between frames, so the rate is the fraction turned over:
                    // an interval of 1001/30000 s is 29.97 frames per second. A zero numerator was
                    // skipped above because it would divide by zero.
                    double r = static_cast<double>(iv.discrete.denominator) / iv.discrete.numerator;
                    f.frameRateRanges.push_back({r, r});
                } else {
                    auto const& s = iv.stepwise;
                    if (s.min.numerator == 0 || s.max.numerator == 0) break;
                    // The longest interval gives the lowest rate, so s.max comes first to keep the
                    // range ascending: intervals from 1/60 s to 1/5 s become 5 to 60.
                    f.frameRateRanges.push_back({static_cast<double>(s.max.denominator) / s.max.numerator,
                                                 static_cast<double>(s.min.denominator) / s.min.numerator});
                    break;
                }
            }
            out.push_back(std::move(f));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

// A device with any size gets the three named presets; a "WxH" preset is added only when that
// exact size is on offer. An empty list of sizes gives no presets at all.
std::vector<std::string> presets_for_sizes(std::vector<std::pair<int, int>> const& sizes) {
    std::vector<std::string> out;
    if (sizes.empty()) return out;
    out = {"High", "Medium", "Low"};
    for (char const* preset : kCapturePresets) {
        int w = 0, h = 0;
        // Entries of kCapturePresets that do not read as "WxH" are passed over here.
        if (std::sscanf(preset, "%dx%d", &w, &h) != 2) continue;
        if (std::find(sizes.begin(), sizes.end(), std::make_pair(w, h)) != sizes.end()) out.push_back(preset);
    }
    return out;
}

// Works on the ascending list of sizes_of(). A device without sizes yields none even for a "WxH"
// preset, and capture_source_for() then sets no video size.
std::optional<std::pair<int, int>> preset_picture_size(CaptureDevice const& device, std::string const& preset) {
    auto sizes = sizes_of(device);
    if (sizes.empty()) return std::nullopt;
    if (preset == "High") return sizes.back();
    if (preset == "Low") return sizes.front();
    if (preset == "Medium") {
        std::optional<std::pair<int, int>> best;
        for (auto const& s : sizes) {
            // Later entries have at least the area of earlier ones, so the last match is the
            // largest. With 320x240, 640x480 and 1280x720 this ends at 640x480.
            if (s.first <= 640) best = s;
        }
        // When every size is wider than 640, Medium falls back to the smallest: with 1280x720 and
        // 1920x1080 it gives 1280x720.
        return best ? best : sizes.front();
    }
    int w = 0, h = 0;
    // The size is returned as asked, without a check that the device offers it; a refusal shows up
    // when the reader is opened.
    if (std::sscanf(preset.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) return std::make_pair(w, h);
    return std::nullopt;
}

// A chosen format takes precedence over the preset for the size, and a minimum frame duration over
// the format for the rate. The prefix of the device's ID then selects the FFmpeg input. An ID that
// matches no branch leaves format and url unset.
CaptureSource capture_source_for(CaptureDevice const& device, std::string const& preset,
                                 DeviceFormat const* activeFormat, double minFrameDuration, bool pace) {
    CaptureSource src;
    std::optional<std::pair<int, int>> size;
    double fps = 0;
    if (activeFormat && activeFormat->width > 0) {
        size = std::make_pair(activeFormat->width, activeFormat->height);
        // Only the first range counts, at its upper end. A fps of 0 means no rate was chosen:
        // generated pictures then use a default, and V4L2 gets no "framerate" option.
        if (!activeFormat->frameRateRanges.empty()) fps = activeFormat->frameRateRanges.front().maxFrameRate;
    } else {
        size = preset_picture_size(device, preset.empty() ? "High" : preset);
    }
    // A duration is the inverse of a rate: 0.04 s gives 25 frames per second. Zero means not set
    // and keeps the format's rate.
    if (minFrameDuration > 0) fps = 1.0 / minFrameDuration;
    std::string const& id = device.uniqueID;
    src.generated = id == kTestPatternCameraID || id == kBlackmagicTestSourceID || id == kTestToneMicrophoneID;
    if (id == kTestPatternCameraID || id == kBlackmagicTestSourceID) {
        bool const camera = id == kTestPatternCameraID;
        auto [w, h] = size.value_or(std::make_pair(1280, 720));
        if (fps <= 0) fps = camera ? 30 : 25;
        src.format = "lavfi";
        // With preset High and pacing, the test camera's picture part is
        // "testsrc2=size=1280x720:rate=30/1,format=yuyv422,realtime[out0]". The realtime filter
        // holds frames back to wall-clock speed; without it the graph produces them as fast as
        // they are read.
        src.url = "testsrc2=size=" + size_text(w, h) + ":rate=" + rate_text(fps) + ",format=" +
                  (camera ? "yuyv422" : "uyvy422") + (pace ? ",realtime" : "") + "[out0]";
        if (camera) {
            // The semicolon begins a second, independent filter chain in the same graph. Its label
            // out1 makes it a second stream beside the picture, and it needs its own pacing
            // filter, arealtime being the one for sound.
            src.url += ";sine=frequency=440:sample_rate=48000:samples_per_frame=1024";
            src.url += std::string(pace ? ",arealtime" : "") + "[out1]";
        }
    } else if (id == kTestToneMicrophoneID) {
        src.format = "lavfi";
        src.url = std::string("sine=frequency=440:sample_rate=48000:samples_per_frame=1024") +
                  (pace ? ",arealtime" : "") + "[out0]";
    } else if (starts_with(id, kV4l2Prefix)) {
        src.format = "v4l2";
        // sizeof counts the terminating zero, hence the minus one: for "v4l2:/dev/video0" five
        // characters are cut and "/dev/video0" is left.
        src.url = id.substr(sizeof kV4l2Prefix - 1);
        if (size) src.options.emplace_back("video_size", size_text(size->first, size->second));
        if (fps > 0) src.options.emplace_back("framerate", rate_text(fps));
        if (activeFormat && !activeFormat->pixelFormat.empty()) {
            src.options.emplace_back("input_format", activeFormat->pixelFormat);
        }
    } else if (starts_with(id, kPulsePrefix)) {
        src.format = "pulse";
        src.url = id.substr(sizeof kPulsePrefix - 1);
        src.options = {{"sample_rate", "48000"}, {"channels", "2"}};
    } else if (starts_with(id, kAlsaPrefix)) {
        src.format = "alsa";
        src.url = id.substr(sizeof kAlsaPrefix - 1);
    }
    return src;
}

std::vector<std::pair<std::string, std::string>> alsa_hardware_sources(
    std::vector<std::pair<std::string, std::string>> const& listed) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& [name, description] : listed) {
        std::string where;
        if (starts_with(name, "plughw:")) {
            where = name.substr(7);
        } else if (starts_with(name, "hw:")) {
            where = name.substr(3);
        } else {
            continue;
        }
        if (where.empty()) continue;
        // "hw:" and "plughw:" entries for the same place are brought to one form, so that
        // "hw:CARD=PCH,DEV=0" and "plughw:CARD=PCH,DEV=0" give a single device. The one listed
        // first supplies the description.
        std::string const id = "plughw:" + where;
        if (std::any_of(out.begin(), out.end(), [&](auto const& o) { return o.first == id; })) continue;
        // Without a newline, find returns npos and substr keeps the whole text. An empty first
        // line falls back to the ID so that the device has a visible name.
        std::string shown = description.substr(0, description.find('\n'));
        out.emplace_back(id, shown.empty() ? id : shown);
    }
    return out;
}

bool pulse_server_present() {
    // A server named in the environment may be remote and have no local socket, so a non-empty
    // value counts as present without being tried.
    if (char const* s = std::getenv("PULSE_SERVER"); s && *s) return true;
    std::string runtime;
    if (char const* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
        runtime = r;
    } else {
        runtime = "/run/user/" + std::to_string(getuid());
    }
    struct stat st {};
    // Looks only at the socket file and does not connect, so a true result does not promise that
    // the server answers. PulseMonitor::open() and the listing handle a failure on their own.
    return ::stat((runtime + "/pulse/native").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether ALSA has a sound card here (/proc/asound/cards lists each on a
// line that begins with its number). Without one, ALSA's devices are
// plugins over nothing (rate converters, "default"): none opens.
static bool alsa_card_present() {
    FILE* f = std::fopen("/proc/asound/cards", "r");
    if (f == nullptr) return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        char const* p = line;
        while (*p == ' ') ++p;
        // A card's line looks like " 0 [PCH ...", with the number padded by spaces. The text shown
        // when there is no card starts with dashes and so does not match.
        found = *p >= '0' && *p <= '9';
    }
    std::fclose(f);
    return found;
}

// The computer's output through PulseAudio, at the monitor's volume.
class PulseMonitor {
public:
    ~PulseMonitor() { close(); }
    bool open(std::string const& name, std::string& error) {
        int err = avformat_alloc_output_context2(&oc_, nullptr, "pulse", nullptr);
        if (err < 0 || !oc_) {
            error = "no PulseAudio output";
            return false;
        }
        AVStream* st = avformat_new_stream(oc_, nullptr);
        // These parameters describe the exact bytes write() sends: interleaved signed 16-bit
        // stereo at the capture rate. They have to be set before the header is written.
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
        st->codecpar->sample_rate = kCaptureSampleRate;
        st->codecpar->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
        av_opt_set(oc_->priv_data, "stream_name", name.c_str(), 0);
        // Writing the header is what connects to the sound server, so a missing or refusing server
        // is noticed here. close() then frees the context without a trailer, because started_ is
        // still false.
        err = avformat_write_header(oc_, nullptr);
        if (err < 0) {
            error = "PulseAudio refused the monitor";
            close();
            return false;
        }
        started_ = true;
        return true;
    }
    // False when the sound server refused the block (it went away).
    bool write(AudioSample const& s, double volume) {
        if (!oc_) return false;
        scaled_.resize(static_cast<size_t>(s.frames) * kCaptureChannels);
        for (size_t i = 0; i < scaled_.size(); ++i) scaled_[i] = static_cast<int16_t>(std::lround(s.data[i] * volume));
        AVPacket* pkt = av_packet_alloc();
        // Stays true when memory for the packet cannot be had: that one block is dropped, and the
        // caller, which reads false as a server that went away, keeps the monitor open.
        bool written = true;
        // Two bytes per sample value: 1024 stereo frames are 2048 values and take 4096 bytes.
        if (pkt != nullptr && av_new_packet(pkt, static_cast<int>(scaled_.size() * 2)) == 0) {
            std::memcpy(pkt->data, scaled_.data(), scaled_.size() * 2);
            pkt->stream_index = 0;
            pkt->pts = pts_;
            // Timestamps count sample frames, not values or bytes, so a block of 1024 stereo
            // frames moves the clock by 1024.
            pts_ += s.frames;
            written = av_write_frame(oc_, pkt) >= 0;
        }
        // av_write_frame leaves the packet with its caller, so it is freed on every path; a null
        // packet is accepted.
        av_packet_free(&pkt);
        return written;
    }

private:
    // May be called again after a failed open(): the null context makes the destructor's call do
    // nothing.
    void close() {
        if (!oc_) return;
        // The output's connection to the server is let go by its trailer
        // (also after the server went).
        if (started_) av_write_trailer(oc_);
        started_ = false;
        avformat_free_context(oc_);
        oc_ = nullptr;
    }
    AVFormatContext* oc_ = nullptr;
    bool started_ = false;
    std::vector<int16_t> scaled_;
    int64_t pts_ = 0;
};

// An opened device. Its reader is opened when the input is made (a device
// that refuses is known at once) and opened again with new options when the
// preset or format changes while the graph runs.
class AvDeviceInput : public DeviceInput {
public:
    // For an ordinary device extra is an empty source; wanted() recognises that by its empty
    // format and url and builds the source from the settings.
    AvDeviceInput(CaptureDevice device, CaptureSource extra, bool pace,
                  std::shared_ptr<AvCaptureBackend::Shared> shared)
        : device_(std::move(device)), extra_(std::move(extra)), pace_(pace), shared_(std::move(shared)) {}
    ~AvDeviceInput() override { stopReading(); }

    // Opens the reader without starting it, using the default preset High. startIfOpen() can later
    // start this same reader if the graph's settings lead to the same source, which spares a
    // second opening.
    bool openFirst(std::string& error) {
        source_ = wanted();
        reader_ = std::make_unique<CaptureReader>(source_, device_.localizedName);
        if (!reader_->open(error)) {
            reader_.reset();
            return false;
        }
        updatePorts();
        return true;
    }

    CaptureDevice const& device() const override { return device_; }
    std::vector<InputPort> ports() const override {
        std::lock_guard<std::mutex> g(mutex_);
        return ports_;
    }
    std::string description() const override {
        std::lock_guard<std::mutex> g(mutex_);
        return "<AVCaptureDeviceInput: " + device_.localizedName + " [" + device_.uniqueID + "] " + described_ + ">";
    }
    bool lockForConfiguration() override { return true; }
    // The setters below only store their values. They take effect here, all together, through
    // run(), which reopens the device only if they change the source. On an input that is not
    // running they wait for the next start.
    void unlockForConfiguration() override {
        if (running_) run();
    }
    void setActiveFormat(DeviceFormat const& format) override { activeFormat_ = format; }
    void setActiveVideoMinFrameDuration(double seconds) override { minFrameDuration_ = seconds; }
    std::vector<double> averagePowerLevels() const override {
        std::lock_guard<std::mutex> g(mutex_);
        return reader_ ? reader_->powerDb() : std::vector<double>{};
    }
    bool hasStopped() const override { return stopped_.load(); }

    // The graph's settings for this input; running starts or restarts it.
    void configure(std::string const& preset, bool video, bool audio, double monitorVolume, bool monitor) {
        // The preset takes effect only when a run follows, since it may change the source. The
        // other settings are read by the sinks for each sample and apply to a running reader at
        // once.
        preset_ = preset;
        video_ = video;
        audio_ = audio;
        // Zero stands for no monitor: the audio sink neither opens the output nor writes to it at
        // that volume.
        monitorVolume_ = monitor ? monitorVolume : 0;
    }
    void run() {
        // Set before the opening is tried, so that after a failure the next
        // unlockForConfiguration() tries again.
        running_ = true;
        CaptureSource want = wanted();
        if (reader_ && started_ && sameSource(want)) return;
        // The old reader is stopped and destroyed before the new one opens, so one input does not
        // hold its device twice. If the new opening fails, the input is left without a reader.
        stopReading();
        source_ = want;
        auto reader = std::make_unique<CaptureReader>(source_, device_.localizedName);
        std::string error;
        if (!reader->open(error)) {
            log("Capture device " + device_.localizedName + " cannot be opened: " + error);
            return;
        }
        {
            // Only the handover is locked. Opening a device can take long, and level and port
            // queries would otherwise wait for it.
            std::lock_guard<std::mutex> g(mutex_);
            reader_ = std::move(reader);
        }
        updatePorts();
        startReading();
    }
    void startIfOpen() {
        running_ = true;
        // There is no reader after halt() or a failed opening, so the device is opened afresh.
        if (!reader_) return run();
        // The reader from openFirst() is open but idle and still fits the settings. In the other
        // cases run() decides whether to leave a working reader alone or replace it.
        if (!started_ && sameSource(wanted())) return startReading();
        run();
    }
    void stopReading() {
        // The reader is taken out under the lock but stopped outside it, so averagePowerLevels()
        // finds none and returns at once instead of waiting for the stop.
        std::unique_ptr<CaptureReader> old;
        {
            std::lock_guard<std::mutex> g(mutex_);
            old = std::move(reader_);
        }
        if (old) old->stop();
        started_ = false;
        // Comes after the reader's stop because the audio sink uses monitorOut_ on the reader's
        // thread. The next reading opens its own monitor.
        monitorOut_.reset();
    }
    void halt() {
        // Cleared so that a later unlockForConfiguration() does not start the halted input again.
        running_ = false;
        stopReading();
    }

private:
    CaptureSource wanted() const {
        // A device given with its own source keeps it whatever the preset, format or frame
        // duration, so changing those does not restart it.
        if (!extra_.format.empty() || !extra_.url.empty()) return extra_;
        bool const hasFormat = activeFormat_.width > 0;
        return capture_source_for(device_, preset_, hasFormat ? &activeFormat_ : nullptr, minFrameDuration_, pace_);
    }
    bool sameSource(CaptureSource const& s) const {
        return s.format == source_.format && s.url == source_.url && s.options == source_.options;
    }
    void updatePorts() {
        // Takes mutex_ itself, and the mutex is not recursive, so callers must have released it;
        // run() closes its locked block first for this reason.
        std::lock_guard<std::mutex> g(mutex_);
        ports_.clear();
        if (!reader_) return;
        described_ = reader_->description();
        if (reader_->hasVideo()) {
            ports_.push_back({MediaType::Video, 0x32767579,  // '2vuy'
                              true,
                              "video " + std::to_string(reader_->width()) + "x" + std::to_string(reader_->height())});
        }
        if (reader_->hasAudio()) ports_.push_back({MediaType::Audio, 0x6C70636D, true, "audio lpcm 48000 Hz 2 ch"});
    }
    // Needs an opened reader that is not yet started. The sinks hold a plain this, which is valid
    // because the destructor stops the reader first; the ID and Shared are captured by value.
    void startReading() {
        CaptureReader::Sinks sinks;
        std::string const id = device_.uniqueID;
        auto shared = shared_;
        sinks.video = [this, id, shared](VideoSample const& s) {
            // With the video connection off, neither the preview nor the receiver gets the
            // picture, though the reader goes on reading.
            if (!video_.load()) return;
            std::function<void(VideoSample const&)> preview;
            {
                std::lock_guard<std::mutex> g(shared->mutex);
                // Copied and called outside the lock, so a slow preview does not hold up log lines
                // or other inputs, and it may itself replace the preview sink.
                preview = shared->preview;
            }
            if (preview) preview(s);
            // A shared lock lets several inputs deliver at the same time; only a change of
            // receiver has to wait for them.
            std::shared_lock<std::shared_mutex> delivering(shared->delivering);
            if (shared->receiver) shared->receiver->onVideoSample(id, s);
        };
        sinks.audio = [this, id, shared](AudioSample const& s) {
            double const volume = monitorVolume_.load();
            if (volume > 0) {
                // Opened at the first block with a volume above zero, not at the start, so a
                // silent monitor does not occupy the sound server. monitorTried_ allows one
                // attempt per reading; otherwise a missing server would be tried and logged at
                // every block.
                if (!monitorOut_ && !monitorTried_) {
                    monitorTried_ = true;
                    auto m = std::make_unique<PulseMonitor>();
                    std::string error;
                    if (m->open(device_.localizedName, error)) {
                        monitorOut_ = std::move(m);
                    } else {
                        log("Monitor of " + device_.localizedName + " is off: " + error);
                    }
                }
                if (monitorOut_ && !monitorOut_->write(s, volume)) {
                    // Once per episode: the monitor stays off for the rest of
                    // this reading (it would fail, and be logged, at every
                    // block), and opens anew with the device.
                    log("Monitor of " + device_.localizedName + " stopped: the sound server refused its sound");
                    monitorOut_.reset();
                }
            }
            // Checked after the monitor, so the sound can be heard even while the graph takes no
            // audio from this input.
            if (!audio_.load()) return;
            std::shared_lock<std::shared_mutex> delivering(shared->delivering);
            if (shared->receiver) shared->receiver->onAudioSample(id, s);
        };
        sinks.ended = [this, id, shared](std::string const& why) {
            // Set before the receiver is told, so that hasStopped() is already true for anyone who
            // asks from within that call.
            stopped_ = true;
            log("Capture device " + device_.localizedName + " stopped: " + why);
            std::shared_lock<std::shared_mutex> delivering(shared->delivering);
            if (shared->receiver) shared->receiver->onDeviceStopped(id, device_.localizedName, video_, audio_, why);
        };
        started_ = true;
        // Must be cleared before the reader starts: a device that ends at once sets it from the
        // reader's thread, and clearing it afterwards would lose that.
        stopped_ = false;
        monitorTried_ = false;
        std::lock_guard<std::mutex> g(mutex_);
        reader_->start(std::move(sinks));
    }
    void log(std::string const& line) const {
        // Copied out like the preview, so the sink runs without the lock and may log again without
        // blocking itself.
        std::function<void(std::string const&)> sink;
        {
            std::lock_guard<std::mutex> g(shared_->mutex);
            sink = shared_->log;
        }
        if (sink) sink(line);
    }

    CaptureDevice device_;
    // source_ is what the reader was last opened with, or tried with; sameSource() compares new
    // settings against it.
    CaptureSource extra_, source_;
    bool pace_;
    std::shared_ptr<AvCaptureBackend::Shared> shared_;
    mutable std::mutex mutex_;  // reader_ and ports_ against level readers
    std::unique_ptr<CaptureReader> reader_;
    std::vector<InputPort> ports_;
    std::string described_;
    std::string preset_ = "High";
    DeviceFormat activeFormat_;
    double minFrameDuration_ = 0;
    // running_ says the graph wants this input to read, started_ that its reader was started. They
    // differ after a failed reopening, when the input is wanted but has no reader.
    bool running_ = false, started_ = false;
    // Written by configure() while the sinks read them on the reader's thread, hence atomic.
    std::atomic<bool> video_{false}, audio_{false};
    // The reader ended on its own (set on its thread).
    std::atomic<bool> stopped_{false};
    std::atomic<double> monitorVolume_{0};
    // Reader thread only.
    std::unique_ptr<PulseMonitor> monitorOut_;
    bool monitorTried_ = false;
};

AvCaptureBackend::AvCaptureBackend(AvCaptureOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    // Tests whether the option was given, not its value: an explicit false wins over the
    // environment. After this the optional holds a value, which devices() depends on when it
    // dereferences it.
    if (!options_.blackmagicTestSource) {
        char const* env = std::getenv(kBlackmagicTestSourceEnv);
        // Unset, empty and "0" mean off; anything else turns the source on.
        options_.blackmagicTestSource = env && *env && std::string(env) != "0";
    }
    // A callable is stored in either case, so log() can call it without a test.
    shared_->log = options_.log ? options_.log : [](std::string const& l) { log_line(2, l); };
    // Device inputs such as "v4l2" and "pulse" are found by av_find_input_format() only after this
    // registration.
    avdevice_register_all();
}

AvCaptureBackend::~AvCaptureBackend() {
    // Inputs may have other owners and live on, so they are halted here and not left to their
    // destructors.
    for (auto& input : running_) input->halt();
}

void AvCaptureBackend::log(std::string const& line) const { shared_->log(line); }

namespace {

// The devices avdevice lists for one input format; none (one log line) when
// the list cannot be read.
std::vector<std::pair<std::string, std::string>> listed_sources(char const* format,
                                                                std::function<void(std::string const&)> const& log) {
    std::vector<std::pair<std::string, std::string>> out;
    AVInputFormat const* fmt = av_find_input_format(format);
    if (!fmt) {
        log(std::string("Capture devices of ") + format + " are not available in this FFmpeg");
        return out;
    }
    // Stays null if the listing fails; avdevice_free_list_devices() accepts that, so one call at
    // the end serves every outcome.
    AVDeviceInfoList* list = nullptr;
    int err = avdevice_list_input_sources(fmt, nullptr, nullptr, &list);
    if (err < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(err, text, sizeof text);
        // v4l2 with no /dev/video* is not a failure: it lists nothing.
        if (std::string(format) != "v4l2" || err != AVERROR(ENOENT)) {
            log(std::string("Cannot list the capture devices of ") + format + ": " + text);
        }
    } else if (list) {
        for (int i = 0; i < list->nb_devices; ++i) {
            AVDeviceInfo const* d = list->devices[i];
            // The name is what the device is opened by, so an entry without one is of no use. A
            // missing description is replaced by the name.
            if (!d || !d->device_name) continue;
            out.emplace_back(d->device_name, d->device_description ? d->device_description : d->device_name);
        }
    }
    avdevice_free_list_devices(&list);
    return out;
}

}  // namespace

// Asks the system again at each call, so devices plugged in or removed since the last call are
// noticed. The prefix put before each name is what capture_source_for() later uses to choose the
// input.
std::vector<CaptureDevice> AvCaptureBackend::devices(MediaType type) {
    std::vector<CaptureDevice> out;
    auto logger = [this](std::string const& l) { log(l); };
    if (type == MediaType::Video) {
        for (auto const& [path, name] : listed_sources("v4l2", logger)) {
            CaptureDevice d;
            d.uniqueID = kV4l2Prefix + path;
            d.localizedName = name;
            std::string card;
            d.formats = v4l2_formats(path, card);
            // The driver's card name serves as the model; it is empty when the device could not be
            // opened or queried, and the listed name is used then.
            d.modelID = card.empty() ? name : card;
            d.mediaTypes = {MediaType::Video};
            d.presets = presets_for_sizes(sizes_of(d));
            out.push_back(std::move(d));
        }
        if (*options_.blackmagicTestSource) out.push_back(blackmagic_test_source());
    } else if (type == MediaType::Muxed) {
        out.push_back(test_pattern_camera());
    } else {
        if (pulse_server_present()) {
            for (auto const& [name, description] : listed_sources("pulse", logger)) {
                CaptureDevice d;
                d.uniqueID = kPulsePrefix + name;
                d.localizedName = description;
                d.modelID = name;
                d.mediaTypes = {MediaType::Audio};
                d.presets = {"High", "Medium", "Low"};
                out.push_back(std::move(d));
            }
        } else if (!pulseReported_) {
            // Lists may be requested often, so the missing server is reported once in the life of
            // this backend.
            pulseReported_ = true;
            log("No PulseAudio server: its microphones are not listed and the monitor is off");
        }
        // Without a sound card ALSA still lists plugins over nothing; with
        // one, only its hardware capture devices are microphones.
        std::vector<std::pair<std::string, std::string>> alsa;
        if (alsa_card_present()) alsa = alsa_hardware_sources(listed_sources("alsa", logger));
        for (auto const& [name, description] : alsa) {
            CaptureDevice d;
            d.uniqueID = kAlsaPrefix + name;
            d.localizedName = description;
            d.modelID = name;
            d.mediaTypes = {MediaType::Audio};
            d.presets = {"High", "Medium", "Low"};
            out.push_back(std::move(d));
        }
        out.push_back(test_tone_microphone());
    }
    for (auto const& [device, source] : options_.extraDevices) {
        // Only the first media type counts, so a device with several types appears in one list.
        // One without types is not listed, but makeInput() still finds its source by ID.
        if (!device.mediaTypes.empty() && device.mediaTypes.front() == type) out.push_back(device);
    }
    return out;
}

std::shared_ptr<DeviceInput> AvCaptureBackend::makeInput(CaptureDevice const& device, std::string& error) {
    CaptureSource extra;
    for (auto const& [d, s] : options_.extraDevices) {
        // A later entry with the same ID replaces an earlier one. For other devices extra stays
        // empty and the source is derived from the ID.
        if (d.uniqueID == device.uniqueID) extra = s;
    }
    auto input = std::make_shared<AvDeviceInput>(device, extra, options_.paceSynthetic, shared_);
    // Opened here so that a busy or missing device fails while the caller can still react. Reading
    // begins only when apply() runs a graph containing the input.
    if (!input->openFirst(error)) {
        log("Capture device " + device.localizedName + " cannot be opened: " + error);
        return nullptr;
    }
    return input;
}

// Brings the running inputs in line with the graph in a fixed order: store the settings, halt what
// is no longer wanted, then start the rest. Inputs present before and after are not halted, so an
// unchanged one reads on without a gap.
void AvCaptureBackend::apply(CaptureGraphState const& state) {
    bool const monitor = options_.monitor && pulse_server_present();
    std::vector<std::shared_ptr<AvDeviceInput>> next;
    for (auto const& in : state.inputs) {
        auto input = std::dynamic_pointer_cast<AvDeviceInput>(in.input);
        // Inputs of another implementation cannot be driven from here and are passed over.
        if (!input) continue;
        input->configure(state.preset, in.video, in.audio, state.monitorVolume, monitor);
        next.push_back(input);
    }
    for (auto& old : running_) {
        // Done before the new inputs start, so a device that moves from an old input to a new one
        // has been let go by the old one's reader.
        if (!state.running || std::find(next.begin(), next.end(), old) == next.end()) old->halt();
    }
    running_.clear();
    if (!state.running) return;
    for (auto& input : next) input->startIfOpen();
    running_ = std::move(next);
}

void AvCaptureBackend::setSampleReceiver(std::shared_ptr<SampleReceiver> receiver) {
    // Waits until the receiver calls in progress on the reader threads have returned. It must
    // therefore not be called from within a receiver's callback: that thread holds the lock in
    // shared mode and would wait for itself.
    std::unique_lock<std::shared_mutex> g(shared_->delivering);
    shared_->receiver.swap(receiver);
    g.unlock();
    // The old receiver, when this was its last owner, goes outside the lock.
}

void AvCaptureBackend::setPreviewSink(std::function<void(VideoSample const&)> sink) {
    // Readers call a copy of the sink outside this lock, so unlike a replaced receiver the old
    // preview may still be running, or be called once more, just after this returns. Whatever it
    // uses has to outlive that call.
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->preview = std::move(sink);
}

}  // namespace camdralox
