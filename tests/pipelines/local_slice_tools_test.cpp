// The offline tools' settings and their three components on their own:
// slice files named by the engine, ADTS frames cut to their header's length,
// and the video track given to a rebuilt slice without video.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/threadbase.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/mockcomponent.h"
#include "media/aplofile.h"
#include "pipelines/local_slice_tools.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

// Builds a message that carries only a slice, its bytes copied into an in-memory writer. The tests
// hand the result straight to Consume and never release it themselves.
GraphMessage* local_out_slice(std::string const& bytes) {
    auto* m = new GraphMessage();
    m->slice = std::make_shared<APMemoryWriter>();
    m->slice->AddData(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    return m;
}

// A file that is missing or cannot be opened reads as an empty string, so comparing the result
// with non-empty text also checks that the file exists.
std::string local_out_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An audio message whose payload starts with an ADTS header giving length.
GraphMessage* adts_message(unsigned length, size_t payload, bool sync = true) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->mediaIndex = 2;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 2;
    std::vector<unsigned char> b(payload, 0x5A);
    // The 13-bit frame length is spread over three bytes: its top 2 bits end byte 3, the middle 8
    // fill byte 4 and the low 3 start byte 5. A length of 20 gives 0x80, 0x02, 0x9F. With sync
    // false the first byte is 0x12, so the sync pattern is broken while the length stays readable.
    unsigned char const header[7] = {static_cast<unsigned char>(sync ? 0xFF : 0x12),
                                     0xF1,
                                     0x50,
                                     static_cast<unsigned char>(0x80 | ((length >> 11) & 3)),
                                     static_cast<unsigned char>((length >> 3) & 0xFF),
                                     static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
                                     0xFC};
    // Stops at the payload's end as well, so a 5-byte payload holds a header cut off before its
    // length field is complete.
    for (size_t i = 0; i < 7 && i < payload; ++i) b[i] = header[i];
    m->frame->data.assign(b.data(), b.size());
    return m;
}

}  // namespace

TEST(LocalFileSliceSettings, TrimsCountSlicesAndOnlyPositiveOnesAreSet) {
    struct Case {
        int trimStart, trimDur, limitStart, limitEnd;
    } const cases[] = {{3, 5, 7, 9}, {0, 0, 0, 0}, {-2, -1, -5, -1}};
    for (auto const& c : cases) {
        quarlo::GenericGraph g("settings");
        auto* mock = new quarlo::mock::MockComponent();
        g.AddComponent(mock);
        quarlo::ApplyLocalFileSliceSettings(g, "in.mp4", "{}", "out", c.trimStart, c.trimDur, "captions.ttml");
        quarlo::ApplyLocalFileSlice2Settings(g, "in.mp4", "{}", "out", c.limitStart, c.limitEnd);
        auto str_of = [&](char const* key) {
            std::string v;
            return mock->QueryStr(key, v) ? v : std::string("<unset>");
        };
        // Here -1 stands for a setting that was never stored, and has_int relies on that, so a
        // row's expected value must not be -1.
        auto int_of = [&](char const* key) {
            long long v = -1;
            return mock->QueryInt(key, v) ? v : -1;
        };
        auto has_int = [&](char const* key) { return int_of(key) != -1 ? 1u : 0u; };
        EXPECT_EQ(str_of("filename"), "in.mp4");
        EXPECT_EQ(str_of("profileStr"), "{}");
        EXPECT_EQ(str_of("outDir"), "out");
        EXPECT_EQ(str_of("ttml_file"), "captions.ttml");
        // One flag serves all four numbers because each row's values are all positive, all zero or
        // all negative. A row with mixed signs would need a separate expectation for each key.
        bool const positive = c.trimStart > 0;
        EXPECT_EQ(has_int("trimStart"), positive ? 1u : 0u);
        EXPECT_EQ(has_int("trimDur"), positive ? 1u : 0u);
        EXPECT_EQ(has_int("pts_limit_start"), positive ? 1u : 0u);
        EXPECT_EQ(has_int("pts_limit_end"), positive ? 1u : 0u);
        if (positive) {
            // Trim values are counts of slices and are stored multiplied by 4000: 3 becomes 12000
            // and 5 becomes 20000. The pts limits below are stored unchanged.
            EXPECT_EQ(int_of("trimStart"), 12000);
            EXPECT_EQ(int_of("trimDur"), 20000);
            EXPECT_EQ(int_of("pts_limit_start"), 7);
            EXPECT_EQ(int_of("pts_limit_end"), 9);
        }
    }
}

TEST(LocalFileSliceOut, NumberedFilesInTheFolderOrOneNameForAll) {
    quarlo_test::ScratchDir dir("vusk_slice_out");
    {
        LocalFileSliceOut out;
        out.SetStr("outDir", dir.path("").c_str());
        out.SetStr("other", "ignored");
        // Seventeen slices take the numbering past one hex digit: index 15 is written as 0000000F
        // and index 16 as 00000010, which a decimal counter would name differently.
        for (int i = 0; i < 17; ++i) out.Consume(local_out_slice("slice" + std::to_string(i)));
        // Messages without a slice pass on and take no number.
        out.Consume(ControlMessage());
    }
    EXPECT_EQ(local_out_read(dir.path("00000000.ss")), "slice0");
    EXPECT_EQ(local_out_read(dir.path("0000000F.ss")), "slice15");
    EXPECT_EQ(local_out_read(dir.path("00000010.ss")), "slice16");
    // 0x11 is 17, the number the control message would have used had it been counted.
    EXPECT_FALSE(std::filesystem::exists(dir.path("00000011.ss")));

    LocalFileSliceOut one;
    one.SetStr("outDir", dir.path("").c_str());
    one.SetStr("ss_filename", dir.path("one.ss").c_str());
    one.Consume(local_out_slice("first"));
    one.Consume(local_out_slice("second"));
    // With both settings given, ss_filename wins over the numbered names. Each slice replaces the
    // file's content, so the result is the second slice alone and not both joined.
    EXPECT_EQ(local_out_read(dir.path("one.ss")), "second");
}

TEST(LocalFileSliceOut, AFileThatCannotBeWrittenIsAHardFailure) {
    quarlo_test::LogCapture quiet(4);
    quarlo_test::ScratchDir dir("vusk_slice_out_bad");
    LocalFileSliceOut out;
    out.SetStr("outDir", dir.path("no/such").c_str());
    // The parent folder does not exist and the component does not create it, so opening the first
    // numbered file fails and the error names the full path.
    EXPECT_EQ(quarlo_test::error_text([&] { out.Consume(local_out_slice("x")); }),
              "Unable to open: " + dir.path("no/such") + "/00000000.ss");
    // A short write fails the same way; the device the host named stays.
    if (std::filesystem::is_character_file("/dev/full")) {
        LocalFileSliceOut full;
        full.SetStr("ss_filename", "/dev/full");
        // On Linux this device opens normally but refuses written data as if the disk were full,
        // which reaches the write error and not the open error.
        EXPECT_EQ(quarlo_test::error_text([&] { full.Consume(local_out_slice(std::string(1 << 16, 'x'))); }),
                  "Failed to write: /dev/full");
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}

TEST(ADTSTruncatorComponent, CutsFramesToTheHeadersLength) {
    quarlo_test::LogCapture log(1);
    // The kept column is the expected size: the smaller of length and payload when the header is
    // complete and in sync, otherwise the whole payload. So 20 of 32 keeps 20, 40 of 32 keeps 32,
    // and a broken sync keeps 32 although its length says 10.
    struct Case {
        char const* what;
        unsigned length;
        size_t payload;
        bool sync;
        size_t kept;
    } const cases[] = {
        {"longer payload", 20, 32, true, 20},
        {"exact", 32, 32, true, 32},
        {"zero length", 0, 32, true, 0},
        {"length beyond the payload", 40, 32, true, 32},
        {"no sync word", 10, 32, false, 32},
        {"shorter than a header", 3, 5, true, 5},
    };
    for (auto const& c : cases) {
        ADTSTruncatorComponent t;
        Queue out(-1);
        // No graph is built here, so the output queue is attached by hand before Consume passes
        // its message on.
        t.outQ = &out;
        t.Consume(adts_message(c.length, c.payload, c.sync));
        auto* m = static_cast<GraphMessage*>(out.Get(-1));
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->frame->data.size(), c.kept) << c.what;
        m->Decref();
    }
    // Only the row with length 40 and payload 32 has a length beyond its payload, the case in
    // which this logged condition is false.
    EXPECT_TRUE(log.logged("z <= data_->size"));
}

TEST(InjectVideoCodecInfo, SourcesWithoutVideoGetTheSummarysTrack) {
    quarlo_test::LogCapture quiet(4);
    Json::Value summary;
    summary["hevc"] = 1;
    summary["w"] = 1280;
    summary["h"] = 720;
    InjectVideoCodecInfo inject(summary);
    Queue out(-1);
    inject.outQ = &out;
    auto tm = std::make_shared<APTimeMarker>();
    auto* audio = adts_message(20, 32);
    audio->tm = tm;
    audio->frame->pts = 4800;
    inject.Consume(audio);
    inject.Cleanup();
    // The audio message comes out first, then the one added for the video track, so the first Get
    // below only clears the way.
    ASSERT_EQ(out.Count(), 2);
    static_cast<GraphMessage*>(out.Get(-1))->Decref();
    auto* m = static_cast<GraphMessage*>(out.Get(-1));
    ASSERT_TRUE(m->vi && m->frame);
    EXPECT_EQ(m->vi->codecID, 173);
    EXPECT_EQ(m->vi->width, 1280);
    EXPECT_EQ(m->vi->height, 720);
    EXPECT_EQ(m->vi->pixelARNum, 1);
    EXPECT_EQ(m->vi->pixelARDen, 1);
    EXPECT_EQ(m->vi->mediaIndex, 1);
    EXPECT_EQ(m->frame->mediaIndex, 1);
    // The added frame has no picture data. It brings the codec description into the stream, with
    // its times, time marker and audio info taken from the audio message consumed earlier.
    EXPECT_TRUE(m->frame->data.empty());
    EXPECT_EQ(m->frame->pts, 4800);
    EXPECT_EQ(m->frame->dts, 4800);
    EXPECT_EQ(m->tm, tm);
    EXPECT_TRUE(m->ai != nullptr);
    m->Decref();

    // H.264 by default; a source with video gets nothing.
    InjectVideoCodecInfo plain{Json::Value(Json::objectValue)};
    plain.outQ = &out;
    // Cleanup without any earlier Consume still emits the track, so an empty source gets one too.
    plain.Cleanup();
    m = static_cast<GraphMessage*>(out.Get(-1));
    EXPECT_EQ(m->vi->codecID, 27);
    m->Decref();
    InjectVideoCodecInfo withVideo(summary);
    withVideo.outQ = &out;
    auto* video = new GraphMessage();
    video->vi = std::make_shared<APVideoCodecInfo>();
    withVideo.Consume(video);
    withVideo.Cleanup();
    // The queue is shared by all three injectors and was emptied before this one ran, so a count
    // of 1 is the source's own video message with nothing added.
    EXPECT_EQ(out.Count(), 1);
    static_cast<GraphMessage*>(out.Get(-1))->Decref();
}
