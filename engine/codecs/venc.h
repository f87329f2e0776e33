// The video encoder family: one encoder instance turns the raw frames of one
// slice window into H.264 (or HEVC) access units. VEnc owns what every
// encoder shares (frame-rate reduction, conversion through a filter chain,
// luma metering, delivery to the output queue); the subclasses own the codec.
#pragma once

#include <cstdint>
#include <memory>

#include "core/quarlo_worker.h"
#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"
#include "media/quarlo_framerate_reducer.h"
#include "media/vencparams.h"

class VEnc;

namespace quarlo {
struct FrameRate;
// The rate a codec is told for fps frames a second, as a fraction: whole
// and NTSC rates exactly (59.94 and 60000/1001.0 as 60000/1001), any other
// in thousandths of a frame.
FrameRate codec_frame_rate(double fps);
}  // namespace quarlo

// Makes encoders by name for one output media index and queue.
class VEncFactory {
public:
    VEncFactory(int index, Queue* queue) : index_(index), queue_(queue) {}
    virtual ~VEncFactory() = default;
    // A new encoder for params.codecName ("x264"; "x265" or "libx265" for
    // HEVC); any other name throws std::runtime_error "... factory does not
    // support <name>".
    virtual std::shared_ptr<VEnc> create(VEncParams const& params);
    // Whether enc accepted the new settings and can encode another window.
    virtual bool refurbish(std::shared_ptr<VEnc> const& enc, VEncParams const& params);

    int index() const { return index_; }
    Queue* queue() const { return queue_; }

private:
    int index_;
    Queue* queue_;
};

// Abstract encoder. Fed with Encode(frame) for every frame of a window and
// then Encode of an empty pointer, which ends the window. Encoded frames
// (APFrame*, owned by whoever takes them) go into the output queue. Driven by
// one thread at a time; LumaPercent may be read from any thread.
class VEnc {
public:
    VEnc(VEncParams const& params, int index, Queue* queue);
    virtual ~VEnc();

    // Takes new settings, output index and queue; false when this encoder
    // cannot be re-used for them (the base never can).
    virtual bool Resume(VEncParams const& params, int index, Queue* queue);
    // A new record (the caller owns it) describing the encoded stream.
    virtual APVideoCodecInfo* GetOutputCodecInfo();
    // One raw frame, or an empty pointer to end the window.
    virtual void Encode(std::shared_ptr<APFrame> const& frame) = 0;
    // Whether this encoder goes on into a new window with params, without
    // the flush that ends one: the next frame, a key frame, starts a closed
    // group of pictures, and the frames the codec still delays come out as
    // later frames are given (or at Encode of an empty pointer). The
    // brightness metering starts anew. False (the base, and whenever params
    // differ from the encoder's own): end the window with Encode(nullptr).
    virtual bool next_window(VEncParams const& params);
    virtual int CodecId() = 0;
    virtual int Codec4CC() = 0;
    virtual int PixelFormat() = 0;
    // One filtered frame (its picture attached), or an empty pointer to
    // drain what the codec delays.
    virtual void encode_frame(std::shared_ptr<APFrame> const& frame) = 0;

    // Average brightness of the metered frames, 0 (black) to 100 (white);
    // 0 before anything was metered.
    int LumaPercent();
    // LumaPercent once the picture being metered is in the sums (the
    // encoding thread's, at a window's end).
    int WindowLumaPercent();
    // Starts metering on the "sum_luma" thread, or stops it (waiting for a
    // measurement in progress).
    void set_sum_luma(bool on);
    // Hands an encoded frame (ownership passes) to the output queue, waiting
    // without limit; a refused or queue-less frame is deleted.
    void FrameReady(APFrame* frame);
    // Adds one filtered picture to the luma sums (the luma thread's work).
    void calc_luma(quarlo::AvFrm const& frame);
    // Empties the luma sums once a measurement in progress has ended: the
    // next LumaPercent is of later pictures only.
    void restart_luma();

    VEncParams const& params() const { return params_; }
    int output_index() const { return index_; }
    int64_t ticks_per_frame() const { return ticks_per_frame_; }
    quarlo::FramerateReducer const& reducer() const { return reducer_; }
    // Whether the reducer left out the last frame given to Encode (nothing
    // of it is encoded).
    bool skipped_last() const { return skipped_last_; }
    AVPixelFormat encoder_pix_fmt() const { return pix_fmt_; }

    VEnc(VEnc const&) = delete;
    VEnc& operator=(VEnc const&) = delete;

    // Encoder threads; the caller sets it after creation.
    int threads = 1;
    // Whether frames faster than params.fps are left out (the reducer);
    // off for frames an earlier stage reduced to that rate already, which
    // a grid starting at the window's first frame would reduce again.
    bool reduces = true;

protected:
    // Frame intake shared by every encoder: reduction, the filter chain
    // (drained and rebuilt when the frames or target change), then
    // encode_frame of each filtered frame. An empty frame finishes the pass.
    void encode_frame_one_pass_helper(std::shared_ptr<APFrame> const& frame);
    // Hands every frame the main chain has ready to encode_frame.
    void encode_filtered_frames();
    // Flushes the chain, then the codec.
    void finish_encoding_pass();
    // The rate to tell the codec, from a window's first picture's duration:
    // pictures that come slower than fps (a 30 fps source for a 60 fps ray)
    // are encoded at their own rate, so that the codec's rate control hands
    // a second's bits to a second's pictures. fps when the picture has no
    // duration. Only the codec is told: the reducer keeps fps.
    double picture_rate(APFrame const& first, APFrame const* second = nullptr) const;

    AVPixelFormat pix_fmt_;
    quarlo::AvFrmSpecs cur_specs_;
    quarlo::AvFrmSpecs target_specs_;
    VEncParams params_;
    int index_;
    Queue* queue_;
    Lock luma_lock_;
    bool sum_luma_ = false;
    uint64_t luma_sum_ = 0;
    uint64_t luma_count_ = 0;
    std::shared_ptr<quarlo::Worker> luma_thread_;
    quarlo::VideoFilterChain chain_;
    quarlo::VideoFilterChain luma_chain_;
    quarlo::FramerateReducer reducer_;
    bool skipped_last_ = false;
    int64_t ticks_per_frame_ = 0;
};

// Measures one filtered frame on the luma thread.
class CalcLuma : public quarlo::Worker::Task {
public:
    CalcLuma(VEnc* enc, quarlo::AvFrm const& frame) : enc_(enc), frame_(frame) {}
    void execute(quarlo::Worker const& worker) override;

private:
    VEnc* enc_;
    quarlo::AvFrm frame_;
};
