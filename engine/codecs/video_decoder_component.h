// Decodes the compressed video tracks of a graph, one decoder per media
// index, and passes every picture on in a message that carries the flags and
// metadata of the compressed message it came from.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <memory>

#include "codecs/decoders.h"
#include "graph/graph.h"

class Profile;
class VideoDecoderComponent;

// A decoder that hands its pictures to the component.
class VideoDecoderCallback : public VideoDecoder {
public:
    VideoDecoderCallback(VideoDecoderComponent* owner, long long timescale,
                         std::shared_ptr<APVideoCodecInfo> const& in, std::shared_ptr<APVideoCodecInfo> const& out,
                         bool hwDecode, bool swOutput, QuarloDeinterlaceType deinterlace,
                         QuarloFieldOrder fieldOrder);
    // Closes first, so that pictures still under way reach the component.
    ~VideoDecoderCallback() override;
    void FrameReady(APFrame* frame) override;

private:
    VideoDecoderComponent* owner_;
};

class VideoDecoderComponent : public QuarloComponent {
public:
    // swOutput: hardware pictures are brought to a software pixel format.
    VideoDecoderComponent(bool swOutput, char const* name);
    ~VideoDecoderComponent() override;

    // Decodes compressed video; passes everything else on. Throws
    // std::runtime_error "Profile has no rays" for a profile without rays.
    void Consume(GraphMessage* m) override;
    // Drains every decoder (its pictures still leave) and releases the rest.
    void Cleanup() override;
    void SetStr(char const* key, char const* value) override;
    void SetInt(char const* key, long long value) override;

    // One decoded picture (the component takes it), on the decoder's thread.
    void FrameReady(APFrame* frame);

private:
    std::shared_ptr<VideoDecoderCallback> make_decoder(GraphMessage const* m);

    bool swOutput_;
    std::shared_ptr<Profile> profile_;
    // Guards everything below, which the decoders' threads share with the
    // component thread.
    Lock shared_;
    int64_t lastPts_ = INT64_MIN;
    long long lastRate_ = 0;
    std::shared_ptr<quarlo::AvFrmSpecs> lastColour_;
    std::map<int, std::shared_ptr<APVideoCodecInfo>> outInfos_;
    std::shared_ptr<APAudioCodecInfo> audioInfo_;
    // Compressed messages waiting for their picture, per media index: one
    // track's pictures never take another track's flags and metadata.
    std::map<int, std::deque<GraphMessage*>> frames_;
    // The times of the packets (per track) whose pictures have not come out
    // yet; what is left at the end could not be decoded. Guarded by shared_.
    std::map<int, std::multiset<int64_t>> undecoded_;
    // The times of packets the source's edit list leaves out, whose pictures
    // are dropped once decoded. Guarded by shared_.
    std::map<int, std::multiset<int64_t>> editCut_;
    void count_picture(int index, int64_t pts);
    void report_undecoded();
    std::map<int, std::shared_ptr<VideoDecoderCallback>> decoders_;
    QuarloDeinterlaceType deinterlace_ = QuarloDeinterlaceUnset;
    QuarloFieldOrder fieldOrder_ = QuarloFieldOrderAuto;
};
