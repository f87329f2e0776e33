// The x264 encoder: one window in one pass, or in two passes where the first
// writes rate-control statistics and keeps the filtered frames, and the
// second re-encodes them with the exact frame count and outputs them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "codecs/venc.h"

struct x264_param_t;
struct x264_picture_t;
struct x264_t;

class VEncX264 : public VEnc {
public:
    VEncX264(VEncParams const& params, int index, Queue* queue);
    ~VEncX264() override;

    // Needs an open encoder for the parameter sets; without one the record
    // carries no extradata.
    APVideoCodecInfo* GetOutputCodecInfo() override;
    void Encode(std::shared_ptr<APFrame> const& frame) override;
    // One pass goes on into a window of the same settings (the window's
    // length aside): clearing a new x264 of some 250 MB at 1080p and
    // draining its frame threads at every window's end cost more than the
    // forced IDR picture that starts the window.
    bool next_window(VEncParams const& params) override;
    int CodecId() override;
    int Codec4CC() override;
    int PixelFormat() override;
    void encode_frame(std::shared_ptr<APFrame> const& frame) override;

    // Closes any open encoder and opens x264 for pass 0 or 1; answers 0.
    // Throws an Error naming the ray's "preset" or "profile" that x264
    // refuses, and one when x264 will not open.
    int setup_pass(int pass);

    // The settings x264 runs with (valid once a pass is open).
    x264_param_t const& param() const { return *param_; }
    int level() const { return level_; }
    bool is_open() const { return open_; }
    bool last_pass() const { return last_pass_; }
    std::string const& stats_path() const { return stats_path_; }
    int frames_submitted() const { return frames_submitted_; }

private:
    // Passes beyond the second are not run: the second is the one that outputs.
    int passes() const;
    void close_encoder();
    // Called right after the encoder opens, before any picture.
    void read_parameter_sets();

    int level_ = 0;
    bool open_ = false;
    bool last_pass_ = false;
    std::string stats_path_;
    int frames_submitted_ = 0;
    // The SPS and PPS, read when the encoder opens: asking x264 for them
    // later resets the output of its first frame thread, which may still
    // hold a picture (lost, and its frame never freed).
    std::string parameterSets_;
    std::list<std::shared_ptr<APFrame>> kept_;
    // The rate x264 is told: the ray's, or the pictures' own when slower.
    double codec_fps_ = 0;
    std::shared_ptr<APFrame> first_;  // the window's first picture, until the second says the rate
    // A window began in the open encoder: its first picture waits for the
    // second, which says whether the pictures still come at codec_fps_.
    bool window_start_ = false;
    // The next picture x264 takes starts a window: an IDR picture, which
    // ends the group of pictures before it (nothing refers across).
    bool idr_next_ = false;
    // The durations of the pictures in the output pass that x264 still
    // holds, by pts.
    std::map<int64_t, uint64_t> durations_;
    x264_t* encHandle = nullptr;
    std::unique_ptr<x264_param_t> param_;
    std::unique_ptr<x264_picture_t> picture_;
};
