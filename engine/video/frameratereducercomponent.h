// Frame-rate reduction: decoded pictures of the video track are dropped and
// retimed so that the track does not exceed one ray's frame rate. Flags and
// meta of a dropped picture travel on with the next picture kept, so no
// discontinuity, blackout or vusk mark is lost with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graph/graph.h"
#include "media/quarlo_framerate_reducer.h"
#include "net/profile.h"

class FramerateReducerComponent : public QuarloComponent {
public:
    // rayIndex -1: the profile's top ray (its last); dr: reduce to the profile's DR ray
    // whatever the index.
    FramerateReducerComponent(int rayIndex, bool dr, char const* name);
    ~FramerateReducerComponent() override;

    // Other messages pass unchanged; a video picture without an audio
    // description throws std::runtime_error, an unusable profile or ray Error
    // (std::runtime_error from the profile parser).
    void Consume(GraphMessage* m) override;
    // Forgets the frames seen; the chosen ray stays.
    void Cleanup() override;
    // "profileStr": the first text is kept, later ones are ignored.
    void SetStr(char const* key, char const* value) override;

    // 1: slice windows run from 0 to their length (transcodes); 0: the
    // window's own start and end. Set before the graph runs.
    int windowMode = 0;

    // The chosen ray's rate (60000/1001 for 59.94); 0 before a ray is chosen.
    double chosen_fps() const { return ray_ != nullptr ? ray_->frame_rate() : 0.0; }

private:
    bool choose_ray(GraphMessage const* m);
    void keep(GraphMessage* m, int64_t pts);
    void drop(GraphMessage* m, char const* why);

    quarlo::FramerateReducer reducer_{30.0, 30};
    ProfileRay const* ray_ = nullptr;
    GraphMessage* held_;  // flags and meta of dropped pictures; never sent
    std::shared_ptr<Profile> profile_;
    std::string profileText_;  // guarded by lock
    int64_t lastPts_ = -1;
    int rayIndex_;
    bool dr_;
    bool passThrough_ = false;  // the chosen ray has no frame rate
};
