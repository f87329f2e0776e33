// The settings of one video encoder instance: a plain record copied by
// value. Every field is part of the encoder cache key under the same name
// (outSpecs as "csp", "encW" and "encH").
#pragma once

#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"

struct VEncParams {
    char const* codecName = nullptr;  // not owned; the factory accepts "x264", "x265" and "libx265"
    int kbps = 3000;
    double overshoot = 2.0;  // allowed peak rate as a multiple of kbps
    double fps = 30;
    int timeBase = 48000;           // ticks per second of every input and output timestamp
    double secondsPerSlice = 4.096; // window length
    int maxBFrames = 0;
    int gop = 0;                   // seconds between forced key frames; 0: the encoder's choice
    char const* profile = nullptr; // not owned: "baseline", "main", ...
    char const* preset = nullptr;  // not owned; "hp" stands for "veryfast"
    int passes = 0;                // 1 or 2; 0 behaves as 1
    // The arriving frames; its pixel format is the encoder's input format.
    quarlo::AvFrmSpecs inSpecs;
    // The encoded picture; unset colours and 1280x720 until someone says.
    quarlo::AvFrmSpecs outSpecs = [] {
        quarlo::AvFrmSpecs s;
        s.width = 1280;
        s.height = 720;
        return s;
    }();
    // Set when the frames arrive in GPU memory; a copy is a new reference.
    quarlo::AvBufferRef hw_frames_ctx;
};
