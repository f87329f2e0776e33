/*
 * Turns decoded pictures in a filter chain that is kept from one picture to the next. Consume
 * builds the filter text from the stored turn count and the picture's sample aspect, drains the
 * chain when it no longer suits the picture, and pushes the picture in. Finished pictures are then
 * pulled and sent on with the description in outVi_, which may be replaced only after the drain,
 * because pictures still in the old chain belong to the old description.
 */
#include "video/rotate.h"

#include <cstring>

#include "core/exception.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"
#include "video/filter_step.h"
#include "video/video_task_utils.h"

Rotate::Rotate() : QuarloComponent("Rotate") {}

Rotate::~Rotate() = default;

void Rotate::SetInt(char const* key, long long value) {
    if (key == nullptr || std::strcmp(key, "rotate") != 0) return;
    // -90 turns like 270, with the size swapped to match.
    ScopeLock guard(lock);
    // The remainder keeps the sign in C++, hence the added 360: -450 gives -90, then 270, then 3
    // turns. The division rounds down, so 100 degrees count as 1 turn.
    turns_ = static_cast<int>((((value % 360) + 360) % 360) / 90);
}

std::string Rotate::filter_text(int turns, AVRational sar) {
    std::string text = "rotate=a=(PI*" + std::to_string(turns) + ")/2";
    // An odd turn swaps the sides, so the sample aspect is inverted too: 4:3 becomes 3/4. An unset
    // aspect adds no setsar.
    if (turns % 2 == 1) {
        text += ":ow=ih:oh=iw";
        if (sar.num != 0 && sar.den != 0) text += ",setsar=" + std::to_string(sar.den) + "/" + std::to_string(sar.num);
    }
    return text;
}

void Rotate::Consume(GraphMessage* m) {
    int turns = 0;
    {
        ScopeLock guard(lock);
        turns = turns_;
    }
    // Pictures without an audio description and a positive sample rate pass unrotated, so
    // chain_time_base never needs its fallback here.
    bool const picture = turns % 4 != 0 && !m->IsEncoded() && m->vi && m->frame &&
                         m->frame->mediaIndex == m->vi->mediaIndex &&
                         (!m->frame->data.empty() || m->frame->avfrm) && m->ai && m->ai->sampleRate > 0;
    if (!picture) {
        Put(m);
        return;
    }
    // Owned until its picture is in the chain, so a failure cannot leak it.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    // A picture over raw bytes becomes a counted copy, which the chain may keep.
    quarlo::AvFrm in(*quarlo::get_avfrm(*m->frame, *m->vi));
    std::string const text = filter_text(turns, in.sample_aspect_ratio);
    bool drained = false;
    if (chain_.has_graph() && !chain_.same_traits(in, outSpecs_, text.c_str())) {
        chain_.push(nullptr);
        output_buffered_frames(m);
        drained = true;
    }
    if (drained || !outVi_) {
        if (turns % 2 == 1) {
            // The message's description is shared, so a copy is changed: 1920x1080 at 4:3 becomes
            // 1080x1920 at 3:4.
            std::shared_ptr<APVideoCodecInfo> swapped(m->vi->Copy());
            std::swap(swapped->width, swapped->height);
            std::swap(swapped->pixelARNum, swapped->pixelARDen);
            outVi_ = swapped;
        } else {
            outVi_ = m->vi;
        }
    }
    if (outSpecs_.format != in.format || outSpecs_.width != outVi_->width || outSpecs_.height != outVi_->height) {
        outSpecs_ = quarlo::change_specs(quarlo::AvFrmSpecs(in), static_cast<AVPixelFormat>(in.format), outVi_->width,
                                         outVi_->height);
    }
    AVRational const timeBase = quarlo::chain_time_base(m);
    in.pts = m->frame->pts;
    // The pictures leave in copies of the message, without its frame.
    GraphMessage* mine = owned.release();
    quarlo::AutoRefPtr<GraphMessage> templ = quarlo::push_to_chain(chain_, in, timeBase, outSpecs_,
                                                                   quarlo::VideoFilterChain::none, text.c_str(),
                                                                   "Rotate", mine);
    output_buffered_frames(templ.get());
}

void Rotate::output_buffered_frames(GraphMessage const* templ) {
    if (!outVi_) return;
    while (std::shared_ptr<quarlo::AvFrm> frame = quarlo::pull_from_chain(chain_)) {
        if (outVi_->get_pix_fmt() != frame->format) {
            // Messages already sent hold the old outVi_, so a format change goes into a new copy.
            std::shared_ptr<APVideoCodecInfo> changed(outVi_->Copy());
            changed->pixelFormat = static_cast<uint16_t>(frame->format);
            outVi_ = changed;
        }
        GraphMessage* out = templ->CopyWithFrame(WrapFrame(frame, outVi_->mediaIndex, "Rotate", false));
        out->vi = outVi_;
        Put(out);
    }
}
