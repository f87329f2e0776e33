// The top-ray transform: every decoded picture of the video track is brought
// to the size, colour preset and pixel format of the profile's top ray on a
// small pool of workers (one filter chain each), and the pictures leave in
// the order they arrived. Until a profile is known, pictures pass unchanged.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarlo_worker.h"
#include "core/threadbase.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"
#include "net/profile.h"
#include "video/video_task_utils.h"

class TopRayTransform {
public:
    // workers 0: one per processor core, at most 8. Workers wait for their
    // turn on a condition, so more of them cost nothing on a busy machine:
    // eight beat four both idle and with every core busy.
    explicit TopRayTransform(QuarloComponent& owner, unsigned workers = 0);
    // Drains the workers, then stops them.
    ~TopRayTransform();
    TopRayTransform(TopRayTransform const&) = delete;
    TopRayTransform& operator=(TopRayTransform const&) = delete;

    // Each chain converts colours as the graph's settings say.
    void init(quarlo::ColorspaceTransformSettings const& settings);
    // Waits (on the caller's thread, holding the transform's lock) until the
    // pictures in flight have left with the old target, then takes the ray.
    void set_top_ray(ProfileRay const& ray);
    // Takes m's reference. Throws Error for a conversion failure kept from a
    // worker.
    void push(GraphMessage* m);
    // Drains the workers; then raises a kept failure as Error.
    void cleanup();
    void wait_until_finished();

    // Runs on worker index.
    void xform(int index, GraphMessage* m, quarlo::AvFrm picture, quarlo::AvFrmSpecs const& target,
               std::shared_ptr<APVideoCodecInfo> const& vi);

    size_t worker_count() const { return workers_.size(); }

private:
    void pass(GraphMessage* m);
    void set_turn(int last_pushed);
    quarlo::AvFrmSpecs filled_specs(quarlo::AvFrm const& picture) const;
    void keep_failure(std::string const& text);
    void raise_failure();

    Lock lock_;
    QuarloComponent& owner_;
    ProfileRay top_ray_;
    std::shared_ptr<APVideoCodecInfo> out_vi_;
    quarlo::AvFrmSpecs src_specs_;
    quarlo::AvFrmSpecs target_specs_;
    int next_ = 0;
    // Whose turn it is to push: the worker after last_pushed_. A worker
    // sleeps on turn_ until then, so waiting costs no processor time that
    // the worker before it could use.
    std::mutex turn_lock_;
    std::condition_variable turn_;
    int last_pushed_ = 0;
    std::vector<std::shared_ptr<quarlo::Worker>> workers_;
    std::vector<std::shared_ptr<quarlo::VideoFilterChain>> chains_;
    quarlo::KeptFailure failure_;
};

class TopRayTransformComponent : public QuarloComponent {
public:
    // workers 0: one per processor core, at most 8. Workers wait for their
    // turn on a condition, so more of them cost nothing on a busy machine:
    // eight beat four both idle and with every core busy.
    explicit TopRayTransformComponent(char const* name, unsigned workers = 0);
    ~TopRayTransformComponent() override;

    void Init() override;
    void Cleanup() override;
    // "profileStr": the profile's last ray becomes the top ray; a text that
    // does not parse throws std::runtime_error and keeps the previous ray.
    void SetStr(char const* key, char const* value) override;
    void Put(GraphMessage* m) override;

    TopRayTransform& transform() { return *transform_; }

private:
    std::unique_ptr<TopRayTransform> transform_;
};
