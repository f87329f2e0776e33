/*
 * Assembles the processing chain of a live job and answers settings and questions about it while
 * it runs. Tracks are declared first, and each record's place in the list must equal its media
 * index; BuildGraph then makes the components and joins them through queues, after which
 * declarations are refused. Frames pass through one shared line up to the track sync, where they
 * fork into a direct RTMP branch and, unless the client is in failover, a slicing branch, and the
 * paths meet again in one final queue. A full slice queue reports back through SetInt, which
 * raises the backlog flag until that queue has drained.
 */
#include "pipelines/frame_buffer_graph.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "captions/cea608_to_subs.h"
#include "captions/pelx_vtt_uploader.h"
#include "captions/sei_caption_inserter.h"
#include "captions/teletext_to_subs.h"
#include "captions/transcode_command.h"
#include "codecs/aenc_component.h"
#include "codecs/analyzer.h"
#include "codecs/dolby_audio_scaler.h"
#include "codecs/dolby_conditioner.h"
#include "codecs/nielsen_scanner.h"
#include "codecs/video_encoder_component.h"
#include "control/commandreceiver.h"
#include "control/livepreview.h"
#include "control/preview.h"
#include "control/statichttp.h"
#include "control/status.h"
#include "control/web.h"
#include "core/exception.h"
#include "core/mem.h"
#include "delivery/deliverswitcher.h"
#include "graph/avfiltergraph.h"
#include "graph/tee.h"
#include "graph/tracksync.h"
#include "media/aplofile.h"
#include "media/quarlo_framerate_estimator.h"
#include "media/quarlo_framerate_history.h"
#include "graph/quarlo_timecode_extrapolator.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "slicing/dralox2.h"
#include "slicing/fake_audio_track.h"
#include "slicing/sswriter.h"
#include "streams/pelx_pts_transform.h"
#include "streams/rtmpserver.h"
#include "video/debugoverlay.h"
#include "video/frameratereducercomponent.h"
#include "video/imagebug.h"
#include "video/top_ray_transform_component.h"

namespace {

// These two codec ids are handed to the audio encoders below; the build stops if the FFmpeg
// headers number them differently.
static_assert(AV_CODEC_ID_EAC3 == 86056 && AV_CODEC_ID_FLAC == 86028);

// The scanner owns its distributor text (QuarloMalloc'd); null means none.
char* live_graph_distributor(std::string const& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<char*>(QuarloMalloc(text.size() + 1));
    // std::string::copy writes no terminator, hence the extra byte and the explicit zero: "abc"
    // takes four bytes.
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The caption inserter of the direct branch reports the channels it saw into
// a request; live graphs have none of their own and share this empty one.
TranscodeCommand* live_graph_transcode_request() {
    // A function-level static is built on the first call and lives until the process exits, so the
    // pointer outlives every graph that holds it.
    static TranscodeCommand request;
    return &request;
}

// Failover is recognised by the type of the client's transport, not by a setting. A null client
// counts as no failover, and such a graph gets the slicing branch.
bool live_graph_failover(std::shared_ptr<QuarloAPI> const& client) {
    return client && dynamic_cast<quarlo::DRModeApi*>(client->Transport().get()) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- NotifierQueue

NotifierQueue::NotifierQueue(Graph* graph, char const* name, int capacity)
    : Queue(capacity), graph_(graph), name_(name != nullptr ? name : "") {}

// The setting is handed to the graph under the lock: a raise and a clear that
// ran outside it could reach the graph in the other order and leave the
// backlog flag set on an empty queue, where nothing would ever clear it.
bool NotifierQueue::Put(void* item, long ms) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // This first try does not wait, so a false answer means the queue is full. notified_ lets
        // only the first refused put of a backlog tell the graph. lock_ is not recursive: nothing
        // that SetInt reaches may put into or get from this queue.
        if (Queue::Put(item, -1)) return true;
        if (!notified_) {
            notified_ = true;
            if (graph_ != nullptr) graph_->SetInt(name_.c_str(), 1);
        }
    }
    // The caller's wait for room starts only after lock_ is released. Held during the wait, the
    // lock would keep Get from taking an item, and the room would never come.
    return Queue::Put(item, ms);
}

// The mirror of Put: the backlog is cleared by the first get that finds nothing, not by the first
// freed place. With a capacity of 80, a refused put raises the flag, and it stays set at 79, 40 or
// 1 items left. This gap keeps the flag from flickering while the queue hovers near full.
void* NotifierQueue::Get(long ms) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (void* item = Queue::Get(-1)) return item;
        if (notified_) {
            notified_ = false;
            if (graph_ != nullptr) graph_->SetInt(name_.c_str(), 0);
        }
    }
    return Queue::Get(ms);
}

// ---------------------------------------------------------------- FrameBufferGraph

FrameBufferGraph::FrameBufferGraph(std::shared_ptr<QuarloAPI> c, quarlo::AudioGain& g)
    : Graph("FrameBufferGraph"),
      client(std::move(c)),
      gain(g),
      estimator_(std::make_unique<quarlo::FramerateEstimator>(60)),
      history_(std::make_unique<quarlo::FramerateHistory>()),
      extrapolator_(std::make_unique<quarlo::TimecodeExtrapolator>(4.0)) {}

// This body runs before any member is destroyed, so it is the last point where the components can
// be ended while the client, clock and estimators still exist.
FrameBufferGraph::~FrameBufferGraph() {
    // The components still use the members of this graph while they run.
    if (!Wait(-1)) Abort();
}

int FrameBufferGraph::SetVideoInfo(int width, int height, int pixelFormat, int aspectNum, int aspectDen) {
    // head() doubles as the mark of a built chain; the other declarations test it the same way.
    if (head() != nullptr) return -1;
    for (auto const& t : tracks_declared_) {
        if (dynamic_cast<APVideoCodecInfo*>(t.get()) != nullptr) return -1;
    }
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->codecID = 0;
    // The record keeps sizes, format and aspect terms in 16 bits, so only values from 0 to 65535
    // arrive unchanged.
    vi->width = static_cast<uint16_t>(width);
    vi->height = static_cast<uint16_t>(height);
    vi->pixelFormat = static_cast<uint16_t>(pixelFormat);
    vi->pixelARNum = static_cast<uint16_t>(aspectNum);
    vi->pixelARDen = static_cast<uint16_t>(aspectDen);
    int const index = tracks_.reserve(MediaIndexProvider::E_VIDEO_TRACK);
    // Without an index the record stays undeclared: a position in the list
    // always names the media index of its record.
    if (index < 0) return index;
    vi->mediaIndex = static_cast<uint8_t>(index);
    tracks_declared_.push_back(vi);
    return index;
}

// Any output pointer may be null and is then skipped. The position found can be returned as the
// media index because declarations keep the two equal.
int FrameBufferGraph::GetVideoInfo(int* width, int* height, int* pixelFormat, int* aspectNum, int* aspectDen) const {
    for (size_t i = 0; i < tracks_declared_.size(); ++i) {
        auto const* vi = dynamic_cast<APVideoCodecInfo const*>(tracks_declared_[i].get());
        if (vi == nullptr) continue;
        if (width != nullptr) *width = vi->width;
        if (height != nullptr) *height = vi->height;
        if (pixelFormat != nullptr) *pixelFormat = vi->pixelFormat;
        if (aspectNum != nullptr) *aspectNum = vi->pixelARNum;
        if (aspectDen != nullptr) *aspectDen = vi->pixelARDen;
        return static_cast<int>(i);
    }
    return -1;
}

int FrameBufferGraph::AddAudioTrack(int sampleRate, int channels, int layout) {
    if (head() != nullptr) return -1;
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->codecID = 0;
    ai->sampleFormat = 1;  // AV_SAMPLE_FMT_S16
    ai->sampleRate = static_cast<uint32_t>(sampleRate);
    ai->channels = static_cast<uint8_t>(channels);
    int const index = tracks_.reserve(MediaIndexProvider::E_AUDIO_TRACK);
    if (index < 0) return index;
    ai->mediaIndex = static_cast<uint8_t>(index);
    tracks_declared_.push_back(ai);
    // The new record is already in the list, so the count includes it and count minus one is the
    // track's number among the audio tracks, starting at 0. The first track sets both
    // cms_audio_layout and cms_audio_layout_0, the second only cms_audio_layout_1, whatever video
    // or caption tracks lie between them.
    int audioTracks = 0;
    for (auto const& t : tracks_declared_) audioTracks += dynamic_cast<APAudioCodecInfo*>(t.get()) != nullptr;
    if (!clock_) {
        clock_ = ai;
        SetInt("cms_audio_layout", layout);
    }
    SetInt(qz_strfmt("cms_audio_layout_%d", audioTracks - 1).c_str(), layout);
    return index;
}

int FrameBufferGraph::AddCaptionTrack(int kind) {
    if (head() != nullptr) return -1;
    auto ci = std::make_shared<APCaptionInfo>();
    ci->subtype = static_cast<uint8_t>(kind);
    // Captions draw from the same index sequence as the other tracks: declared after one video and
    // one audio track, they get index 2.
    int const index = tracks_.reserve(MediaIndexProvider::E_CAPTION_TRACK);
    if (index < 0) return index;
    ci->mediaIndex = static_cast<uint8_t>(index);
    tracks_declared_.push_back(ci);
    return index;
}

// Adds up a share for each declared track, with a floor of 100. Audio is counted as one second of
// 1024-sample blocks at the clock's rate, even for a track with another rate: 48000 / 1024 =
// 46.875, rounded up to 47. One video and one audio track give 107, a caption track makes it 122,
// and video alone gives 60, raised to 100.
int FrameBufferGraph::GetQueueSize() const {
    double const rate = clock_ ? static_cast<double>(clock_->sampleRate) : 0.0;
    int size = 0;
    for (auto const& t : tracks_declared_) {
        if (dynamic_cast<APVideoCodecInfo const*>(t.get()) != nullptr) {
            size += 60;
        } else if (dynamic_cast<APAudioCodecInfo const*>(t.get()) != nullptr) {
            size += static_cast<int>(std::ceil(rate / 1024.0));
        } else {
            size += 15;
        }
    }
    size = std::max(size, 100);
    dlog("FrameBufferGraph using queue size of %d", size);
    return size;
}

TimedBreak* FrameBufferGraph::scheduler() const { return breaks_; }

void FrameBufferGraph::BuildGraph() {
    if (head() != nullptr) QZ_FAIL("The live graph is already built");
    // A session without audio still needs a clock for its timestamps and
    // windows: a placeholder track at 48 kHz, as a file without audio gets.
    // It carries no frames and no slice waits for its audio.
    if (!clock_) {
        // The placeholder takes a media index but is not added to tracks_declared_, so it adds
        // nothing to the head queue's size or to the census. It must be made only now, since an
        // audio track declared later would no longer become the clock.
        clock_ = quarlo::make_fake_audio_track(tracks_);
        trackChanges_.note(clock_->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK);
        placeholderClock_ = true;
    }
    bool const failover = live_graph_failover(client);
    // The census counts the pictures the input accepts (one video track)
    // and the time of the audio it accepts against what the slices hold; a
    // failover graph writes no slices. The placeholder clock carries no
    // frames. Audio is counted in samples, which the slices hold whole: a
    // track balances within one sample (the rounding of its sums to
    // microseconds). Audio out is the time inside each window of the samples
    // the host gave, so neither the padding that repeats audio at a window's
    // edges nor the silence the encoder fills frames with counts twice.
    census_.reset();
    int audioTracks = 0;
    for (auto const& t : tracks_declared_) {
        if (failover) break;
        if (auto const* vi = dynamic_cast<APVideoCodecInfo const*>(t.get())) {
            census_.declare(vi->mediaIndex, quarlo::MediaCensus::Kind::Video, "video");
        } else if (auto const* ai = dynamic_cast<APAudioCodecInfo const*>(t.get()); ai != nullptr && !(placeholderClock_ && ai == clock_.get())) {
            ++audioTracks;
            // The last argument is the allowed difference: one sample in microseconds, rounded up.
            // At 48000 Hz a sample lasts 20.83, so 21; at 44100 Hz it lasts 22.68, so 23. The max
            // keeps a rate of 0 from dividing by zero.
            census_.declare(ai->mediaIndex, quarlo::MediaCensus::Kind::Audio,
                            audioTracks == 1 ? "audio" : "audio " + std::to_string(audioTracks),
                            (1000000 + ai->sampleRate - 1) / std::max<long long>(ai->sampleRate, 1));
        }
    }
    // Only the presence of "enabled" is tested, not its value: whoever fills debugOverlay leaves
    // it null when overlays are off. isObject comes first because isMember may not be asked of
    // other kinds of JSON value.
    bool const overlays = debugOverlay.isObject() && debugOverlay.isMember("enabled");

    // Every component is made before any joins the graph, so that a
    // constructor that raises leaves the graph empty; the branch components,
    // whose constructors make their extra queues, come last.
    using Part = std::unique_ptr<QuarloComponent>;
    auto conditioner = std::make_unique<DolbyConditioner>("DolbyConditioner");
    // A stage that is switched off stays a null pointer here, and the add helper below passes over
    // it, so the chain closes up around it.
    Part previewStage = preview ? std::make_unique<Preview>() : nullptr;
    Part staticStage = staticServer ? std::make_unique<StaticHTTP>() : nullptr;
    auto analyzer = std::make_unique<Analyzer>();
    Part filter = sourceType == 1 ? std::make_unique<AVFilterGraphComponent>("AVFilterGraphComponent") : nullptr;
    auto reducer = std::make_unique<FramerateReducerComponent>(-1, false, "FramerateReducerComponent");
    auto topRay = std::make_unique<TopRayTransformComponent>("top_ray_transform");
    auto bug = std::make_unique<ImageBug>();
    Part livePreview = preview ? std::make_unique<LivePreview>() : nullptr;
    // The control component keeps working with the image bug through this raw pointer, so the bug
    // must be made first; both end up owned by the same graph.
    auto web = std::make_unique<WebComponent>(client, bug.get());
    Part command = commandsDisabled ? nullptr : std::make_unique<CommandReceiver>(client, "Command");
    Part nielsen = nielsenEnabled ? std::make_unique<NielsenScanner>(
                                        nielsenBreakout, live_graph_distributor(nielsenDistributor), nielsenLog)
                                  : nullptr;
    Part render608 = render608Mask_ != 0 ? std::make_unique<quarlo::Cea608ToSubs>("render_608", render608Mask_) : nullptr;
    Part teletext = !renderTeletextPages_.empty() ? std::make_unique<quarlo::TeletextToSubs>(
                                                        "render_teletext", renderTeletextPages_.c_str())
                                                  : nullptr;
    auto sync = std::make_unique<TrackSync>("dr_mode_track_sync");
    Part directOverlay = overlays ? std::make_unique<DebugOverlay>(debugOverlay, -1) : nullptr;
    auto directReducer = std::make_unique<FramerateReducerComponent>(-1, true, "dr_mode_framerate_reducer_component");
    auto directEncoder = std::make_unique<VideoEncoderComponent>(-1, -1, true, "dr_mode_video_encoder");
    // The direct branch's own reducer stands right before this encoder, so the pictures arrive
    // with their frame rate already reduced.
    directEncoder->picturesReduced = true;
    auto ccMuxer = std::make_unique<SeiCaptionInserter>(live_graph_transcode_request(), -1, "dr_mode_cc_muxer");
    auto rtmp = std::make_unique<RTMPServerComponent>("dr_rtmp_output", true);
    auto pelxPts = std::make_unique<quarlo::PelxPtsTransform>();
    auto pelxSync = std::make_unique<TrackSync>("pelx_cc_sync");
    auto pelxVtt = std::make_unique<quarlo::PelxVttUploader>();
    auto pelxRtmp = std::make_unique<RTMPServerComponent>("pelx_rtmp_output", false);
    Part scaler, dd2, dd6, flac, encoder, mux, upload, mainOverlay;
    std::unique_ptr<Dralox2> dralox;
    if (!failover) {
        scaler = std::make_unique<quarlo::DolbyAudioScaler>(gain, &elog);
        dd2 = std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, false, "dd2");
        dd6 = std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, true, "dd6");
        dralox = std::make_unique<Dralox2>();
        // Slices wait for subtitles only when the CEA-608 stage exists to produce them.
        if (render608Mask_ != 0) dralox->SetWaitForSubtitles(render608Buffer_);
        if (overlays) mainOverlay = std::make_unique<DebugOverlay>(debugOverlay, -1);
        flac = std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_FLAC, -1, true, "flac");
        auto videoEncoder = std::make_unique<VideoEncoderComponent>(-1, -1, false, "VideoEncoder");
        videoEncoder->picturesReduced = true;  // by the reducer for the same top ray
        encoder = std::move(videoEncoder);
        mux = std::make_unique<SSWriter>();
        upload = std::make_unique<DeliverSwitcher>(client, quarlo::default_deliver_factory());
    }
    auto status = std::make_unique<StatusComponent>(client);
    auto router = std::make_unique<RoutingComponent>("dr_mode", "rtmp");
    router->AddOutput("pelx", 10, false);
    // The fork is needed only when there are two branches. In failover the sync's output feeds the
    // direct branch straight away.
    std::unique_ptr<BypassComponent> bypass = failover ? nullptr : std::make_unique<BypassComponent>("dr_mode", "off", 10);

    // From here on nothing raises; the graph owns each component it is given.
    auto add = [this](auto& c, int capacity, Queue* in = nullptr, Queue* out = nullptr) -> Queue* {
        // A given in or out queue overrides the default link, which is to the component added just
        // before; the order of the calls below is therefore the order of the chain. release()
        // gives up ownership as the graph takes it, leaving the caller's pointer null.
        if (!c) return nullptr;
        return AddComponent(c.release(), capacity, in, out);
    };
    add(conditioner, 5, new Queue(GetQueueSize()));
    add(previewStage, 5);
    add(staticStage, 5);
    add(analyzer, 5);
    add(filter, 5);
    add(reducer, 10);
    add(topRay, 10);
    add(bug, 10);
    add(livePreview, 5);
    // Taken before add empties the pointer; the bypass and the router below are saved first for
    // the same reason.
    breaks_ = web.get();
    add(web, 5);
    add(command, 5);
    add(nielsen, 1);
    add(render608, 10);
    add(teletext, 10);
    Queue* synced = add(sync, 1052);
    Queue* offRoute = nullptr;
    Queue* direct = synced;
    // The bypass has two outputs: its main queue leads to slicing and is kept in offRoute until
    // that branch is added, while output 1 leads to the direct branch.
    if (bypass) {
        BypassComponent* b = bypass.get();
        offRoute = add(bypass, 10);
        direct = b->QueueNum(1);
    }
    if (directOverlay) direct = add(directOverlay, 5, direct);
    add(directReducer, 10, direct);
    add(directEncoder, 10);
    add(ccMuxer, 10);
    RoutingComponent* routes = router.get();
    add(router, 10);
    Queue* final = add(rtmp, 10);
    // Output 1 of the router is the "pelx" route added above; without this explicit queue the
    // stage would read what the RTMP output has passed on.
    add(pelxPts, 10, routes->QueueNum(1));
    add(pelxSync, 10);
    add(pelxVtt, 10);
    // Beside a slicing branch this path ends in the final queue directly. In failover it gets a
    // queue of its own, which the status component reads instead of the delivery's.
    Queue* directEnd = add(pelxRtmp, 10, nullptr, failover ? nullptr : final);
    Queue* toStatus = directEnd;
    if (!failover) {
        add(scaler, 10, offRoute);
        add(dd2, 10);
        add(dd6, 10);
        add(dralox, 10);
        add(mainOverlay, 5);
        add(flac, 480);
        add(encoder, 10);
        // The name "backlog" is the key SetInt matches below, so the two must change together. The
        // delivery, added next, reads this queue: when 80 items wait for it, the next put raises
        // the flag.
        add(mux, 0, nullptr, new NotifierQueue(this, "backlog", 80));
        toStatus = add(upload, 1);
    }
    add(status, 0, toStatus, final);
}

// Keys handled here are still passed on to the base. The preview, static server and Nielsen
// switches are read once by BuildGraph and change nothing in a chain already built. The backlog
// key arrives from the threads that put into and get from the slice queue, hence the atomic flag.
void FrameBufferGraph::SetInt(char const* key, long long value) {
    std::string const k = key != nullptr ? key : "";
    if (k == "vuskStart") vuskStart_ = value;
    if (k == "preview") preview = value != 0;
    if (k == "static_server") staticServer = value != 0;
    if (k == "enableNielsen") nielsenEnabled = value != 0;
    // Sets the counter to the given value, which need not be 0.
    if (k == "reset_dropped_frames") dropped_ = value;
    if (k == "backlog") {
        backlog_ = value != 0;
        if (value != 0) {
            elog("Slice upload backlog has grown too large. Frames will drop until uploading has caught up");
            elog("Check your egress bandwidth");
        } else {
            elog("Slice uploading has caught up; resuming capture");
        }
    }
    Graph::SetInt(key, value);
}

// The base is asked first, so a key it can answer wins over the same name here; its QueryFailed
// only means that the search goes on below.
long long FrameBufferGraph::QueryInt(char const* key) {
    try {
        return Graph::QueryInt(key);
    } catch (QueryFailed const&) {
    }
    std::string const k = key != nullptr ? key : "";
    if (k == "sampleRate" && clock_) return clock_->sampleRate;
    // The last capture time is in clock ticks and the division drops the fraction: 100000 ticks at
    // 48000 Hz answer 2 seconds. With no clock, or a rate of 0, the question fails like an unknown
    // key.
    if (k == "duration" && clock_ && clock_->sampleRate != 0) return lastCapturePts_ / clock_->sampleRate;
    if (k == "dropped") return dropped_;
    if (k == "dropped_since_last") {
        int64_t const now = dropped_;
        // The total is read once, then both compared and stored, so a drop counted meanwhile shows
        // up in the next answer. With 10 at the last question and 25 now, the answer is 15; asked
        // again at once, it is 0.
        return now - droppedAtLastQuestion_.exchange(now);
    }
    if (k == "lastCapturePTS") return lastCapturePts_;
    throw QueryFailed(k);
}

double FrameBufferGraph::QueryDouble(char const* key) {
    try {
        return Graph::QueryDouble(key);
    } catch (QueryFailed const&) {
    }
    std::string const k = key != nullptr ? key : "";
    // The key must match this text exactly, parentheses included.
    if (k == "framerate_estimator_.estimate_fps()") return estimator_->estimate_fps();
    throw QueryFailed(k);
}
