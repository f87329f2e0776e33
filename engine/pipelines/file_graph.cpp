#include "pipelines/file_graph.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "captions/cc_export.h"
#include "captions/cea608_to_subs.h"
#include "captions/scc_captions.h"
#include "captions/ttml_converter.h"
#include "codecs/aenc_component.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/audio_mixer.h"
#include "codecs/dolby_audio_scaler.h"
#include "codecs/dolby_conditioner.h"
#include "codecs/dolby_decoder.h"
#include "codecs/nielsen_scanner.h"
#include "codecs/resampler.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "core/exception.h"
#include "core/mem.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "graph/tracksync.h"
#include "net/profile.h"
#include "net/quarloapi.h"
#include "pipelines/graph_chain.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "slicing/timedbreak.h"
#include "slicing/trimmer.h"
#include "video/debugoverlay.h"
#include "video/fade.h"
#include "video/frameratereducercomponent.h"
#include "video/imagebug.h"
#include "video/rotate.h"
#include "video/top_ray_transform_component.h"

namespace {

// The delivery's codec numbers are stored as FFmpeg numbered them.
static_assert(AV_CODEC_ID_EAC3 == 86056 && AV_CODEC_ID_OPUS == 86076);

// The rate of the audio the file job encodes.
constexpr int kFileGraphAudioRate = 48000;
constexpr int kPictureStageCapacity = 4;

// The scanner owns its distributor text (QuarloMalloc'd); null means none.
char* file_graph_distributor(std::string const& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<char*>(QuarloMalloc(text.size() + 1));
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

FileGraph::FileGraph(std::shared_ptr<QuarloAPI> c, char const* src, quarlo::AudioGain& g, bool rs,
                     std::map<int, quarlo::AMix> const& m)
    : Graph("FileGraph"), client(std::move(c)), source(src != nullptr ? src : ""), gain(g), resample(rs), mix(m) {}

FileGraph::~FileGraph() {
    // The components still use the members of this graph while they run.
    if (!Wait(-1)) Abort();
}

bool FileGraph::AudioProcessingNeeded() const {
    return !mix.empty() || resample || nielsenEnabled || fades || dolbyTrack;
}

void FileGraph::BuildGraph() {
    if (head() != nullptr) QZ_FAIL("The file graph of %s is already built", source.c_str());

    quarlo::GraphChain chain;
    chain.add(quarlo::MakeFileJobSource(source), 10);

    bool const audio = AudioProcessingNeeded();
    chain.add(std::make_unique<DolbyDecoderComponent>(!mix.empty() || resample, "DolbyDecoder"), 5);
    if (audio) {
        chain.add(std::make_unique<AudioDecoderComponent>(false, "AudioDecoder"), 10);
        // The encoders take the profile's rate (48 kHz), whatever the source's.
        if (resample) chain.add(std::make_unique<Resampler>(kFileGraphAudioRate), 10);
        for (auto const& [track, m] : mix) {
            chain.add(std::make_unique<AudioMixer>(track, m, ("amix_" + std::to_string(track)).c_str()), 10);
        }
    } else {
        chain.add(std::make_unique<AudioDecoderComponent>(true, "AudioDecoder"), 10);
    }
    chain.add(std::make_unique<DolbyConditioner>("DolbyConditioner"), 10);
    if (nielsenEnabled) {
        chain.add(std::make_unique<NielsenScanner>(nielsenBreakout, file_graph_distributor(nielsenDistributor),
                                                   nielsenLog),
                  1);
    }
    chain.add(std::make_unique<TrackSync>("Sync"), 1);
    if (captionExport) chain.add(std::make_unique<CCExport>(), 1);
    if (ttmlCaptions) chain.add(std::make_unique<TTMLConverter>(), 10);
    if (sccCaptions) chain.add(std::make_unique<SCCCaptions>(), 10);
    if (render608Mask_ != 0) chain.add(std::make_unique<quarlo::Cea608ToSubs>("render_608", render608Mask_), 10);
    chain.add(std::make_unique<VideoDecoderComponent>(false, "VideoDecoder"), 1);
    chain.add(std::make_unique<FramerateReducerComponent>(-1, false, "FramerateReducerComponent"), 1);
    // Decoded pictures (3 MB each at 1080p) wait in every queue from here to
    // the encoder, which sets the pace: short queues keep the memory and the
    // decoder's pool of fresh buffers small, and these stages never wait on
    // one another.
    chain.add(std::make_unique<TopRayTransformComponent>("top_ray_transform"), kPictureStageCapacity);
    chain.add(std::make_unique<Rotate>(), kPictureStageCapacity);
    chain.add(std::make_unique<TrimmerComponent>(), kPictureStageCapacity);
    chain.add(std::make_unique<TimedBreak>(nullptr, "Breaks"), kPictureStageCapacity);
    chain.add(std::make_unique<ImageBug>(), kPictureStageCapacity);
    chain.add(std::make_unique<Fade>(), kPictureStageCapacity);
    chain.add(std::make_unique<quarlo::DolbyAudioScaler>(gain, &elog), kPictureStageCapacity);
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, false, "dd2"), kPictureStageCapacity);
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, true, "dd6"), kPictureStageCapacity);
    auto* dralox = chain.add(std::make_unique<Dralox2>(), 10);
    if (render608Mask_ != 0) dralox->SetWaitForSubtitles(render608Buffer_);
    if (debugOverlay.isObject() && debugOverlay.isMember("enabled")) {
        chain.add(std::make_unique<DebugOverlay>(debugOverlay, -1), 5);
    }
    if (audio) chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_OPUS, -1, true, "opus"), 10);
    // The decoder keeps up with any encoder and the pictures waiting for it
    // are bounded, so windows are encoded one after another whatever the
    // worker count: one worker with every core's x264 threads holds one
    // encoder instead of two.
    auto* encoder = chain.add(
        std::make_unique<VideoEncoderComponent>(quarlo::kOneWindowAtATime, -1, false, "VideoEncoder"), 10);
    encoder->picturesReduced = true;  // by the reducer above, to the same top ray
    // A new x264 per window cleared some 250 MB at 1080p and drained its
    // frame threads at every window's end, with no other window to overlap.
    encoder->keepsEncoder = true;
    chain.add(std::make_unique<SSWriter>(), 10);
    // The login says which brokers take the slices: 1 the HTTP ones, any
    // other kind the WebSocket ones.
    if (!client || client->UseBrokers() == 1) {
        chain.add(std::make_unique<LegitBrokerDeliver>(client, -1, ""), 10);
    } else {
        chain.add(std::make_unique<LegitWSBrokerDeliver>(client, -1, ""), 10);
    }

    chain.attach(*this);
    videoEncoder_ = encoder;
    SetStr("filename", source.c_str());
}

void FileGraph::SetStr(char const* key, char const* value) {
    // The encoder would otherwise take the profile's first ray, the smallest,
    // and encode the top-ray pictures at that ray's size. It takes the ray
    // only while it has none and before it sees the profile, so the ray goes
    // first. A text that does not parse is left to the components, which
    // refuse it with the parser's error.
    if (videoEncoder_ != nullptr && key != nullptr && value != nullptr && std::string(key) == "profileStr") {
        int rays = 0;
        try {
            rays = Profile(value, 48000, true).ray_count;
        } catch (std::exception const&) {
        }
        if (rays > 0) videoEncoder_->SetInt("ray", rays - 1);
    }
    Graph::SetStr(key, value);
}
