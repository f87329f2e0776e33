/*
 * Turns a decoded picture into one picture per ray, with the ray's colours and size, and sends it
 * to the ray's queue. RayTransform::push runs on the caller's thread: init groups the rays by
 * colour specs, each group converts the picture once, and the group's root Scaler fans it out. A
 * Scaler scales to its sizes on the threads of its works and feeds much smaller sizes to child
 * Scalers, so the downscales form a tree. Failures on those threads are kept, then raised at the
 * next picture or at Cleanup. Rays have to be added before the first picture.
 */
#include "video/ray_transform_component.h"

#include <algorithm>
#include <cfloat>
#include <stdexcept>

extern "C" {
#include <libavutil/buffer.h>
}

#include "core/exception.h"
#include "graph/message_hw_download.h"
#include "media/frame_convert.h"
#include "media/quarlo_filter_texts.h"
#include "video/quarlo_clut.h"
#include "video/video_task_utils.h"

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;

namespace {

// Compares the software format because init() stores that one in src_specs_.format; with the
// hardware format, a hardware picture would never match and would force a rebuild.
bool same_source(AvFrm const& f, AvFrmSpecs const& s) {
    return f.width == s.width && f.height == s.height && f.sw_pix_fmt() == s.format && f.colorspace == s.colorspace &&
           f.color_range == s.color_range && f.color_primaries == s.color_primaries && f.color_trc == s.color_trc;
}

// One picture for one work.
class ScaleAsync : public quarlo::Worker::Task {
public:
    // The task holds its own reference to the message, since push() may return and drop the
    // caller's before execute() runs. The scaler and work are plain references and must outlive
    // the task.
    ScaleAsync(RayTransform::Scaler& scaler, RayTransform::Scaler::Work& work, GraphMessage* m,
               std::shared_ptr<AvFrm> picture)
        : scaler_(scaler), work_(work), message_(m, true), picture_(std::move(picture)) {}
    void execute(quarlo::Worker const&) override { scaler_.scale(work_, message_.get(), picture_); }

private:
    RayTransform::Scaler& scaler_;
    RayTransform::Scaler::Work& work_;
    quarlo::AutoRefPtr<GraphMessage> message_;
    std::shared_ptr<AvFrm> picture_;
};

}  // namespace

// ---------------------------------------------------------------------------
// RayTransform

RayTransform::RayTransform(QuarloComponent& owner) : owner_(owner) {}

// Queued tasks refer to the scalers and push through owner_, so they finish before the scalers go.
// A kept failure is not raised here.
RayTransform::~RayTransform() {
    drain();
    scalers_.clear();
}

// rays_ and queues_ grow together, so one index names both. A ray added after init() has run gets
// no pictures until the source changes, because the scalers are built only there.
void RayTransform::add_ray(ProfileRay const& ray, Queue* q) {
    rays_.push_back(ray);
    queues_.push_back(q);
}

quarlo::ColorspaceTransformSettings RayTransform::graph_settings() const {
    return owner_.graph != nullptr ? owner_.graph->cspXform_ : quarlo::ColorspaceTransformSettings();
}

void RayTransform::publish_summary(int index, AvFrmSpecs const& specs) {
    if (owner_.graph == nullptr) return;
    Json::Value v;
    v["ray_index"] = index;
    v["ray_summary"]["csp"] = specs.get_csp();
    owner_.graph->SetJSON("profile_ray_summary", v);
}

void RayTransform::keep_failure(std::string const& text) { failure_.keep(text); }

void RayTransform::raise_failure() { failure_.raise("RayTransform"); }

void RayTransform::drain() {
    for (auto& entry : scalers_) entry.second->wait_until_finished();
}

// Draining first lets a failure in the last queued pictures be raised too.
void RayTransform::wait_until_finished() {
    drain();
    raise_failure();
}

// Takes over the caller's reference. The original goes to queue 0 last, because m may be gone once
// pushed: with three rays, queues 1 and 2 get copies before that.
void RayTransform::distribute(GraphMessage* m) {
    if (queues_.empty()) {
        owner_.Push(owner_.outQ, m);
        return;
    }
    for (size_t i = 1; i < queues_.size(); ++i) {
        owner_.Push(queues_[i], quarlo::minimal_copy(m, TeeComponent::shallow_copy));
    }
    owner_.Push(queues_[0], m);
}

// Returns true when the scalers were rebuilt for a new source, false when the present ones still
// fit. Running tasks use the scalers and ray tables, so the drain has to come before the clearing.
bool RayTransform::init(AvFrm const& picture) {
    if (!scalers_.empty() && same_source(picture, src_specs_)) return false;
    drain();
    ray_specs_.clear();
    groups_.clear();
    group_vi_.clear();
    xforms_.clear();
    scalers_.clear();

    src_specs_ = AvFrmSpecs(picture);
    src_specs_.format = picture.sw_pix_fmt();
    int sar_num = picture.sample_aspect_ratio.num;
    int sar_den = picture.sample_aspect_ratio.den;
    // An unknown aspect ratio such as 0:1 counts as square pixels.
    if (sar_num <= 0 || sar_den <= 0) sar_num = sar_den = 1;

    for (size_t i = 0; i < rays_.size(); ++i) {
        ProfileRay ray(rays_[i]);
        ray.CalcEncodedSize(src_specs_.width, src_specs_.height, sar_num, sar_den);
        AvFrmSpecs specs = src_specs_;
        specs.width = ray.encW;
        specs.height = ray.encH;
        specs.sample_aspect_ratio = AVRational{1, 1};
        specs.set_csp(ray.csp);
        ray_specs_.push_back(specs);
        publish_summary(static_cast<int>(i), specs);
        // Rays with equal colour specs share one conversion and one scaler tree.
        groups_[quarlo::color_specs_to_str(specs)].push_back(static_cast<int>(i));
    }
    bool const cuda = picture.hw_frames_ctx != nullptr && picture.get_pix_fmt() == AV_PIX_FMT_CUDA;
    quarlo::ColorspaceTransformSettings const settings = graph_settings();
    for (auto& entry : groups_) {
        std::vector<int>& rays = entry.second;
        // Tallest first: Scaler::add_ray looks for a ray already placed to scale from, so larger
        // sizes must be in the tree before smaller ones.
        std::stable_sort(rays.begin(), rays.end(),
                         [this](int a, int b) { return ray_specs_[a].height > ray_specs_[b].height; });
        QZ_ASSERT(!rays.empty());
        if (rays.empty()) continue;
        AvFrmSpecs const& tallest = ray_specs_[static_cast<size_t>(rays.front())];
        if (cuda) {
            xforms_[entry.first] =
                std::make_shared<quarlo::HWClutTransform>(src_specs_, tallest, settings, picture.hw_frames_ctx);
        } else {
            xforms_[entry.first] = std::make_shared<quarlo::ClutTransform>(src_specs_, tallest, settings);
        }
        // The root starts from the source's size, not the tallest ray's: the transform changes
        // colours only, and scale() asserts the size.
        auto root = std::make_shared<Scaler>(*this, src_specs_.width, src_specs_.height);
        for (int i : rays) root->add_ray(i);
        scalers_[entry.first] = root;
    }
    return true;
}

// Takes over the caller's reference. A kept failure is raised before new work is queued.
void RayTransform::push(GraphMessage* m) {
    quarlo::AutoRefPtr<GraphMessage> held(m, false);
    if (!quarlo::is_decoded_picture(m)) {
        distribute(held.release());
        return;
    }
    raise_failure();

    AvFrm picture(*quarlo::get_avfrm(*m->frame, *m->vi));
    // CUDA pictures stay on the device for HWClutTransform; other hardware pictures are brought to
    // system memory for ClutTransform.
    if (picture.hw_frames_ctx != nullptr && picture.get_pix_fmt() != AV_PIX_FMT_CUDA) {
        int const err = picture.hwframe_transfer_data();
        if (err < 0) throw new Error("RayTransform: unable to download a picture: %s", quarlo::strerror(err).c_str());
    }
    // The source's own summary takes the index after the last ray's: 3 when there are three rays.
    if (init(picture)) publish_summary(static_cast<int>(rays_.size()), src_specs_);

    for (auto& entry : scalers_) {
        AvFrm const converted = xforms_.at(entry.first)->transform(picture);
        quarlo::AutoRefPtr<GraphMessage> copy(m->ShallowCopy(), false);
        copy->frame->avfrm = std::make_shared<AvFrm>(converted);
        // Made from the group's first picture and shared by its later messages until init() clears
        // it, so it must not be altered once handed out.
        std::shared_ptr<APVideoCodecInfo>& vi = group_vi_[entry.first];
        if (!vi) {
            vi.reset(m->vi->Copy());
            vi->pixelFormat = static_cast<uint16_t>(converted.get_pix_fmt());
            av_buffer_unref(&vi->hw_frames_ctx);
        }
        copy->vi = vi;
        // Scaler::push only borrows the message; each task it queues takes a reference of its own.
        entry.second->push(copy.get());
    }
}

// ---------------------------------------------------------------------------
// RayTransform::Scaler

RayTransform::Scaler::Work::Work(Size s) : size(s), worker(0, 1, nullptr) {
    // At most one picture waits for each work, which bounds the frames held when scaling is slower
    // than decoding.
    worker.set_queue_size_limit(1);
    vf.threads_ = 0;
}

// The thread must end before vf, which its tasks use, is destroyed.
RayTransform::Scaler::Work::~Work() { worker.stop(); }

RayTransform::Scaler::Scaler(RayTransform& owner, int width, int height) : owner_(owner), src_size_(width, height) {}

RayTransform::Scaler::~Scaler() {
    // A work's thread may still feed the children: stop it first.
    for (auto& entry : works_) entry.second->worker.stop();
}

std::vector<RayTransform::Size> RayTransform::Scaler::work_sizes() const {
    std::vector<Size> sizes;
    for (auto const& entry : works_) sizes.push_back(entry.first);
    return sizes;
}

// Places a ray here if it is the first, or if its height is at least half the source's; otherwise
// it hangs below a ray already placed. From 1080 lines, rays of 1080 and 720 stay here. 360 is a
// third of the source, so it goes to a child fed by 720, and 180 to a child of that one, fed by
// 360.
void RayTransform::Scaler::add_ray(int index) {
    AvFrmSpecs const& specs = owner_.ray_specs_.at(static_cast<size_t>(index));
    Size const size(specs.width, specs.height);
    if (rays_.empty() || static_cast<double>(src_size_.h_) / size.h_ <= 2.0) {
        rays_.push_back(index);
        ray_sizes_[index] = size;
        // A ray of the source's own size needs no work: push() outputs it directly.
        if (size != src_size_) add_scaler(specs);
        return;
    }
    Size chosen;
    double best = DBL_MAX;
    Scaler* server = find_closest(size, chosen, best);
    if (server == nullptr) server = this;
    std::shared_ptr<Scaler>& child = server->children_[chosen];
    if (!child) child = std::make_shared<Scaler>(owner_, chosen.w_, chosen.h_);
    child->add_ray(index);
}

// Searches this scaler and its children for the placed ray best suited as a source, lowering best
// as it goes; null means nothing beat the caller's best. Ratios up to 2 score 2 - r, so the
// nearest to a halving wins, and larger ratios score r, above 2, so they lose to those. For a
// target of 360, 720 scores 0, 540 scores 0.5 and 1080 scores 3.
RayTransform::Scaler* RayTransform::Scaler::find_closest(Size const& target, Size& out, double& best) {
    Scaler* found = nullptr;
    for (auto const& entry : ray_sizes_) {
        double const r = static_cast<double>(entry.second.h_) / target.h_;
        double const measure = r <= 2.0 ? 2.0 - r : r;
        if (measure < best) {
            best = measure;
            out = entry.second;
            found = this;
        }
    }
    for (auto const& entry : children_) {
        if (Scaler* s = entry.second->find_closest(target, out, best)) found = s;
    }
    return found;
}

void RayTransform::Scaler::add_scaler(AvFrmSpecs const& ray) {
    Size const size(ray.width, ray.height);
    // Rays of one size share a work, and scale() sends its picture to each of them.
    if (works_.count(size) != 0) return;
    auto work = std::make_shared<Work>(size);
    work->vf.settings_ = owner_.graph_settings();
    works_[size] = work;
}

void RayTransform::Scaler::push(GraphMessage* m) {
    std::shared_ptr<AvFrm> const picture = quarlo::get_avfrm(*m->frame, *m->vi);
    for (auto& entry : works_) {
        entry.second->worker.add(std::make_shared<ScaleAsync>(*this, *entry.second, m, picture));
    }
    // A child keyed by the source size takes the picture as it is, with no scaling step before it.
    auto child = children_.find(src_size_);
    if (child != children_.end()) child->second->push(m);
    for (int i : rays_) {
        if (ray_sizes_[i] == src_size_) output(m, *picture, owner_.queues_.at(static_cast<size_t>(i)));
    }
}

// Runs on the work's thread. work.vf is used without a lock, so two tasks of one work must never
// overlap.
void RayTransform::Scaler::scale(Work& work, GraphMessage* m, std::shared_ptr<AvFrm> const& picture) {
    // A failure must not end the work's thread: the component raises it.
    try {
        // The picture is shared with the other works, so a download goes into this task's own
        // frame.
        AvFrm frame(*picture);
        QZ_ASSERT(frame.width == src_size_.w_ && frame.height == src_size_.h_);
        AvFrmSpecs out_specs(frame);
        out_specs.width = work.size.w_;
        out_specs.height = work.size.h_;
        AvFrm scaled;
        if (frame.width != work.size.w_ || frame.height != work.size.h_) {
            if (frame.hw_frames_ctx != nullptr) {
                int const err = frame.hwframe_transfer_data();
                if (err < 0) throw new Error("unable to download a picture: %s", quarlo::strerror(err).c_str());
                // The download can change the pixel format, so the specs are taken afresh and the
                // target size set again.
                out_specs = AvFrmSpecs(frame);
                out_specs.width = work.size.w_;
                out_specs.height = work.size.h_;
            }
            std::string const text =
                quarlo::scale_filter_chain(src_size_.w_, src_size_.h_, work.size.w_, work.size.h_, nullptr);
            if (work.vf.setup(frame, quarlo::chain_time_base(m), out_specs, quarlo::VideoFilterChain::none, text.c_str())) {
                dlog("RayTransform::Scaler::push, filters: %s", work.vf.filters_desc().c_str());
            }
            AvFrm in(frame);
            work.vf.push(&in);
            AVRational out_timebase{0, 1};
            bool const pulled = work.vf.pull(&scaled, out_timebase);
            QZ_ASSERT(pulled);
            if (!pulled) return;
        } else {
            scaled = frame;
        }

        // The child gets a message whose frame and vi describe the scaled picture, since its
        // push() reads the picture through both.
        auto child = children_.find(work.size);
        if (child != children_.end()) {
            quarlo::AutoRefPtr<GraphMessage> copy(m->ShallowCopy(), false);
            copy->frame->avfrm = std::make_shared<AvFrm>(scaled);
            copy->vi = get_vi(*m->vi, scaled.get_pix_fmt(), work.size);
            child->second->push(copy.get());
        }
        for (int i : rays_) {
            if (ray_sizes_[i] == work.size) output(m, scaled, owner_.queues_.at(static_cast<size_t>(i)));
        }
    } catch (...) {
        owner_.keep_failure(quarlo::failure_text(std::current_exception()));
    }
}

// Sends one ray its picture in a message of its own, leaving m untouched for the other rays.
// Called from push() for source-size rays and from scale() for the rest, so it can run on several
// threads at once.
void RayTransform::Scaler::output(GraphMessage* m, AvFrm const& picture, Queue* q) {
    quarlo::AutoRefPtr<GraphMessage> out(m->ShallowCopy(), false);
    auto frame = std::make_shared<AvFrm>(picture);
    Size const size(picture.width, picture.height);
    std::shared_ptr<APVideoCodecInfo> vi = out->vi;
    if (size != src_size_) vi = get_vi(*m->vi, picture.get_pix_fmt(), size);
    if (frame->hw_frames_ctx != nullptr) {
        int const err = frame->hwframe_transfer_data();
        if (err < 0) throw new Error("unable to download a picture: %s", quarlo::strerror(err).c_str());
    }
    // After a download the vi may still name the device format, so it is swapped for one that
    // matches the frame.
    if (vi->get_pix_fmt() != frame->get_pix_fmt()) vi = get_vi(*m->vi, frame->get_pix_fmt(), size);
    out->frame.reset(WrapFrame(frame, vi->mediaIndex, "RayTransform::Scaler::push", false));
    // A scaled picture lasts as long as its source: the ray's encoder learns
    // the pictures' rate from it.
    if (m->frame) out->frame->dur = m->frame->dur;
    out->vi = vi;
    QZ_ASSERT(!out->IsHwFrame());
    owner_.owner_.Push(q, out.release());
}

// Returns one shared vi per format and size, keyed by both as text, copied from the first vi that
// asked. The lock is needed because the works' threads and the pushing thread share the cache.
// Width and height are stored in 16 bits, so neither may exceed 65535.
std::shared_ptr<APVideoCodecInfo> RayTransform::Scaler::get_vi(APVideoCodecInfo const& vi, AVPixelFormat format,
                                                               Size const& size) {
    ScopeLock guard(lock_);
    std::string const key = std::to_string(static_cast<int>(format)) + ":" + size.to_str();
    std::shared_ptr<APVideoCodecInfo>& cached = vi_cache_[key];
    if (!cached) {
        cached.reset(vi.Copy());
        cached->pixelFormat = static_cast<uint16_t>(format);
        cached->width = static_cast<uint16_t>(size.w_);
        cached->height = static_cast<uint16_t>(size.h_);
        // Outputs are always in system memory.
        av_buffer_unref(&cached->hw_frames_ctx);
    }
    return cached;
}

// Parents first: a running work can still push to a child, so a child waited for earlier could
// receive new tasks afterwards.
void RayTransform::Scaler::wait_until_finished() {
    for (auto& entry : works_) entry.second->worker.wait_until_finished();
    for (auto& entry : children_) entry.second->wait_until_finished();
}

// ---------------------------------------------------------------------------
// RayTransformComponent

RayTransformComponent::RayTransformComponent(char const* name)
    : TeeComponentInterface(name), transform_(std::make_unique<RayTransform>(*this)) {}

// The works push through this component, so they are drained while it still stands.
RayTransformComponent::~RayTransformComponent() { transform_.reset(); }

// The first ray takes over outQ and later ones get new queues of the same capacity, which is why
// outQ must exist by then.
Queue* RayTransformComponent::add_ray(ProfileRay const& ray) {
    if (outQ == nullptr) throw new Error("RayTransformComponent: add the component to its graph before its rays");
    Queue* q = transform_->ray_count() == 0 ? outQ : new Queue(outQ->Capacity());
    transform_->add_ray(ray, q);
    return q;
}

// Blocks until the queued pictures are out, then raises a failure kept by a work's thread.
void RayTransformComponent::Cleanup() { transform_->wait_until_finished(); }

void RayTransformComponent::Put(GraphMessage* m) { transform_->push(m); }

int RayTransformComponent::NumQueues() const { return static_cast<int>(transform_->ray_count()); }

Queue* RayTransformComponent::QueueNum(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= transform_->ray_count()) {
        throw std::out_of_range("RayTransformComponent::QueueNum: no ray " + std::to_string(i));
    }
    return transform_->queue(static_cast<size_t>(i));
}
