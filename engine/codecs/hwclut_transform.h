// The colour transform for pictures held on a hardware device. No device
// colour conversion exists in this engine, so it passes pictures through:
// the video decoder keeps one per source description and rebuilds it when
// the decoded pictures change.
#pragma once

#include <memory>

#include "media/quarlo_clut_interface.h"

struct AVBufferRef;

namespace quarlo {

class HWClutTransform : public ClutTransformInterface {
public:
    // Keeps a copy of src; dst, the settings and the frames context are
    // accepted for the callers' sake and not used.
    HWClutTransform(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& settings,
                    AVBufferRef* hw_frames);
    ~HWClutTransform() override;

    // A new reference to the very picture (still on its device).
    AvFrm transform(AvFrm const& src) const override;
    // The description the transform was built with.
    AvFrmSpecs const& src_specs() const override;

    class Private;

private:
    std::unique_ptr<Private> impl_;
};

}  // namespace quarlo
