/*
 * Pairs the pictures that come out of the decoders with the compressed messages that went in, so
 * that flags and metadata survive decoding. Consume queues each message under its media index
 * before it decodes; the pictures return through FrameReady, maybe later and on another thread,
 * and each leaves in a copy of the message it belongs to. One lock guards the queues, the sets of
 * waiting packet times and the output codec infos, and it is released around decoding and sending.
 * Cleanup has to drain the decoders before it reports what is still waiting and releases the
 * queues.
 */
#include "codecs/video_decoder_component.h"

#include <stdexcept>

#include "core/exception.h"
#include "core/utils.h"
#include "media/audio_trim.h"
#include "media/slicehelper.h"
#include "net/profile.h"

namespace {
char const* const kVideoDecoderEditCut = "cut by the source's edit list";
}  // namespace

VideoDecoderCallback::VideoDecoderCallback(VideoDecoderComponent* owner, long long timescale,
                                           std::shared_ptr<APVideoCodecInfo> const& in,
                                           std::shared_ptr<APVideoCodecInfo> const& out, bool hwDecode,
                                           bool swOutput, QuarloDeinterlaceType deinterlace,
                                           QuarloFieldOrder fieldOrder)
    : VideoDecoder(timescale, in, out, hwDecode, swOutput, nullptr, deinterlace, fieldOrder, false), owner_(owner) {}

// The base destructor could no longer reach this class's FrameReady, so the decoder is closed
// while the object is still whole.
VideoDecoderCallback::~VideoDecoderCallback() { CloseDecoder(); }

void VideoDecoderCallback::FrameReady(APFrame* frame) { owner_->FrameReady(frame); }

VideoDecoderComponent::VideoDecoderComponent(bool swOutput, char const* name)
    : QuarloComponent(name), swOutput_(swOutput) {}

VideoDecoderComponent::~VideoDecoderComponent() {
    // The decoders' threads call back into this component: they go first.
    decoders_.clear();
    for (auto& [index, queue] : frames_) {
        for (GraphMessage* m : queue) {
            if (m->frame) {
                log("left over frame with pts %lli dts %lli\n", static_cast<long long>(m->frame->pts),
                    static_cast<long long>(m->frame->dts));
            }
            m->Decref();
        }
    }
    frames_.clear();
}

// make_decoder reads the profile once per media index, so a later profile changes only the size of
// decoders not yet made.
void VideoDecoderComponent::SetStr(char const* key, char const* value) {
    if (std::string(key) == "profileStr" && value != nullptr) profile_ = std::make_shared<Profile>(value, 0, true);
}

void VideoDecoderComponent::SetInt(char const* key, long long value) {
    std::string const k = key;
    if (k == "deinterlace") deinterlace_ = static_cast<QuarloDeinterlaceType>(value);
    if (k == "deinterlaceFieldOrder") fieldOrder_ = static_cast<QuarloFieldOrder>(value);
}

std::shared_ptr<VideoDecoderCallback> VideoDecoderComponent::make_decoder(GraphMessage const* m) {
    // Without a usable sample rate the times are read at 48000 ticks a second; FrameReady and the
    // reports fall back to the same number.
    long long const timescale = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
    auto out = std::shared_ptr<APVideoCodecInfo>(m->vi->Copy());
    out->MakeSquarePixels();
    out->codecID = 0;
    out->pixelFormat = 0xFFFF;  // taken from the first picture
    ProfileRay const* ray = nullptr;
    if (profile_) {
        if (profile_->ray_count <= 0 || profile_->rays == nullptr) throw std::runtime_error("Profile has no rays");
        // The output size is fitted to the last ray of the profile alone; without a profile it
        // stays as MakeSquarePixels leaves it.
        ray = profile_->rays[profile_->ray_count - 1];
        int w = 0;
        int h = 0;
        ScaleDimensions(m->vi->width, m->vi->height, ray->maxW, ray->maxH, m->vi->pixelARNum, m->vi->pixelARDen, &w,
                        &h);
        out->width = static_cast<uint16_t>(w);
        out->height = static_cast<uint16_t>(h);
    }
    {
        ScopeLock g(shared_);
        outInfos_[m->frame->mediaIndex] = out;
    }
    bool const hw = graph != nullptr && graph->hwdec_;
    auto dec = std::make_shared<VideoDecoderCallback>(this, timescale, m->vi, out, hw, swOutput_, deinterlace_,
                                                      fieldOrder_);
    if (graph != nullptr) {
        dec->overrideSpecs = graph->specs_;
        dec->set_colour_settings(graph->cspXform_);
    }
    if (ray != nullptr) dec->change_target_specs(ray->csp.c_str(), out->width, out->height);
    return dec;
}

void VideoDecoderComponent::Consume(GraphMessage* m) {
    if (!m->IsVideo() || m->vi->codecID == 0) {
        Put(m);
        return;
    }
    // The message is kept until its picture comes out, and its flags and
    // meta are moved to that picture then: a message other branches share
    // (a fan-out hands them the same one) is kept as a copy of its own, so
    // that they never see it change.
    if (m->Refcount() > 1) {
        GraphMessage* own = m->CopyWithFrame(nullptr);
        own->frame = m->frame;
        m->Decref();
        m = own;
    }
    int const index = m->frame->mediaIndex;
    auto found = decoders_.find(index);
    if (found == decoders_.end()) found = decoders_.emplace(index, make_decoder(m)).first;
    // Once the message is in the queue, FrameReady may release it from the decoder's thread, so
    // the frame needs this reference of its own until Decode is through.
    std::shared_ptr<APFrame> const frame = m->frame;
    {
        ScopeLock g(shared_);
        if (m->ai) audioInfo_ = m->ai;
        // Queued before Decode, since the picture may come back during that call. A packet's time
        // goes into one set or the other, so a picture cut by the edit list is never reported as
        // undecodable.
        frames_[index].push_back(m);
        if (quarlo::edit_cut(*frame)) {
            editCut_[index].insert(frame->pts);
        } else if (graph != nullptr && graph->census_.declared(index)) {
            undecoded_[index].insert(frame->pts);
        }
    }
    // Decoding may wait for the post-processing thread, which takes the lock.
    found->second->Decode(frame.get(), 0);
}

void VideoDecoderComponent::FrameReady(APFrame* f) {
    std::unique_ptr<APFrame> frame(f);
    GraphMessage* out = nullptr;
    {
        ScopeLock g(shared_);
        long long const rate = audioInfo_ && audioInfo_->sampleRate != 0 ? audioInfo_->sampleRate : 48000;
        int64_t const t = frame->pts;
        // A step of more than one second between pictures is only logged. Times at different rates
        // cannot be compared directly, so a change of rate skips the test.
        if (lastPts_ != INT64_MIN && rate == lastRate_ && t - lastPts_ > rate) {
            log("[VideoDecoderComponent] detected large gap in PTS, %lld(%s) - %lld(%s) = %lld(%s)",
                static_cast<long long>(t), quarlo::hms_text(t, rate).c_str(), static_cast<long long>(lastPts_),
                quarlo::hms_text(lastPts_, rate).c_str(), static_cast<long long>(t - lastPts_),
                quarlo::hms_text(t - lastPts_, rate).c_str());
        }
        auto const cut = editCut_.find(frame->mediaIndex);
        if (cut != editCut_.end()) {
            // The lookup needs the exact time, and one erase removes one entry, so two packets at
            // the same time drop one picture each. The message stays queued, and its flags and
            // metadata go to a later picture.
            auto const it = cut->second.find(t);
            if (it != cut->second.end()) {
                // Decoded for the pictures after it; the edit list leaves it out.
                cut->second.erase(it);
                if (graph != nullptr && graph->census_.declared(frame->mediaIndex)) {
                    graph->census_.add_left_out(frame->mediaIndex, 1, kVideoDecoderEditCut,
                                                quarlo::MediaCensus::at(quarlo::Time(t, rate)));
                }
                return;
            }
        }
        lastPts_ = t;
        lastRate_ = rate;
        count_picture(frame->mediaIndex, t);

        std::deque<GraphMessage*>& frames = frames_[frame->mediaIndex];
        if (!frames.empty()) {
            // Messages whose decode time lies before the picture are folded into the next one and
            // released. With decode times 0, 3000 and 6000 queued and a picture at 3000, message 0
            // is merged into message 3000, which becomes the head. The last message is never
            // removed, so a second picture from the same packet still finds one to copy.
            while (frames.size() >= 2 && frames.front()->frame && frames.front()->frame->dts < frame->pts) {
                GraphMessage* head = frames.front();
                frames.pop_front();
                GraphMessage* next = frames.front();
                QZ_ASSERT(head != next);
                next->CopyFlags(head);
                Json::Value const meta = head->GetMeta();
                {
                    ScopeLock ml(next->lock);
                    UpdateJSONDict(next->meta, meta);
                }
                head->Decref();
            }
            GraphMessage* head = frames.front();
            out = head->CopyWithFrame(nullptr);
            // The picture's copy has taken the flags and metadata; the head stays queued and is
            // emptied so that the next picture copied from it does not repeat them.
            head->ClearFlags();
            ScopeLock ml(head->lock);
            head->meta = Json::Value();
        } else {
            log("no pre-decoder frame with pts %lld", static_cast<long long>(frame->pts));
            out = new GraphMessage();
            out->ai = audioInfo_;
        }
        out->frame = std::shared_ptr<APFrame>(frame.release());

        if (out->frame->avfrm) {
            quarlo::AvFrm const& pic = *out->frame->avfrm;
            if (!lastColour_) {
                lastColour_ = std::make_shared<quarlo::AvFrmSpecs>(pic);
            } else if (lastColour_->colorspace != pic.colorspace || lastColour_->color_range != pic.color_range ||
                       lastColour_->color_primaries != pic.color_primaries || lastColour_->color_trc != pic.color_trc) {
                // A change of colour marks the message as a discontinuity, which
                // VideoEncoderComponent::dispatch answers with a key picture when the message has
                // no time marker.
                out->discont = 1;
                *lastColour_ = quarlo::AvFrmSpecs(pic);
            }
            auto& info = outInfos_[out->frame->mediaIndex];
            if (!info) info = std::make_shared<APVideoCodecInfo>();
            if (info->pixelFormat != static_cast<uint16_t>(pic.format)) {
                // Messages already sent share the old info, so a change goes into a fresh copy and
                // never into the one they hold.
                info = std::shared_ptr<APVideoCodecInfo>(info->Copy());
                info->pixelFormat = static_cast<uint16_t>(pic.format);
            }
            // Two references to one hardware context are different AVBufferRef objects, so the
            // data they point to is compared.
            bool const same_ctx = (info->hw_frames_ctx == nullptr && pic.hw_frames_ctx == nullptr) ||
                                  (info->hw_frames_ctx != nullptr && pic.hw_frames_ctx != nullptr &&
                                   info->hw_frames_ctx->data == pic.hw_frames_ctx->data);
            if (!same_ctx) {
                info = std::shared_ptr<APVideoCodecInfo>(info->Copy());
                // av_buffer_unref also sets the pointer to null, which is what a picture without a
                // hardware context needs.
                av_buffer_unref(&info->hw_frames_ctx);
                if (pic.hw_frames_ctx != nullptr) info->hw_frames_ctx = av_buffer_ref(pic.hw_frames_ctx);
            }
            out->vi = info;
        } else {
            out->vi = outInfos_[out->frame->mediaIndex];
        }
    }
    Put(out);
}

// A picture out of the decoder answers the packet of its time or, where the
// decoder retimed it, the earliest one still waiting. A decoder that makes
// two pictures of one packet (a field pair deinterlaced to both fields)
// makes more pictures than the source held: the census counts them in.
void VideoDecoderComponent::count_picture(int index, int64_t pts) {
    auto found = undecoded_.find(index);
    // Entries exist only for tracks declared to a graph's census, so past this line graph is not
    // null.
    if (found == undecoded_.end()) return;
    std::multiset<int64_t>& waiting = found->second;
    long long const rate = audioInfo_ && audioInfo_->sampleRate != 0 ? audioInfo_->sampleRate : 48000;
    // With 0 and 3000 waiting, a picture at 1500 matches neither and answers 0: the census takes
    // one off at 0 and adds one at 1500. The next picture, at 3000, matches exactly; a third finds
    // nothing waiting and is counted as extra.
    auto it = waiting.find(pts);
    if (it == waiting.end()) it = waiting.begin();
    if (it != waiting.end()) {
        // Read where its packet said; shown where the decoder puts it (a
        // container without presentation times gave its decode time).
        if (*it != pts) {
            graph->census_.add_in(index, -1, quarlo::MediaCensus::at(quarlo::Time(*it, rate)));
            graph->census_.add_in(index, 1, quarlo::MediaCensus::at(quarlo::Time(pts, rate)));
        }
        waiting.erase(it);
    } else {
        graph->census_.add_in(index, 1, quarlo::MediaCensus::at(quarlo::Time(pts, rate)));
    }
}

// Packets whose pictures never came out: the decoder refused them.
void VideoDecoderComponent::report_undecoded() {
    long long const rate = audioInfo_ && audioInfo_->sampleRate != 0 ? audioInfo_->sampleRate : 48000;
    for (auto& [index, waiting] : editCut_) {
        if (graph != nullptr && graph->census_.declared(index)) {
            for (int64_t const t : waiting) {
                graph->census_.add_left_out(index, 1, kVideoDecoderEditCut, quarlo::MediaCensus::at(quarlo::Time(t, rate)));
            }
        }
        waiting.clear();
    }
    for (auto& [index, waiting] : undecoded_) {
        if (waiting.empty()) continue;
        log("%zu pictures of track %d could not be decoded (%s to %s)", waiting.size(), index,
            quarlo::hms_text(*waiting.begin(), rate).c_str(), quarlo::hms_text(*waiting.rbegin(), rate).c_str());
        // Each at its own time; the loss's span covers them all.
        for (int64_t const t : waiting) {
            graph->census_.add_lost(index, 1, "could not be decoded", quarlo::Time(t, rate), quarlo::Time(t, rate));
        }
        waiting.clear();
    }
}

void VideoDecoderComponent::Cleanup() {
    // The lock must not be held here: the last pictures come back through FrameReady, which takes
    // it.
    for (auto& [index, dec] : decoders_) dec->Decode(nullptr, 0);
    decoders_.clear();
    ScopeLock g(shared_);
    report_undecoded();
    for (auto& [index, queue] : frames_) {
        for (GraphMessage* m : queue) m->Decref();
    }
    frames_.clear();
    lastPts_ = INT64_MIN;
}
