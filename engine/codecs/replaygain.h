// Loudness of one audio track by the ReplayGain method (equal-loudness
// filtering, 50 ms RMS blocks, 95th percentile) as a gain in dB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ReplayGain {
public:
    static constexpr int kRingEntries = 200000;  // about 2.8 hours of blocks
    static constexpr int kBins = 15000;          // 0.01 dB each

    ReplayGain(int channels, int sampleRate);

    // Whether the analysis has filter tables for this rate; the rates it
    // has, as a text ("8000, ... or 48000 Hz") for whoever refuses one.
    static bool SupportsRate(int sampleRate);
    static std::string SupportedRates();

    // Takes frames of interleaved signed 16-bit samples. A rate without
    // filter tables fails ("unsupported sample rate (%d) for ReplayGain")
    // when the first block is complete.
    void Analyze(int16_t const* samples, long frames);
    // Gain in dB of everything analysed so far (the last 200000 blocks once
    // the ring is full): 64.82 less the level the loudest 5 % of the blocks
    // reach; 0 without blocks or above 40, at most 20. A block not yet
    // complete does not count. One channel counts as the same signal on
    // both channels of a stereo pair.
    double CalculateGain() const;

protected:
    // Stores one block's level in dB, in whole hundredths (0 and below
    // count as 0).
    void record_level(double level);

private:
    void analyze_block();

    int channels_;
    int sampleRate_;
    int blockLength_;
    // Per channel: input, Yule-Walk and Butterworth output, each with the
    // filter's history in front of the block.
    std::vector<std::vector<double>> input_;
    std::vector<std::vector<double>> yule_;
    std::vector<std::vector<double>> butter_;
    int64_t fill_ = 10;
    std::vector<uint16_t> levels_;
    int writePos_ = 0;
    bool wrapped_ = false;
};
