/*
 * Hands pictures back unconverted. HWClutTransform forwards both of its calls to an implementation
 * object, and the one kind built here returns the frame it is given and its own copy of the source
 * description.
 */
#include "codecs/hwclut_transform.h"

namespace quarlo {

class HWClutTransform::Private {
public:
    virtual ~Private() = default;
    virtual AvFrm transform(AvFrm const& frame) const = 0;
    virtual AvFrmSpecs const& src_specs() const = 0;
};

namespace {

class NoopClut : public HWClutTransform::Private {
public:
    explicit NoopClut(AvFrmSpecs const& src) : src_(src) {}
    AvFrm transform(AvFrm const& frame) const override { return frame; }
    AvFrmSpecs const& src_specs() const override { return src_; }

private:
    AvFrmSpecs src_;
};

}  // namespace

HWClutTransform::HWClutTransform(AvFrmSpecs const& src, AvFrmSpecs const&, ColorspaceTransformSettings const&,
                                 AVBufferRef*)
    : impl_(std::make_unique<NoopClut>(src)) {}

// Defined here, where Private is complete, because unique_ptr needs the full type to delete it.
HWClutTransform::~HWClutTransform() = default;

AvFrm HWClutTransform::transform(AvFrm const& src) const { return impl_->transform(src); }

AvFrmSpecs const& HWClutTransform::src_specs() const { return impl_->src_specs(); }

}  // namespace quarlo
