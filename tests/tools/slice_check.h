// Checks the slices a broker received: each is read back with the slice
// reader; each window must start where the one before ended, unless the
// broker was told of a break of just that length after the slice before
// (an ad pod is not sliced: the slice before it is flagged in "ad_starts"
// and its length sent in "break_durations", kept by the fake broker in the
// folder's vusk.json); any other gap is a hole. Every ray's
// video must open on a key frame and, written out as an elementary stream,
// pass ffprobe at its size; every slice must carry audio when slice 0 does
// (a source without audio gives slices of video alone, one without video
// slices of audio alone).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace slicecheck {

// One video track of a slice.
struct RayInfo {
    std::string codec;  // "h264", "hevc", ...
    int width = 0;
    int height = 0;
    int64_t frames = 0;
    bool keyFlagFirst = false;  // the first frame is flagged as a key frame
    bool idrFirst = false;      // the first frame holds an IDR (or IRAP) picture
    std::string elementary;     // parameter sets and frames as Annex B
};

struct SliceInfo {
    bool marked = false;  // the slice has a window marker
    int64_t start = 0;    // window bounds, audio ticks
    int64_t end = 0;
    std::map<int, RayInfo> rays;  // by media index
    std::string audioCodec;
    int64_t audioFrames = 0;
    int64_t audioBytes = 0;
    int64_t audioFrom = 0;  // audio span in ticks from the window start
    int64_t audioTo = 0;
    int sampleRate = 0;
    int channels = 0;
};

// Reads one slice file or block; throws std::runtime_error naming what was
// wrong when the reader refuses it.
SliceInfo read_slice_file(std::string const& path);
SliceInfo read_slice_bytes(std::vector<unsigned char> const& bytes);

// Avcc-framed (4-byte lengths) or Annex B H.264/HEVC data as Annex B.
std::string to_annexb(unsigned char const* data, size_t size);
// Parameter sets from an avcC/hvcC record or Annex B extradata, as Annex B.
std::string extradata_to_annexb(unsigned char const* data, size_t size, bool hevc);

struct ProbeResult {
    bool ok = false;
    int width = 0;
    int height = 0;
    int64_t frames = 0;
    std::string error;
};
// ffprobe -count_frames over an elementary stream written to scratchPath
// (removed afterwards).
ProbeResult probe_elementary(std::string const& codec, std::string const& stream, std::string const& scratchPath);

struct CheckOptions {
    // Expected ray sizes "WxH", largest first; empty: each ray only at the
    // size its description gives.
    std::vector<std::string> sizes;
    bool probe = true;  // run ffprobe on every ray
    std::string scratchDir = "/tmp";
    // When set, the largest ray's elementary stream of every slice, in slice
    // order, is written to this file (to compare the pictures with a source).
    std::string videoOut;
};

struct FolderReport {
    int slices = 0;
    std::vector<std::string> lines;     // one per slice
    std::vector<std::string> problems;  // empty: every check passed
};

// Checks every "<n>.bin" of folder: numbers 0, 1, 2 ... without a gap,
// each window starting where the one before ended or after an announced
// break of the gap's length, each slice as above.
FolderReport check_folder(std::string const& folder, CheckOptions const& options);

// check_folder of each folder, their rays probed by as few starts of
// ffprobe as check_folder makes for one folder (a few dozen slices a start).
std::vector<FolderReport> check_folders(std::vector<std::string> const& folders, CheckOptions const& options);

}  // namespace slicecheck
