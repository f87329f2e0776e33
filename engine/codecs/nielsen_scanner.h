// Feeds the audio of one track of a live job to the Nielsen watermark SDK;
// every ID3 tag it finds becomes a timed-metadata item of the graph, and the
// time of the last find is published for the status display.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/nielsen_sdk.h"
#include "graph/graph.h"

class APData;
class AudioConverter;
class NielsenScanner;

class NielsenCallback : public nielsen::IPcmToId3Callback {
public:
    explicit NielsenCallback(NielsenScanner* scanner) : scanner_(scanner) {}
    void ResultCallback(uint8_t const* data, uint32_t size) override;
    void LogCallback(int code, char const* text) override;
    void WatermarkCallback(char const* text) override;

    int found = 0;

private:
    NielsenScanner* scanner_;
};

class NielsenScanner : public QuarloComponent {
public:
    static constexpr size_t kBufferBytes = 960000;
    static constexpr size_t kBufferSamples = kBufferBytes / 2;
    // The distributor text the SDK ships with: 48 characters, blank-padded.
    static char const* const kDefaultDistributor;

    // distributor: from QuarloMalloc, owned (freed with QuarloFree); null when
    // the job has none, which fails the set-up. breakout > 0 is logged only.
    NielsenScanner(int breakout, char* distributor, bool logTags,
                   std::shared_ptr<nielsen::Sdk> sdk = nielsen::null_sdk());
    ~NielsenScanner() override;

    // Scans the first raw audio track's frames (not the Dolby copies); every
    // message is passed on unchanged. Set-up failures raise Error.
    void Consume(GraphMessage* m) override;

    // From the SDK's callback.
    void FoundTag(uint8_t const* data, uint32_t size, int number);

private:
    void set_up(APAudioCodecInfo const& ai);
    void feed(GraphMessage const* m);
    void input(int16_t const* mono, size_t samples);
    // The left samples of interleaved 16-bit stereo.
    void input_left(APData const& stereo);

    std::shared_ptr<nielsen::Sdk> sdk_;
    std::unique_ptr<nielsen::CPcmToId3Properties> properties_;
    std::unique_ptr<nielsen::CPcmToId3Api> api_;
    std::unique_ptr<NielsenCallback> callback_;
    int16_t* buffer_ = nullptr;
    int64_t startTime_ = 0;
    uint64_t samplesFed_ = 0;
    int mediaIndex_ = -1;
    int breakout_;
    char* distributor_;
    bool logTags_;
    int sampleRate_ = 0;
    std::shared_ptr<AudioConverter> converter_;
    int64_t lastPts_ = 0;
    int64_t lastTs_ = INT64_MIN;
};
