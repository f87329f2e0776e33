/*
 * Runs decoded pictures through a filter chain and sends each result in a copy of a message.
 * Consume pushes a picture in, and OutputBufferedFrames pulls whatever the chain has ready, so the
 * number leaving per message varies. A change of picture traits drains the old filter graph before
 * the next one is set up, and Cleanup drains the last one. vi_ starts as the first picture's info
 * and then follows the format of the pictures that come out.
 */
#include "graph/avfiltergraph.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
}

#include "core/exception.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/ff_error.h"
#include "media/frame_convert.h"
#include "media/quarlo_filter_texts.h"

AVFilterGraphComponent::AVFilterGraphComponent(char const* name) : QuarloComponent(name) {
    chain_.threads_ = 0;
}

AVFilterGraphComponent::~AVFilterGraphComponent() = default;

void AVFilterGraphComponent::Init() {}

void AVFilterGraphComponent::Consume(GraphMessage* m) {
    // ai is required as well, because its sampleRate supplies the time base of the picture's pts.
    if (!m->vi || !m->frame || m->frame->mediaIndex != m->vi->mediaIndex || !m->ai) {
        Put(m);
        return;
    }
    // Kept because Cleanup has no consumed message at hand and builds its carrier from these two.
    if (!vi_ && !ai_) {
        vi_ = m->vi;
        ai_ = m->ai;
    }
    if (deinterlace_ == QuarloDeinterlaceNone) {
        Put(m);
        return;
    }

    // Released when the picture is refused or the chain fails below; once
    // the picture is in the chain its copies carry the message on.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    APFrame const& frame = *m->frame;
    APVideoCodecInfo const& vi = *m->vi;
    quarlo::AvFrm picture;
    if (frame.avfrm) {
        picture = *frame.avfrm;
    } else {
        // The single memcpy below relies on the buffer being one block of size bytes from data[0];
        // unpadded 1920x1080 yuv420p takes 3110400.
        int const size = picture.alloc_video_buffers(vi.get_pix_fmt(), vi.width, vi.height, 1);
        if (size < 0) QZ_FAIL_AV(size);
        size_t const held = frame.data.size();
        if (held < static_cast<size_t>(size)) {
            // The rest of the picture would be whatever the new buffers held,
            // and it would go on to encoding: the message is refused.
            QZ_FAIL("AVFilterGraphComponent: expected buffer size %i, received %ju", size,
                    static_cast<uintmax_t>(held));
        }
        std::memcpy(picture.data[0], frame.data.bytes(), static_cast<size_t>(size));
    }

    bool const interlaced = (frame.flags & AP_FRAME_INTERLACED) != 0;
    picture.pts = frame.pts;
    picture.interlaced_frame = interlaced ? 1 : 0;
    // 480-line video is bottom field first.
    picture.top_field_first = vi.height != 480 ? 1 : 0;

    // A progressive picture keeps this type but still goes through the chain, so it cannot
    // overtake pictures held back there.
    int type = QuarloDeinterlaceNone;
    if (interlaced) {
        type = deinterlace_ == QuarloDeinterlaceUnset ? QuarloDeinterlaceGood : deinterlace_;
        if (picture.hw_frames_ctx != nullptr) picture.hwframe_transfer_data();
    }

    quarlo::AvFrmSpecs target = graph != nullptr ? graph->specs_ : quarlo::AvFrmSpecs();
    target.override_with(quarlo::AvFrmSpecs(picture)).guess_missing_specs();
    std::string const filters =
        quarlo::deint_filter_chain(picture.width, picture.height, static_cast<QuarloDeinterlaceType>(type),
                                   picture.width, picture.height, static_cast<QuarloFieldOrder>(field_order_), nullptr);

    // The frames of the old graph leave before a new one is built.
    if (chain_.has_graph() && !chain_.same_traits(picture, target, filters.c_str())) {
        // A null picture marks the end of input and makes the chain give up what it holds. Those
        // older pictures travel in copies of the new message.
        chain_.push(nullptr);
        OutputBufferedFrames(m);
    }
    // pts counts audio sample ticks: at 48000, a pts of 96000 is two seconds.
    AVRational const time_base{1, static_cast<int>(m->ai->sampleRate)};
    if (chain_.setup(picture, time_base, target, quarlo::VideoFilterChain::scale, filters.c_str())) {
        dlog("AVFilterGraphComponent filters: %s", chain_.filters_desc().c_str());
    }
    chain_.push(&picture);

    // The consumed message is not passed on; the pictures that come out
    // travel in copies of it.
    m = owned.release();
    quarlo::AutoRefPtr<GraphMessage> copy = quarlo::decref(m);
    // The input frame is no longer needed; each output message gets its own through CopyWithFrame.
    copy->frame.reset();
    OutputBufferedFrames(copy.get());
}

void AVFilterGraphComponent::OutputBufferedFrames(GraphMessage const* m) {
    if (m == nullptr || !m->ai || !m->vi) {
        QZ_ASSERT(false);
        return;
    }
    if (vi_) QZ_ASSERT(vi_->mediaIndex == m->vi->mediaIndex);
    Json::Value const meta = m->GetMeta();
    if (meta.isObject()) UpdateJSONDict(pending_meta_, meta);
    if (!vi_) return;  // nothing was ever built

    for (;;) {
        auto frame = std::make_shared<quarlo::AvFrm>();
        AVRational time_base{0, 1};
        if (!chain_.pull(frame.get(), time_base)) break;

        if (frame->get_pix_fmt() != vi_->get_pix_fmt()) {
            // Messages already sent share the old vi_, so a changed format goes into a copy and
            // leaves theirs as it was.
            std::shared_ptr<APVideoCodecInfo> changed(vi_->Copy());
            changed->pixelFormat = static_cast<uint16_t>(frame->format);
            av_buffer_unref(&changed->hw_frames_ctx);
            if (frame->hw_frames_ctx != nullptr) changed->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
            vi_ = changed;
        }
        // Back onto the engine's clock: the filters may change the time base.
        if (frame->pts != AV_NOPTS_VALUE) frame->pts = av_rescale_q(frame->pts, time_base, chain_.time_base());

        APFrame* wrapped = WrapFrame(frame, vi_->mediaIndex, "AVFilterGraphComponent", false);
        GraphMessage* out = m->CopyWithFrame(wrapped);
        out->vi = vi_;
        {
            ScopeLock guard(out->lock);
            out->meta = pending_meta_;
        }
        // When one message yields two pictures, the first takes the gathered meta and the second
        // goes without.
        pending_meta_ = Json::Value();
        Put(out);
    }
}

// Runs on the halting message, before it is passed on, so the held pictures still leave ahead of
// it. Without a filter graph there is nothing to drain.
void AVFilterGraphComponent::Cleanup() {
    if (!chain_.has_graph()) return;
    QZ_ASSERT(vi_ && ai_);
    chain_.push(nullptr);
    auto* last = new GraphMessage();
    last->vi = vi_;
    last->ai = ai_;
    OutputBufferedFrames(last);
    last->Decref();
    chain_.reset();
}

// While fps_ is 0 the question is left to other components. With one frame per field, 25 is
// answered as 50.
bool AVFilterGraphComponent::QueryDouble(char const* key, double& out) {
    if (std::strcmp(key, "fps") != 0 || fps_ == 0.0) return false;
    // One frame per field doubles the rate.
    out = deinterlace_ == QuarloDeinterlaceDoubler ? fps_ * 2 : fps_;
    return true;
}

// The graph offers each setting to its whole chain, so unknown keys are ignored.
void AVFilterGraphComponent::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "deinterlace") == 0) {
        deinterlace_ = static_cast<int>(value);
    } else if (std::strcmp(key, "deinterlaceFieldOrder") == 0) {
        field_order_ = static_cast<int>(value);
    }
}

void AVFilterGraphComponent::SetDouble(char const* key, double value) {
    if (std::strcmp(key, "fps") == 0) fps_ = value;
}
