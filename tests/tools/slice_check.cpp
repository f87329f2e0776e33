/*
 * Checks folders of numbered slice files and reports what is wrong with them. A slice is run
 * through the engine's reader, whose messages are boiled down to a SliceInfo: window bounds, one
 * Annex B stream per ray, audio totals. The folder check then walks the slices in number order,
 * holding each window against the end of the one before and against the breaks announced in
 * vusk.json, and, when asked, compares the pictures ffprobe decodes with the frames read. Many
 * streams go into one ffprobe start first; an empty answer from that sends each stream to a start
 * of its own.
 */
#include "slice_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

#include "core/exception.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "slicing/ssreader.h"

// Handed to posix_spawnp below, so that the child gets this process's environment.
extern char** environ;

namespace slicecheck {
namespace {

// Keeps every message the reader emits instead of passing it on.
class CollectingReader : public SSReader {
public:
    using SSReader::SSReader;
    // Put takes no reference of its own, so this gives up the one that came with each message. The
    // messages, and the frame data they hold, are usable only while the reader lives; collect
    // copies out what it needs.
    ~CollectingReader() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    // In the order the reader emitted them, which collect relies on to tell a ray's first frame.
    std::vector<GraphMessage*> out;
};

void quiet_log(char const*, ...) {}

// Takes the three-byte and the four-byte form. The size is tested before the bytes, so a shorter
// buffer, even an empty one, is answered without reading past its end.
bool starts_with_start_code(unsigned char const* d, size_t n) {
    return (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) || (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// The explicit count of 4 is needed: taken as a C string, the literal would end at its first zero
// byte and nothing would be appended.
void append_nal(std::string& out, unsigned char const* nal, size_t size) {
    out.append("\0\0\0\1", 4);
    out.append(reinterpret_cast<char const*>(nal), size);
}

// Big-endian: the bytes 01 02 give 258. It reads two bytes unchecked, so callers bound them first.
unsigned be16(unsigned char const* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(std::string const& annexb, bool hevc) {
    std::vector<int> out;
    auto const* d = reinterpret_cast<unsigned char const*>(annexb.data());
    size_t const n = annexb.size();
    // The bound leaves room for the header byte after the start code. A four-byte start code is
    // found too, one step later, by its last three bytes.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            unsigned char const h = d[i + 3];
            // HEVC keeps the type in the six bits above the lowest one, H.264 in the low five:
            // 0x26 gives 19 for HEVC, 0x65 gives 5 for H.264.
            out.push_back(hevc ? (h >> 1) & 0x3f : h & 0x1f);
            // Together with the loop's own step this lands on the header byte, so the start code
            // is not scanned again.
            i += 2;
        }
    }
    return out;
}

// Types 16 to 21 are HEVC's random access pictures (BLA, IDR and CRA); 5 is H.264's IDR slice.
// Parameter sets ahead of the picture do not matter, since any matching unit in the frame is
// enough.
bool holds_random_access_picture(std::string const& annexb, bool hevc) {
    for (int t : nal_types(annexb, hevc)) {
        if (hevc ? (t >= 16 && t <= 21) : t == 5) return true;
    }
    return false;
}

// Main runs to its end before a message is looked at; then one pass in emission order fills the
// result. Nothing in the result points into the messages, so it outlives the reader.
SliceInfo collect(CollectingReader& reader) {
    reader.Main();
    SliceInfo s;
    for (GraphMessage* m : reader.out) {
        // The first window marker wins; later ones leave the bounds as they are.
        if (m->tm && !s.marked) {
            s.marked = true;
            s.start = m->tm->start;
            s.end = m->tm->end;
        }
        if (!m->frame) continue;
        APFrame const& f = *m->frame;
        if (m->IsVideo() && m->vi) {
            RayInfo& r = s.rays[f.mediaIndex];
            bool const hevc = m->vi->codecID == AV_CODEC_ID_HEVC;
            // A count of zero marks the ray's first frame. The parameter sets from the extradata
            // go in ahead of it, so that the stream can be decoded alone. The count must go up
            // only at the end of this branch, as idrFirst tests it again further down.
            if (r.frames == 0) {
                char const* name = avcodec_get_name(static_cast<AVCodecID>(m->vi->codecID));
                r.codec = name != nullptr ? name : "unknown";
                r.width = m->vi->width;
                r.height = m->vi->height;
                r.keyFlagFirst = (f.flags & AP_FRAME_KEY) != 0;
                r.elementary = extradata_to_annexb(m->vi->extradata.bytes(), m->vi->extradata.size(), hevc);
            }
            // Malformed lengths throw a runtime_error here, which passes through read_with
            // unchanged and makes the whole slice unreadable to the folder check.
            std::string const frame = to_annexb(f.data.bytes(), f.data.size());
            if (r.frames == 0) r.idrFirst = holds_random_access_picture(frame, hevc);
            r.elementary += frame;
            ++r.frames;
        } else if (m->IsAudio() && m->ai && f.mediaIndex != 255 && f.data.size() > 0) {
            // Index 255 is the reader's made-up clock for a slice without audio.
            if (s.audioFrames == 0) {
                // A negative codec ID is never looked up; it is reported as "placeholder".
                char const* name = m->ai->codecID >= 0 ? avcodec_get_name(static_cast<AVCodecID>(m->ai->codecID)) : nullptr;
                s.audioCodec = name != nullptr ? name : "placeholder";
                s.sampleRate = static_cast<int>(m->ai->sampleRate);
                s.channels = m->ai->channels;
                s.audioFrom = f.pts;
                s.audioTo = f.pts;
            }
            // Smallest start and largest end rather than first and last, so frames out of order
            // still give the full span. The end is exclusive: a frame at 1024 lasting 1024 ticks
            // puts it at 2048.
            s.audioFrom = std::min(s.audioFrom, f.pts);
            s.audioTo = std::max(s.audioTo, f.pts + static_cast<int64_t>(f.dur));
            ++s.audioFrames;
            s.audioBytes += static_cast<int64_t>(f.data.size());
        }
    }
    return s;
}

// Makes a reader with the given function and collects from it. The provider is declared first so
// that it outlives the reader built on it. The engine throws Error by pointer: the text is copied
// before the object is deleted, then thrown on as a runtime_error, so callers need to catch only
// std::exception.
template <class MakeReader>
SliceInfo read_with(MakeReader&& make) {
    MediaIndexProvider provider(&quiet_log);
    try {
        std::unique_ptr<CollectingReader> reader = make(provider);
        return collect(*reader);
    } catch (Error* e) {
        std::string const text = e->what() != nullptr ? e->what() : "unreadable slice";
        delete e;
        throw std::runtime_error(text);
    }
}

// Runs a program with its output captured; its exit status, or -1.
int run_capture(std::vector<std::string> args, std::string& out) {
    int fds[2];
    // Both ends close on exec. The copies made by dup2 do not inherit that flag, so the child
    // keeps the pipe only as its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Errors land in the same text as the answer, which is how the probes below notice a decoder's
    // complaints.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    // The pointers lead into args, the function's own copy, which therefore has to stay unchanged
    // until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the reading starts; while it is open the read below
    // would never see the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting for the child: a child with more output than the pipe holds
    // would block on its write and never exit. An interrupted read is tried again.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sizes are compared as this text, so an expected size has to be spelled the same way, as in
// "1280x720".
std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// A slice flagged in "ad_starts" with 0 and no break length: the engine
// ended its range there for a discontinuity (media lost, announced).
constexpr int64_t kAnnouncedDiscontinuity = -1;

// The breaks the broker was told of, from the folder's vusk.json: for each
// slice flagged in "ad_starts" whose break length came in
// "break_durations", that length in ticks; kAnnouncedDiscontinuity for one
// flagged 0 without a length. Empty without the file.
std::map<long, int64_t> announced_breaks(std::string const& folder, std::vector<std::string>& problems) {
    std::map<long, int64_t> breaks;
    std::ifstream f(folder + "/vusk.json", std::ios::binary);
    // A folder without the file simply has no announced breaks; a file that does not parse to an
    // object is a problem.
    if (!f) return breaks;
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, f, &doc, &errors) || !doc.isObject()) {
        problems.push_back("vusk.json: not a JSON object");
        return breaks;
    }
    // A missing member comes back as a null value, which the isObject tests turn away.
    Json::Value const& flagged = doc["ad_starts"];
    Json::Value const& lengths = doc["break_durations"];
    if (!flagged.isObject()) return breaks;
    for (auto const& key : flagged.getMemberNames()) {
        char* end = nullptr;
        long const slice = std::strtol(key.c_str(), &end, 10);
        // Passes over keys that are not whole decimal numbers, and slices that have a length,
        // which the second loop handles. With "ad_starts" holding "7": 0 and no length for 7,
        // slice 7 gets kAnnouncedDiscontinuity.
        if (end == key.c_str() || *end != '\0' || (lengths.isObject() && lengths.isMember(key))) continue;
        if (flagged[key].isIntegral() && flagged[key].asInt64() == 0) breaks[slice] = kAnnouncedDiscontinuity;
    }
    if (!lengths.isObject()) return breaks;
    for (auto const& key : lengths.getMemberNames()) {
        char* end = nullptr;
        long const slice = std::strtol(key.c_str(), &end, 10);
        // A length counts only when its slice is flagged in "ad_starts" as well.
        if (end == key.c_str() || *end != '\0' || !flagged.isMember(key) || !lengths[key].isIntegral()) continue;
        breaks[slice] = lengths[key].asInt64();
    }
    return breaks;
}

}  // namespace

// Turns frames whose NAL units carry four-byte big-endian lengths into Annex B; data that opens
// with a start code is returned as it is. For example 00 00 00 02 41 9a becomes 00 00 00 01 41 9a.
// Empty or null input gives an empty string.
std::string to_annexb(unsigned char const* data, size_t size) {
    if (data == nullptr || size == 0) return {};
    if (starts_with_start_code(data, size)) return std::string(reinterpret_cast<char const*>(data), size);
    std::string out;
    size_t i = 0;
    while (i + 4 <= size) {
        size_t const len = static_cast<size_t>(data[i]) << 24 | static_cast<size_t>(data[i + 1]) << 16 |
                           static_cast<size_t>(data[i + 2]) << 8 | data[i + 3];
        i += 4;
        // Compared with what is left instead of adding len to i, so a huge length cannot wrap
        // around.
        if (len > size - i) throw std::runtime_error("a NAL unit length runs past the frame");
        append_nal(out, data + i, len);
        i += len;
    }
    // One to three stray bytes, too few for another length, end up here.
    if (i != size) throw std::runtime_error("bytes left after the last NAL unit");
    return out;
}

std::string extradata_to_annexb(unsigned char const* data, size_t size, bool hevc) {
    if (data == nullptr || size == 0) return {};
    if (starts_with_start_code(data, size)) return std::string(reinterpret_cast<char const*>(data), size);
    std::string out;
    // Throws unless n bytes can be read at the offset. The offset is tested first, because size -
    // at would wrap around for one past the end.
    auto need = [&](size_t at, size_t n) {
        if (at > size || n > size - at) throw std::runtime_error("parameter-set record cut short");
    };
    if (!hevc) {
        // avcC: version, profile, compatibility, level, length size, SPS list, PPS list.
        need(0, 6);
        size_t at = 6;
        for (int list = 0; list < 2; ++list) {
            // The SPS count shares its byte with reserved bits, so it is masked: 0xe1 means one.
            // The PPS count has a byte to itself after the last SPS, so it can be read only once
            // the first list has been walked.
            unsigned count = list == 0 ? (data[5] & 0x1f) : 0;
            if (list == 1) {
                need(at, 1);
                count = data[at++];
            }
            for (unsigned k = 0; k < count; ++k) {
                need(at, 2);
                size_t const len = be16(data + at);
                // Checked before the copy, so a record cut short throws and no partial parameter
                // sets are returned.
                need(at + 2, len);
                append_nal(out, data + at + 2, len);
                at += 2 + len;
            }
        }
        return out;
    }
    // hvcC: 22 header bytes, then arrays of NAL units.
    need(0, 23);
    size_t at = 23;
    // Byte 22 is the number of arrays. Each opens with a type byte and a 16-bit count, hence the
    // count at offset 1 and the step of 3. The type is not needed, as every unit is copied in the
    // order stored.
    for (unsigned a = 0, arrays = data[22]; a < arrays; ++a) {
        need(at, 3);
        unsigned const count = be16(data + at + 1);
        at += 3;
        for (unsigned k = 0; k < count; ++k) {
            need(at, 2);
            size_t const len = be16(data + at);
            need(at + 2, len);
            append_nal(out, data + at + 2, len);
            at += 2 + len;
        }
    }
    return out;
}

SliceInfo read_slice_file(std::string const& path) {
    return read_with([&](MediaIndexProvider& p) { return std::make_unique<CollectingReader>(p, path.c_str(), "SSReader"); });
}

// The whole read finishes inside this call, so the bytes need not be kept afterwards.
SliceInfo read_slice_bytes(std::vector<unsigned char> const& bytes) {
    return read_with(
        [&](MediaIndexProvider& p) { return std::make_unique<CollectingReader>(p, bytes.data(), bytes.size(), "SSReader"); });
}

ProbeResult probe_elementary(std::string const& codec, std::string const& stream, std::string const& scratchPath) {
    ProbeResult r;
    {
        // The block closes the file, which writes out what is still buffered, before ffprobe opens
        // it.
        std::ofstream f(scratchPath, std::ios::binary | std::ios::trunc);
        f.write(stream.data(), static_cast<std::streamsize>(stream.size()));
        if (!f) {
            r.error = "cannot write " + scratchPath;
            return r;
        }
    }
    std::string out;
    // The codec name doubles as ffprobe's input format, since a bare stream has no container to
    // tell it. The answer is one line such as "1280,720,50", where the last number counts frames
    // actually decoded.
    int const status = run_capture({"ffprobe", "-v", "error", "-f", codec, "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", scratchPath},
                                   out);
    unlink(scratchPath.c_str());
    long long frames = 0;
    // All three numbers must be at the very start of the output. An error printed ahead of them
    // makes the scan fail, and the first line is then reported as the reason.
    if (status != 0 || sscanf(out.c_str(), "%d,%d,%lld", &r.width, &r.height, &frames) != 3) {
        r.error = status < 0 ? "ffprobe could not be run" : "ffprobe: " + out.substr(0, out.find('\n'));
        return r;
    }
    r.frames = frames;
    // ffprobe reports decode errors on stderr and still exits 0.
    if (out.find('\n') + 1 < out.size()) {
        r.error = "ffprobe: " + out.substr(out.find('\n') + 1, 200);
        return r;
    }
    r.ok = true;
    return r;
}

namespace {

// A ray of a slice to be probed: its stream, written to path.
struct ProbeItem {
    long slice = 0;
    int index = 0;
    std::string codec;
    // Borrowed from a SliceInfo, which has to stay where it is while the item is in use.
    std::string const* stream = nullptr;
    std::string path;
};

// ffprobe over the streams of many rays in one start (each start costs
// more than decoding a slice's pictures): each stream is decoded by a
// movie source of one filter graph, as ffprobe decodes it alone. Answers
// a result per item when every stream opened and decoded without a word
// on stderr; nothing otherwise, and nothing where a path cannot be named
// in a filter graph as it is (the caller then probes each on its own,
// which names the stream and what went wrong).
std::vector<ProbeResult> probe_together(std::vector<ProbeItem> const& items) {
    std::string graph;
    for (size_t k = 0; k < items.size(); ++k) {
        ProbeItem const& item = items[k];
        // The path goes into the graph unquoted, so characters that have a meaning there are
        // refused rather than escaped. The codec may hold only lower-case letters and digits.
        if (item.path.find_first_of("'\\:,;[]= \t\n") != std::string::npos ||
            item.codec.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
            return {};
        }
        if (!graph.empty()) graph += ";";
        // The label out<k> makes this source stream k of the lavfi input, so the index ffprobe
        // prints leads straight back to items[k]. Two items give
        // "movie=filename=A:f=h264[out0];movie=filename=B:f=hevc[out1]".
        graph += "movie=filename=" + item.path + ":f=" + item.codec + "[out" + std::to_string(k) + "]";
    }
    std::string out;
    int const status = run_capture({"ffprobe", "-v", "error", "-f", "lavfi", "-count_frames", "-show_entries",
                                    "stream=index,width,height,nb_read_frames", "-of", "csv=p=0", graph},
                                   out);
    if (status != 0) return {};
    std::vector<ProbeResult> results(items.size());
    std::vector<bool> seen(items.size(), false);
    size_t lines = 0;
    for (size_t at = 0; at < out.size();) {
        // A last line without a newline ends at the end of the text.
        size_t const end = std::min(out.find('\n', at), out.size());
        std::string const line = out.substr(at, end - at);
        at = end + 1;
        int index = -1;
        ProbeResult r;
        long long frames = 0;
        char tail = 0;
        // Exactly four fields must match. The trailing %c catches anything after the last number:
        // "1,1280,720,50" scans as 4, "1,1280,720,50x" as 5 and is refused. A stream reported
        // twice is refused too.
        if (sscanf(line.c_str(), "%d,%d,%d,%lld%c", &index, &r.width, &r.height, &frames, &tail) != 4 || index < 0 ||
            static_cast<size_t>(index) >= items.size() || seen[static_cast<size_t>(index)]) {
            return {};  // an error line, or a stream not asked for
        }
        r.frames = frames;
        r.ok = true;
        seen[static_cast<size_t>(index)] = true;
        results[static_cast<size_t>(index)] = r;
        ++lines;
    }
    // Every stream has to have answered, or the whole result is dropped. Callers pass at least two
    // items, so an empty answer can only mean failure.
    if (lines != items.size()) return {};
    return results;
}

// probe_together of items written to their paths for it (and removed
// after); nothing when a file could not be written or the probe failed.
std::vector<ProbeResult> probe_written(std::vector<ProbeItem> const& items) {
    // One failed write rules out the probe but does not end the loop. Every path is removed
    // afterwards, whether or not its file came to exist.
    bool written = true;
    for (ProbeItem const& item : items) {
        std::ofstream out(item.path, std::ios::binary | std::ios::trunc);
        out.write(item.stream->data(), static_cast<std::streamsize>(item.stream->size()));
        written = written && static_cast<bool>(out);
    }
    std::vector<ProbeResult> together;
    if (written) together = probe_together(items);
    for (ProbeItem const& item : items) unlink(item.path.c_str());
    return together;
}

}  // namespace

namespace {

// The numbers of a folder's "<n>.bin" slices, in order; false (with why)
// when the folder cannot be read.
bool slice_numbers(std::string const& folder, std::vector<long>& numbers, std::string& error) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        error = "cannot read the folder " + folder + ": " + strerror(errno);
        return false;
    }
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        // strtol reports a number out of range only through errno and does not reset it, so a
        // stale value would drop a good name.
        errno = 0;
        long const n = strtol(e->d_name, &end, 10);
        // The number must be followed by ".bin" and nothing else: "12.bin" is taken; "12.bin.tmp",
        // "a.bin" and "-1.bin" are passed over.
        if (end != e->d_name && errno == 0 && n >= 0 && strcmp(end, ".bin") == 0) numbers.push_back(n);
    }
    closedir(d);
    // readdir promises no order. Sorting as numbers puts 2 before 10, which the neighbour checks
    // rely on.
    std::sort(numbers.begin(), numbers.end());
    return true;
}

using Probed = std::map<std::pair<long, int>, ProbeResult>;  // by slice number and media index

// Slices read, and rays probed by one start, at a time.
constexpr size_t kChunk = 32;

// check_folder, with the rays of its slices probed already where `given`
// holds every one of them.
FolderReport check_folder_probed(std::string const& folder, CheckOptions const& options, Probed const* given) {
    FolderReport report;
    std::vector<long> numbers;
    std::string error;
    if (!slice_numbers(folder, numbers, error)) {
        report.problems.push_back(error);
        return report;
    }
    if (numbers.empty()) report.problems.push_back("no slices in " + folder);
    std::map<long, int64_t> const breaks = announced_breaks(folder, report.problems);
    std::ofstream videoOut;
    if (!options.videoOut.empty()) {
        videoOut.open(options.videoOut, std::ios::binary | std::ios::trunc);
        if (!videoOut) report.problems.push_back("cannot write " + options.videoOut);
    }

    // From here to previousFrame is what one slice leaves for the next. It sits outside the chunk
    // loop so that the first slice of a chunk is still compared with the last of the chunk before.
    bool havePrevious = false;
    int64_t previousEnd = 0;
    bool haveLength = false;
    int64_t windowLength = 1;
    size_t rayCount = 0;
    bool audioFirst = false;  // slice 0 carries audio
    int64_t previousFrame = 0;  // a frame's length in the last window without audio
    // Slices are read, and their rays probed, a few dozen at a time: one
    // ffprobe start for all of them where they all decode cleanly.
    for (size_t chunk = 0; chunk < numbers.size(); chunk += kChunk) {
        size_t const chunkEnd = std::min(numbers.size(), chunk + kChunk);
        // Sized once and not grown, because the probe items point at the streams inside these
        // elements.
        std::vector<SliceInfo> chunkSlices(chunkEnd - chunk);
        std::vector<std::string> unreadable(chunkEnd - chunk);
        Probed probed;
        {
            std::vector<ProbeItem> items;
            for (size_t i = chunk; i < chunkEnd; ++i) {
                try {
                    chunkSlices[i - chunk] = read_slice_file(folder + "/" + std::to_string(numbers[i]) + ".bin");
                } catch (std::exception const& e) {
                    // Kept for the second loop, so that problems come out in slice order.
                    unreadable[i - chunk] = std::string("unreadable: ") + e.what();
                    continue;
                }
                if (!options.probe) continue;
                for (auto const& [index, ray] : chunkSlices[i - chunk].rays) {
                    items.push_back({numbers[i], index, ray.codec, &ray.elementary,
                                     options.scratchDir + "/slice_check_" + std::to_string(getpid()) + "_" +
                                         std::to_string(numbers[i]) + "_" + std::to_string(index) + "." + ray.codec});
                }
            }
            // All or nothing: if a single ray of the chunk is absent from given, the whole chunk
            // is probed here.
            bool const known = given != nullptr && std::all_of(items.begin(), items.end(), [&](ProbeItem const& item) {
                                   return given->count({item.slice, item.index}) != 0;
                               });
            if (known) {
                for (ProbeItem const& item : items) probed[{item.slice, item.index}] = given->at({item.slice, item.index});
                items.clear();
            }
            // A lone stream gains nothing from a shared start. When the shared one comes back
            // empty, each stream is probed alone, which is slower but ties the error to its ray.
            std::vector<ProbeResult> const together = items.size() > 1 ? probe_written(items) : std::vector<ProbeResult>{};
            for (size_t k = 0; k < items.size(); ++k) {
                ProbeItem const& item = items[k];
                probed[{item.slice, item.index}] =
                    together.empty() ? probe_elementary(item.codec, *item.stream, item.path) : together[k];
            }
        }
        for (size_t i = chunk; i < chunkEnd; ++i) {
            long const n = numbers[i];
            std::string const name = std::to_string(n) + ".bin";
            auto problem = [&](std::string const& text) { report.problems.push_back("slice " + name + ": " + text); };
            // The position is the number expected. With slices 0, 1, 3 and 4, slice 3 is reported
            // as standing in place of 2, and 4 in place of 3: every slice after a hole is named.
            if (n != static_cast<long>(i)) problem("expected slice " + std::to_string(i) + " here (a slice is missing)");
            if (!unreadable[i - chunk].empty()) {
                problem(unreadable[i - chunk]);
                // previousEnd stays as it was, so the next readable window is measured from the
                // end of the last readable one.
                continue;
            }
            SliceInfo const& s = chunkSlices[i - chunk];
            ++report.slices;
            // The container keeps a window's bounds only: its number is its
            // start in lengths of the first window (the last may be shorter).
            if (!haveLength && s.marked && s.end > s.start) {
                haveLength = true;
                windowLength = s.end - s.start;
            }
            // With a first window of [0, 96000), a start of 192000 is window 2. Before a length is
            // known, or for a negative start, it is "?".
            std::string const number = haveLength && s.start >= 0 ? std::to_string(s.start / windowLength) : "?";
            std::string line = "slice " + std::to_string(n) + ": window " + number + " [" + std::to_string(s.start) + ", " +
                               std::to_string(s.end) + ")";
            if (!s.marked) {
                problem("no window marker");
            } else if (s.end <= s.start) {
                problem("an empty window");
            } else if (havePrevious && s.start != previousEnd &&
                       !(s.audioFrames == 0 && s.start > previousEnd && s.start - previousEnd < previousFrame)) {
                // Positive for a hole, negative for an overlap. An overlap falls through to the
                // last branch, whatever was announced.
                int64_t const gap = s.start - previousEnd;
                // Breaks are announced with the slice they follow. There is one before this, as
                // havePrevious is set only once a slice has been handled.
                long const before = numbers[i - 1];
                auto const announced = breaks.find(before);
                std::string const text = "window [" + std::to_string(s.start) + ", " + std::to_string(s.end) +
                                         ") does not follow the window ending at " + std::to_string(previousEnd);
                // A discontinuity has no stated length, so any hole is accepted after it; a break
                // has to match to the tick.
                if (gap > 0 && announced != breaks.end() && announced->second == kAnnouncedDiscontinuity) {
                    line += " after a discontinuity announced with slice " + std::to_string(before);
                } else if (gap > 0 && announced != breaks.end() && announced->second == gap) {
                    line += " after a break of " + std::to_string(gap) + " ticks announced with slice " + std::to_string(before);
                } else if (gap > 0 && announced != breaks.end()) {
                    problem(text + ": a gap of " + std::to_string(gap) + " ticks where a break of " +
                            std::to_string(announced->second) + " ticks was announced after slice " + std::to_string(before));
                } else if (gap > 0) {
                    problem(text + ": a hole of " + std::to_string(gap) + " ticks, no break was announced after slice " +
                            std::to_string(before));
                } else {
                    problem(text);
                }
            }
            // A slice without a marker has no usable end, so the next one is not compared with it.
            havePrevious = s.marked;
            previousEnd = s.end;
            // Without audio a window opens at its first picture, less than a
            // frame after the last one ended: no picture falls between them.
            int64_t frames = 0;
            for (auto const& [index, ray] : s.rays) frames = std::max(frames, ray.frames);
            // 50 frames in 96000 ticks give 1921, so a hole of up to 1920 ticks passes. Zero when
            // this slice has audio, so the allowance needs two neighbours without it.
            previousFrame = s.audioFrames == 0 && frames > 0 ? (s.end - s.start) / frames + 1 : 0;
            // A source without video gives slices of audio alone, one without
            // audio slices of video alone: each slice carries what slice 0 does.
            if (s.rays.empty() && s.audioFrames == 0) problem("no video and no audio");
            if (s.rays.empty() && !options.sizes.empty()) problem("no video");
            if (i == 0) {
                // Set before the comparison below, so the first slice agrees with itself.
                rayCount = s.rays.size();
                audioFirst = s.audioFrames > 0;
            }
            if (s.rays.size() != rayCount) problem("a different number of rays than slice 0");
            if (!options.sizes.empty() && s.rays.size() != options.sizes.size()) {
                problem(std::to_string(s.rays.size()) + " rays, expected " + std::to_string(options.sizes.size()));
            }
            // Rays largest first, to match the expected sizes.
            std::vector<std::pair<int, RayInfo const*>> rays;
            for (auto const& [index, ray] : s.rays) rays.emplace_back(index, &ray);
            // Rays with the same area keep the order they had. The expected sizes are matched by
            // position, so they have to be listed largest first as well.
            std::stable_sort(rays.begin(), rays.end(), [](auto const& a, auto const& b) {
                return a.second->width * a.second->height > b.second->width * b.second->height;
            });
            if (videoOut && !rays.empty()) {
                // Only the largest ray is written, slice after slice, which makes one stream of
                // the folder's best pictures.
                std::string const& stream = rays.front().second->elementary;
                videoOut.write(stream.data(), static_cast<std::streamsize>(stream.size()));
            }
            for (size_t k = 0; k < rays.size(); ++k) {
                RayInfo const& r = *rays[k].second;
                std::string const ray = "ray " + std::to_string(rays[k].first);
                line += "; " + ray + " " + r.codec + " " + size_text(r.width, r.height) + " " + std::to_string(r.frames) +
                        " frames";
                if (!r.keyFlagFirst || !r.idrFirst) problem(ray + " does not open on a key frame");
                // Without an expected size the ray's declared size stands in, so the check on the
                // decoded size still has something to compare with.
                std::string const want = k < options.sizes.size() ? options.sizes[k] : size_text(r.width, r.height);
                if (size_text(r.width, r.height) != want) problem(ray + " is " + size_text(r.width, r.height) + ", expected " + want);
                if (options.probe) {
                    // An entry exists for every ray here: the first loop made an item for each ray
                    // of each readable slice in the chunk.
                    ProbeResult const& p = probed.at({n, rays[k].first});
                    if (!p.ok) {
                        problem(ray + " " + p.error);
                    } else {
                        line += " (ffprobe " + size_text(p.width, p.height) + ", " + std::to_string(p.frames) + " frames)";
                        if (size_text(p.width, p.height) != want) {
                            problem(ray + " decodes at " + size_text(p.width, p.height) + ", expected " + want);
                        }
                        if (p.frames != r.frames) {
                            problem(ray + " decodes " + std::to_string(p.frames) + " of " + std::to_string(r.frames) + " frames");
                        }
                    }
                }
            }
            if (s.audioFrames == 0) {
                if (audioFirst) problem("no audio");
            } else {
                if (!audioFirst) problem("audio that slice 0 did not have");
                line += "; audio " + s.audioCodec + " " + std::to_string(s.sampleRate) + " Hz " + std::to_string(s.channels) +
                        " ch " + std::to_string(s.audioFrames) + " frames";
                if (s.sampleRate > 0 && s.end > s.start) {
                    // Window ticks count the audio clock.
                    double const seconds = static_cast<double>(s.end - s.start) / s.sampleRate;
                    // 16000 bytes over 48000 ticks at 48000 Hz are one second and 128 kbit/s. The
                    // test above keeps the divisor from being zero.
                    line += " " + std::to_string(std::lround(s.audioBytes * 8 / seconds / 1000)) + " kbit/s, ticks " +
                            std::to_string(s.audioFrom) + " to " + std::to_string(s.audioTo);
                }
            }
            report.lines.push_back(line);
        }
    }
    return report;
}

}  // namespace

FolderReport check_folder(std::string const& folder, CheckOptions const& options) {
    return check_folder_probed(folder, options, nullptr);
}

std::vector<FolderReport> check_folders(std::vector<std::string> const& folders, CheckOptions const& options) {
    // Results by folder. A map left empty means nothing was probed ahead, and that folder is then
    // probed as it is read.
    std::vector<Probed> given(folders.size());
    if (options.probe) {
        // The rays of every folder's slices, read ahead; a folder of more
        // than a chunk's slices, or one that cannot be read, is left to
        // check_folder to probe as it reads.
        std::vector<std::vector<SliceInfo>> slices(folders.size());
        std::vector<std::vector<ProbeItem>> items(folders.size());
        for (size_t f = 0; f < folders.size(); ++f) {
            std::vector<long> numbers;
            std::string error;
            // The error is dropped here because check_folder_probed meets it again and reports it;
            // the same goes for slices that cannot be read.
            if (!slice_numbers(folders[f], numbers, error) || numbers.size() > kChunk) continue;
            slices[f].reserve(numbers.size());  // the items point into them
            for (long const n : numbers) {
                try {
                    slices[f].push_back(read_slice_file(folders[f] + "/" + std::to_string(n) + ".bin"));
                } catch (std::exception const&) {
                    continue;
                }
                for (auto const& [index, ray] : slices[f].back().rays) {
                    // The folder's position is part of the name, because slices of several folders
                    // lie in the scratch folder at once and their numbers repeat.
                    items[f].push_back({n, index, ray.codec, &ray.elementary,
                                        options.scratchDir + "/slice_check_" + std::to_string(getpid()) + "_" +
                                            std::to_string(f) + "_" + std::to_string(n) + "_" + std::to_string(index) +
                                            "." + ray.codec});
                }
            }
        }
        // Folders together, up to a chunk's slices a start.
        for (size_t f = 0; f < folders.size();) {
            std::vector<size_t> batch;
            size_t count = 0;
            // The first folder is taken whatever its size, so each round moves on. Folders of 20,
            // 10 and 5 slices make a batch of 30, and the third starts the next one.
            for (; f < folders.size() && (batch.empty() || count + slices[f].size() <= kChunk); ++f) {
                batch.push_back(f);
                count += slices[f].size();
            }
            std::vector<ProbeItem> all;
            for (size_t const k : batch) all.insert(all.end(), items[k].begin(), items[k].end());
            if (all.size() < 2) continue;
            std::vector<ProbeResult> const together = probe_written(all);
            size_t at = 0;
            for (size_t const k : batch) {
                for (ProbeItem const& item : items[k]) {
                    // Items are walked in the order they were joined into all, so the running
                    // position finds each one's result. After a failed shared probe the maps stay
                    // empty.
                    if (!together.empty()) given[k][{item.slice, item.index}] = together[at];
                    ++at;
                }
            }
        }
    }
    std::vector<FolderReport> reports;
    for (size_t f = 0; f < folders.size(); ++f) {
        // Each folder is read again from disk; only the probing is spared. Reports come back in
        // the order of the folders.
        reports.push_back(check_folder_probed(folders[f], options, given[f].empty() ? nullptr : &given[f]));
    }
    return reports;
}

}  // namespace slicecheck
