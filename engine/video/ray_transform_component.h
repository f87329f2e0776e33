// The per-ray scaling tree: every decoded picture is converted once per
// colour group of the profile's rays and scaled down to every ray's size
// through a tree of scalers, each ray from the nearest larger size of its
// group that is at most twice as tall, one worker thread per scaling step.
// One output queue per ray; other messages reach every queue.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarlo_worker.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/tee.h"
#include "media/aplofile.h"
#include "media/quarlo_clut_interface.h"
#include "media/quarlo_filter_chain.h"
#include "net/profile.h"
#include "video/video_task_utils.h"

namespace quarlo {

// Sizes order by height first, then width.
inline bool operator<(size_2d<int> const& a, size_2d<int> const& b) {
    return a.h_ != b.h_ ? a.h_ < b.h_ : a.w_ < b.w_;
}
inline bool operator==(size_2d<int> const& a, size_2d<int> const& b) { return a.w_ == b.w_ && a.h_ == b.h_; }
inline bool operator!=(size_2d<int> const& a, size_2d<int> const& b) { return !(a == b); }
struct LargerSizeFirst {
    bool operator()(size_2d<int> const& a, size_2d<int> const& b) const { return b < a; }
};

}  // namespace quarlo

class RayTransform {
public:
    using Size = quarlo::size_2d<int>;
    class Scaler;

    explicit RayTransform(QuarloComponent& owner);
    // Drains every scaling step, then stops the workers.
    ~RayTransform();
    RayTransform(RayTransform const&) = delete;
    RayTransform& operator=(RayTransform const&) = delete;

    // Appends a copy of the ray, served through q.
    void add_ray(ProfileRay const& ray, Queue* q);
    // Takes m's reference: decoded pictures of the described track go through
    // the tree, everything else to every queue. Throws Error for a failure of
    // an earlier scaling step (kept until then) or of this conversion.
    void push(GraphMessage* m);
    // Waits until every picture handed to the tree is in its queues, parents
    // before children; then raises a kept scaling failure as Error.
    void wait_until_finished();
    // (Re)builds the tree for pictures like picture; false when the tree
    // already fits them.
    bool init(quarlo::AvFrm const& picture);

    // What the tree looks like (for diagnostics and tests).
    std::map<std::string, std::vector<int>> const& groups() const { return groups_; }
    std::map<std::string, std::shared_ptr<Scaler>> const& root_scalers() const { return scalers_; }
    std::vector<quarlo::AvFrmSpecs> const& ray_specs() const { return ray_specs_; }
    size_t ray_count() const { return rays_.size(); }
    Queue* queue(size_t i) const { return queues_.at(i); }

private:
    friend class Scaler;
    void distribute(GraphMessage* m);
    void drain();
    void publish_summary(int index, quarlo::AvFrmSpecs const& specs);
    quarlo::ColorspaceTransformSettings graph_settings() const;
    void keep_failure(std::string const& text);
    void raise_failure();

    QuarloComponent& owner_;
    std::vector<Queue*> queues_;
    std::vector<ProfileRay> rays_;
    quarlo::AvFrmSpecs src_specs_;
    std::vector<quarlo::AvFrmSpecs> ray_specs_;
    std::map<std::string, std::vector<int>> groups_;
    std::map<std::string, std::shared_ptr<APVideoCodecInfo>> group_vi_;
    std::map<std::string, std::shared_ptr<quarlo::ClutTransformInterface>> xforms_;
    std::map<std::string, std::shared_ptr<Scaler>> scalers_;
    quarlo::KeptFailure failure_;
};

// One node of the tree: pictures of src_size_ come in; each work scales them
// to one size on its own thread.
class RayTransform::Scaler {
public:
    struct Work {
        explicit Work(Size size);
        // Stops the thread before the chain it uses goes.
        ~Work();
        Size size;
        quarlo::Worker worker;
        quarlo::VideoFilterChain vf;
    };

    Scaler(RayTransform& owner, int width, int height);
    ~Scaler();
    Scaler(Scaler const&) = delete;
    Scaler& operator=(Scaler const&) = delete;

    void add_ray(int index);
    // The scaler of this subtree serving the ray whose height is nearest
    // above target (measure: 2 - r for r = hc / ht up to 2, else r; the
    // first strictly smaller wins), or null; out receives that ray's size.
    Scaler* find_closest(Size const& target, Size& out, double& best);
    void add_scaler(quarlo::AvFrmSpecs const& ray);
    // Borrows m: hands its picture to every work and to the child of the
    // same size, and gives the rays of this size their outputs.
    void push(GraphMessage* m);
    // Runs on a work's thread.
    void scale(Work& work, GraphMessage* m, std::shared_ptr<quarlo::AvFrm> const& picture);
    void wait_until_finished();

    Size const& src_size() const { return src_size_; }
    std::list<int> const& rays() const { return rays_; }
    std::map<Size, std::shared_ptr<Scaler>> const& children() const { return children_; }
    std::vector<Size> work_sizes() const;

private:
    void output(GraphMessage* m, quarlo::AvFrm const& picture, Queue* q);
    std::shared_ptr<APVideoCodecInfo> get_vi(APVideoCodecInfo const& vi, AVPixelFormat format, Size const& size);

    Lock lock_;
    RayTransform& owner_;
    Size src_size_;
    std::map<Size, std::shared_ptr<Work>, quarlo::LargerSizeFirst> works_;
    std::list<int> rays_;
    std::map<int, Size> ray_sizes_;
    std::map<Size, std::shared_ptr<Scaler>> children_;
    std::map<std::string, std::shared_ptr<APVideoCodecInfo>> vi_cache_;
};

class RayTransformComponent : public TeeComponentInterface {
public:
    explicit RayTransformComponent(char const* name);
    ~RayTransformComponent() override;

    // The queue of the new ray: outQ for the first, else a new queue as large
    // as outQ (the graph deletes it with its reader). Call after the
    // component was added to the graph and before the graph runs.
    Queue* add_ray(ProfileRay const& ray);
    void Cleanup() override;
    void Put(GraphMessage* m) override;
    int NumQueues() const override;
    // std::out_of_range for an index outside the rays.
    Queue* QueueNum(int i) const override;

    RayTransform& transform() { return *transform_; }

private:
    std::unique_ptr<RayTransform> transform_;
};
