/*
 * Converts pictures in parallel and sends them on in arrival order. push works out the target and
 * deals each picture to the next worker in turn; xform converts it on that worker's own chain,
 * then waits until the worker before has pushed. The round robin through next_ and the turn in
 * last_pushed_ must therefore stay in step. Pictures that need no conversion leave through pass,
 * which drains the workers first. A worker's failure is kept and raised later on the component's
 * thread.
 */
#include "video/top_ray_transform_component.h"

#include <algorithm>

extern "C" {
#include <libavutil/buffer.h>
}

#include "core/exception.h"
#include "core/utils.h"
#include "graph/message_hw_download.h"
#include "media/frame_convert.h"
#include "video/video_task_utils.h"

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;

namespace {

bool same_colours(AvFrmSpecs const& a, AvFrmSpecs const& b) {
    return a.colorspace == b.colorspace && a.color_range == b.color_range && a.color_primaries == b.color_primaries &&
           a.color_trc == b.color_trc;
}

// One picture on its way to the top ray, with the target as it was when the
// picture arrived.
class TopRayXform : public quarlo::Worker::Task {
public:
    // The false makes message_ take over the caller's reference instead of adding one, so the
    // message is released with the task.
    TopRayXform(TopRayTransform& t, GraphMessage* m, AvFrm const& picture, AvFrmSpecs const& target,
                std::shared_ptr<APVideoCodecInfo> vi)
        : t_(t), message_(m, false), picture_(picture), target_(target), vi_(std::move(vi)) {}
    void execute(quarlo::Worker const& worker) override {
        t_.xform(static_cast<int>(worker.index()), message_.get(), picture_, target_, vi_);
    }

private:
    TopRayTransform& t_;
    quarlo::AutoRefPtr<GraphMessage> message_;
    AvFrm picture_;
    AvFrmSpecs target_;
    std::shared_ptr<APVideoCodecInfo> vi_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TopRayTransform

TopRayTransform::TopRayTransform(QuarloComponent& owner, unsigned workers) : owner_(owner) {
    unsigned const n = workers != 0 ? workers : static_cast<unsigned>(std::min(CountCores(), 8));
    for (unsigned i = 0; i < n; ++i) {
        std::string const name = qz_strfmt("TopRayTransform::workers_[%i]", static_cast<int>(i));
        auto worker = std::make_shared<quarlo::Worker>(i, n, name.c_str());
        worker->set_queue_size_limit(1);
        workers_.push_back(worker);
        chains_.push_back(std::make_shared<quarlo::VideoFilterChain>());
    }
    // Worker 0 gets the first picture, so the last worker is recorded as having just pushed. With
    // 4 workers that is 3, the value worker 0 waits for.
    set_turn(static_cast<int>(n) - 1);
}

TopRayTransform::~TopRayTransform() {
    wait_until_finished();
    // The threads must end here: chains_ and failure_ are declared after workers_ and would be
    // destroyed before it, while a task uses both.
    workers_.clear();
}

void TopRayTransform::init(quarlo::ColorspaceTransformSettings const& settings) {
    // No lock is taken, so this has to run while no picture is being converted.
    for (auto& chain : chains_) chain->settings_ = settings;
}

void TopRayTransform::wait_until_finished() {
    // Waiting in index order cannot stall: a worker that waits for its turn is released by the
    // others, not by this thread.
    for (auto& worker : workers_) worker->wait_until_finished();
}

void TopRayTransform::set_top_ray(ProfileRay const& ray) {
    ScopeLock guard(lock_);
    wait_until_finished();
    top_ray_ = ray;
    out_vi_.reset();
    // next_ and the turn are reset together, after the drain. Resetting only one would leave the
    // next worker waiting for a turn that does not come.
    next_ = 0;
    set_turn(static_cast<int>(workers_.size()) - 1);
}

void TopRayTransform::cleanup() {
    {
        ScopeLock guard(lock_);
        wait_until_finished();
    }
    // Raised only after the drain, so that a failure of the last pictures is reported too.
    raise_failure();
}

void TopRayTransform::keep_failure(std::string const& text) { failure_.keep(text); }

void TopRayTransform::raise_failure() { failure_.raise("TopRayTransform"); }

void TopRayTransform::pass(GraphMessage* m) {
    // Converted pictures still in flight leave first.
    wait_until_finished();
    // next_ and last_pushed_ stay as they are, so the next converted picture still finds its
    // worker's turn due.
    owner_.Push(owner_.outQ, m);
}

AvFrmSpecs TopRayTransform::filled_specs(AvFrm const& picture) const {
    // The order sets the precedence: the picture's own values override those of the graph, and
    // only what is still missing is guessed.
    AvFrmSpecs specs = owner_.graph != nullptr ? owner_.graph->specs_ : AvFrmSpecs();
    specs.override_with(AvFrmSpecs(picture));
    specs.guess_missing_specs();
    return specs;
}

void TopRayTransform::push(GraphMessage* m) {
    quarlo::AutoRefPtr<GraphMessage> held(m, false);
    // A failure of an earlier picture surfaces here, at a later push; held then releases the
    // current message, which is not converted.
    raise_failure();
    std::shared_ptr<AvFrm> const picture = quarlo::get_avfrm(*m->frame, *m->vi);

    quarlo::unique_lock<Lock> guard(lock_);
    // A width limit of 0 stands for no top ray yet.
    if (top_ray_.maxW == 0) {
        guard.release_for_wait();
        int const err = quarlo::hw_download(m);
        if (err < 0) throw new Error("TopRayTransform: unable to download a picture: %s", quarlo::strerror(err).c_str());
        pass(held.release());
        return;
    }

    AvFrmSpecs const specs(*picture);
    if (!out_vi_ || !same_colours(specs, src_specs_) || out_vi_->get_pix_fmt() != picture->get_pix_fmt()) {
        bool const colour_changed = out_vi_ && !same_colours(specs, src_specs_);
        ProfileRay ray(top_ray_);
        // Both halves of the aspect must be set, else 1:1 is used: 0:11 becomes 1:1 and not 1:11.
        int const ar_num = m->vi->pixelARNum != 0 && m->vi->pixelARDen != 0 ? m->vi->pixelARNum : 1;
        int const ar_den = m->vi->pixelARNum != 0 && m->vi->pixelARDen != 0 ? m->vi->pixelARDen : 1;
        ray.CalcEncodedSize(m->vi->width, m->vi->height, ar_num, ar_den);
        src_specs_ = specs;
        target_specs_ = specs;
        target_specs_.set_csp(ray.csp);
        target_specs_.width = ray.encW;
        target_specs_.height = ray.encH;
        // Tasks in flight and messages already sent keep the previous description through their
        // own pointers, so a new object is made instead of changing the old one.
        out_vi_.reset(m->vi->Copy());
        out_vi_->pixelFormat = static_cast<uint16_t>(target_specs_.format);
        out_vi_->width = static_cast<uint16_t>(target_specs_.width);
        out_vi_->height = static_cast<uint16_t>(target_specs_.height);
        av_buffer_unref(&out_vi_->hw_frames_ctx);
        // The first picture after a start or a new top ray sets no mark here, because out_vi_ was
        // empty and there is nothing to differ from.
        if (colour_changed) m->discont = 1;
    }

    if (quarlo::same_specs(*picture, target_specs_) && picture->get_pix_fmt() == target_specs_.format) {
        guard.release_for_wait();
        QZ_ASSERT(picture->get_pix_fmt() != AV_PIX_FMT_CUDA);
        pass(held.release());
        return;
    }

    AvFrm filled(*picture);
    quarlo::add_missing_specs(filled, filled_specs(filled));
    // The task takes over the message's reference and copies the target, so a later change of
    // target_specs_ does not reach it.
    auto task = std::make_shared<TopRayXform>(*this, held.release(), filled, target_specs_, out_vi_);
    // The worker's limit of one task makes this wait, still holding the lock,
    // while it converts the picture before last.
    workers_[static_cast<size_t>(next_)]->add(task);
    // With 3 workers, pictures 0, 1, 2, 3 go to workers 0, 1, 2, 0, the same cycle in which xform
    // hands on the turn.
    next_ = (next_ + 1) % static_cast<int>(workers_.size());
}

void TopRayTransform::xform(int index, GraphMessage* m, AvFrm picture, AvFrmSpecs const& target,
                            std::shared_ptr<APVideoCodecInfo> const& vi) {
    int const n = static_cast<int>(workers_.size());
    quarlo::AutoRefPtr<GraphMessage> out;
    // A failure is kept for the component thread; this worker still takes
    // its turn below, so the workers holding later pictures go on.
    try {
        quarlo::add_missing_specs(picture, filled_specs(picture));
        quarlo::VideoFilterChain& vf = *chains_.at(static_cast<size_t>(index));
        if (vf.setup(picture, quarlo::chain_time_base(m), target, quarlo::VideoFilterChain::scale, nullptr)) {
            dlog("%s[%i], filters: %s", owner_.name.c_str(), index, vf.filters_desc().c_str());
        }
        AvFrm in(picture);
        vf.push(&in);
        AvFrm frame;
        AVRational out_timebase{0, 1};
        // One picture is expected out for each one pushed in. If none comes, out stays empty and
        // the worker only passes its turn on.
        bool const pulled = vf.pull(&frame, out_timebase);
        QZ_ASSERT(pulled);
        if (pulled) {
            quarlo::add_missing_specs(frame, target);
            QZ_ASSERT(frame.width == vi->width && frame.height == vi->height && frame.get_pix_fmt() == vi->get_pix_fmt());
            GraphMessage* copy = m->ShallowCopy();
            copy->frame->avfrm = std::make_shared<AvFrm>(frame);
            copy->vi = vi;
            out = quarlo::AutoRefPtr<GraphMessage>(copy, false);
        }
    } catch (...) {
        keep_failure(quarlo::failure_text(std::current_exception()));
    }

    {
        std::unique_lock<std::mutex> turn(turn_lock_);
        // With 4 workers, worker 2 waits for 1 and worker 0 for 3; a single worker waits for
        // itself and goes on at once. The condition is tested before sleeping, so a turn handed
        // over earlier is not missed.
        turn_.wait(turn, [&] { return last_pushed_ == (index + n - 1) % n; });
    }
    // Only the worker whose turn it is gets here: it pushes without the lock.
    if (out) {
        QZ_ASSERT(out->frame->avfrm->get_pix_fmt() != AV_PIX_FMT_CUDA);
        QZ_ASSERT(out->vi->get_pix_fmt() == out->frame->avfrm->get_pix_fmt());
        owner_.Push(owner_.outQ, out.release());
    }
    // This must follow the push, or the next worker could overtake it. It also runs after a
    // failure, since the later workers would otherwise wait forever.
    set_turn(index);
}

void TopRayTransform::set_turn(int last_pushed) {
    {
        std::lock_guard<std::mutex> turn(turn_lock_);
        last_pushed_ = last_pushed;
    }
    // All are woken because each worker waits for a different predecessor; waking a single one
    // could pick a worker whose turn it is not.
    turn_.notify_all();
}

// ---------------------------------------------------------------------------
// TopRayTransformComponent

TopRayTransformComponent::TopRayTransformComponent(char const* name, unsigned workers)
    : QuarloComponent(name), transform_(std::make_unique<TopRayTransform>(*this, workers)) {}

// The workers push through the component's outQ, so they are stopped while the component's base
// still exists.
TopRayTransformComponent::~TopRayTransformComponent() { transform_.reset(); }

void TopRayTransformComponent::Init() {
    transform_->init(graph != nullptr ? graph->cspXform_ : quarlo::ColorspaceTransformSettings());
}

void TopRayTransformComponent::Cleanup() { transform_->cleanup(); }

void TopRayTransformComponent::SetStr(char const* key, char const* value) {
    if (key == nullptr || std::string(key) != "profileStr") return;
    Profile const profile(value, 48000, true);
    // The transform keeps its own copy of the ray, as the profile ends with this call.
    transform_->set_top_ray(*profile.rays[profile.ray_count - 1]);
}

void TopRayTransformComponent::Put(GraphMessage* m) {
    if (quarlo::is_decoded_picture(m)) {
        transform_->push(m);
    } else {
        // These messages do not go through the workers, so the order is kept among pictures only.
        QuarloComponent::Put(m);
    }
}
