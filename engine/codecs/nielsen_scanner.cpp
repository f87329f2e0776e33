/*
 * Picks one raw audio track, reduces it to 16-bit mono and feeds it to the watermark engine while
 * messages travel on through the graph. Consume fixes the track on the first raw audio frame, sets
 * up the engine from the first frame it accepts, and lets feed choose between direct input and a
 * converter. Found tags come back through NielsenCallback to FoundTag, which stamps them with the
 * pts of the frame last fed and publishes them as graph JSON. The callback holds a plain pointer
 * to the scanner, so it must not be used after the scanner is gone.
 */
#include "codecs/nielsen_scanner.h"

#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/decoders.h"
#include "core/base64.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "media/aplofile.h"
#include "net/services_api.h"

char const* const NielsenScanner::kDefaultDistributor = "default-distributor                             ";

// sizeof counts the terminating null, hence 49.
static_assert(sizeof("default-distributor                             ") == 49, "48 characters");

void NielsenCallback::ResultCallback(uint8_t const* data, uint32_t size) {
    // Counted before the call, so the first tag is logged as #1.
    ++found;
    scanner_->FoundTag(data, size, found);
}

void NielsenCallback::LogCallback(int code, char const* text) {
    // Only the low 16 bits are printed: code -2 shows as an error FFFE.
    log(code < 0 ? "Nielsen SDK error: %04X %s" : "Nielsen SDK info: %04X %s", static_cast<unsigned>(code) & 0xFFFF,
        text != nullptr ? text : "");
}

void NielsenCallback::WatermarkCallback(char const*) {}

NielsenScanner::NielsenScanner(int breakout, char* distributor, bool logTags, std::shared_ptr<nielsen::Sdk> sdk)
    : QuarloComponent("NielsenScanner"),
      sdk_(sdk ? std::move(sdk) : nielsen::null_sdk()),
      breakout_(breakout),
      distributor_(distributor),
      logTags_(logTags) {}

// The API object goes first, because it was given the callback and the properties. The raw buffer
// and the distributor text are freed last.
NielsenScanner::~NielsenScanner() {
    if (api_) api_->Release();
    api_.reset();
    properties_.reset();
    callback_.reset();
    QuarloFree(buffer_);
    QuarloFree(distributor_);
}

void NielsenScanner::Consume(GraphMessage* m) {
    if (m->IsAudio() && m->ai->codecID == 0) {
        // -1 means no track chosen yet. Once set, the index stays for the scanner's lifetime, and
        // frames of other tracks are only passed on.
        if (mediaIndex_ == -1) {
            mediaIndex_ = m->frame->mediaIndex;
            log("Selecting Nielsen Index %d", mediaIndex_);
        }
        if (m->frame->mediaIndex == mediaIndex_ && (m->frame->flags & AP_FRAME_DOLBY) == 0) {
            // Set-up waits for a frame because the sample rate comes from its codec info.
            if (!api_) set_up(*m->ai);
            feed(m);
        }
    }
    Put(m);
}

void NielsenScanner::set_up(APAudioCodecInfo const& ai) {
    // A set-up that failed before may be tried again: one buffer only.
    if (buffer_ == nullptr) buffer_ = static_cast<int16_t*>(QuarloMalloc(kBufferBytes));
    int16_t* temp = buffer_;
    QZ_THROW_IF(!temp);
    // Kept in seconds, the unit InputAudioData expects for its timestamps.
    startTime_ = Now() / 1000000;
    // Has to exist before NewApi, which receives it as a plain pointer.
    callback_ = std::make_unique<NielsenCallback>(this);
    properties_ = sdk_->NewProperties();
    nielsen::CPcmToId3Properties& p = *properties_;
    sampleRate_ = static_cast<int>(ai.sampleRate);
    p.SetSampleSizeAndPackingMode(16, 3);
    if (!p.SetSampleRate(sampleRate_)) QZ_FAIL("Unsupported sample rate %d", sampleRate_);
    bool const deviceTypeAccepted = p.SetDeviceType(2);
    QZ_THROW_IF(!deviceTypeAccepted);
    p.SetAudioCodec("PCM             ", 16);
    // Checked ahead of strcmp and strlen, neither of which accepts null.
    if (distributor_ == nullptr) QZ_FAIL("Nielsen requires nielsen_distributor to be set");
    if (std::strcmp(distributor_, kDefaultDistributor) != 0) dlog("Nielsen distributor set to [%s]", distributor_);
    p.SetDistributorId(distributor_, static_cast<int>(std::strlen(distributor_)));
    p.SetSystemVersion(PkgVersion(), 4);
    p.SetVendorId("109", 3);
    p.SetDeviceId("uonswy_kuowrm271", 16);
    if (breakout_ > 0) log("Nielsen using breakout code %d", breakout_);
    api_ = sdk_->NewApi(p, callback_.get());
    nielsen::CPcmToId3Api* sdkAPI = api_.get();
    // Valid answers 0 for a usable API, so any other value fails the set-up.
    QZ_THROW_IF(!sdkAPI || sdkAPI->Valid());
    // Zero-filled and passed as 255 bytes, so the last byte stays a terminator.
    char version[256] = {0};
    sdkAPI->GetEngineVersion(version, 255);
    log("Initializing Nielsen engine version %s", version);
    sdkAPI->Initialize();
}

void NielsenScanner::feed(GraphMessage const* m) {
    APAudioCodecInfo const& ai = *m->ai;
    APFrame const& f = *m->frame;
    // Stored before any samples are fed, so that a tag reported during the feeding carries this
    // frame's pts.
    lastPts_ = f.pts;
    // A converter made for other input would misread these samples.
    if (converter_ && !converter_->Reads(ai)) converter_.reset();
    // Samples at another rate than the engine was set up for are brought to its rate.
    if (!converter_ && (ai.channels > 2 || ai.sampleFormat != 1 || static_cast<int>(ai.sampleRate) != sampleRate_)) {
        // Its output goes to input_left as interleaved 16-bit stereo, so surround, other sample
        // formats and other rates share one path. 16-bit mono or stereo at the engine's rate needs
        // no converter.
        converter_ = std::make_shared<AudioConverter>(static_cast<int>(ai.sampleRate), sampleRate_,
                                                      static_cast<AVSampleFormat>(ai.sampleFormat), ai.channels, 2, -1);
    }
    if (converter_) {
        // Convert changes the frame it is given, so it works on a scratch frame and the message
        // stays as it came.
        APFrame scratch;
        scratch.data.assign(f.data.bytes(), f.data.size());
        int const bps = BytesPerAudioSample(ai.sampleFormat);
        // Samples per channel: 24576 bytes of 6 channels at 4 bytes each give 1024. An unknown
        // sample size or no channels gives 0 instead of a division by zero.
        scratch.dur = ai.channels > 0 && bps > 0 ? f.data.size() / ai.channels / static_cast<size_t>(bps) : 0;
        converter_->Convert(&scratch);
        input_left(scratch.data);
    } else if (ai.channels == 2) {
        input_left(f.data);
    } else if (ai.channels == 1) {
        input(reinterpret_cast<int16_t const*>(f.data.bytes()), f.data.size() / 2);
    } else {
        // Reached only with a channel count below one, since more than two channels got a
        // converter above.
        QZ_FAIL("Unsupported number of channels: %d", ai.channels);
    }
}

void NielsenScanner::input_left(APData const& stereo) {
    auto const* s = reinterpret_cast<int16_t const*>(stereo.bytes());
    // One stereo pair takes 4 bytes, so 4096 bytes give 1024 left samples and an incomplete pair
    // at the end is dropped.
    size_t const n = stereo.size() / 4;
    std::vector<int16_t> left(n);
    for (size_t i = 0; i < n; ++i) left[i] = s[2 * i];
    input(left.data(), n);
}

void NielsenScanner::input(int16_t const* mono, size_t samples) {
    // A frame larger than the buffer goes in buffer-sized pieces.
    size_t done = 0;
    while (done < samples) {
        // With room for 480000 samples, a frame of 1000000 goes in as 480000, 480000 and 40000.
        size_t const n = std::min(samples - done, kBufferSamples);
        std::memcpy(buffer_, mono + done, n * 2);
        // Time follows the samples fed, not the clock, so uneven delivery does not shift it. At
        // 48000 Hz, after 120000 samples the next piece is stamped startTime_ + 2.
        int64_t const ts = startTime_ + static_cast<int64_t>(samplesFed_ / static_cast<uint64_t>(sampleRate_));
        api_->InputAudioData(reinterpret_cast<uint8_t const*>(buffer_), static_cast<uint32_t>(n * 2), ts);
        samplesFed_ += n;
        done += n;
    }
}

void NielsenScanner::FoundTag(uint8_t const* data, uint32_t size, int number) {
    log("Found Nielsen watermark #%d, payload size=%d", number, static_cast<int>(size));
    int64_t ts = lastPts_;
    // Keeps neighbouring tags apart when one frame yields several. With pts 100 the first gets 100
    // and the second 101; lastPts_ moves along to 101, so a third gets 102.
    if (ts == lastTs_) {
        log("WARNING: redundant ts values for Nielsen timed metadata");
        ++ts;
        ++lastPts_;
    }
    lastTs_ = ts;
    log("Nielsen PTS %lld\n", static_cast<long long>(ts));
    std::string const temp = quarlo::b64encode(data, size);
    // Bytes that encode to an empty text count as a failure; an empty tag may do so.
    QZ_THROW_IF(size > 0 && temp.empty());
    if (logTags_) log("Nielsen Base64: %s", temp.c_str());
    Json::Value item(Json::objectValue);
    item["ts"] = Json::Int64(ts);
    item["flags"] = 16;
    item["type"] = 0;
    item["value"] = temp;
    // Without a graph the tag is only logged.
    if (graph != nullptr) {
        graph->SetJSON("timed_meta", item);
        graph->SetJSON("status_nielsen_last_seen", Json::Int64(Now() / 1000000));
    }
}
