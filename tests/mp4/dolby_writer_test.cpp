// The Dolby writer and its router: packed AC-3/E-AC-3 behind the ID3
// timestamp tag (decoded by ffprobe), the SAMPLE-AES variant with its audio
// description (compared with the 'dec3' box ffmpeg writes for the same
// stream) and decrypted back, the summaries, the DASH slots and the slots of
// each rendition and track.
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "dash_audio_test_support.h"
#include "mp4/dolby_writer.h"
#include "streams/fpencryptor.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

// Thirty-two hex digits make one 16-byte key, so this text holds a single key position. SetUp
// stores the pointer itself in the command, which works because the array has static storage.
constexpr char kDolbyWriterKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kDolbyWriterKid[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// The flag value on the frames given to the writer. The router test shows it staying set on the
// copy from which 8 is cleared.
constexpr uint8_t kDolbyWriterFlag = 4;

// The 73-byte ID3 tag with the transport stream timestamp t (90 kHz).
std::vector<uint8_t> dolby_writer_timestamp_tag(uint64_t t) {
    // The sizes nest: the payload is 53 bytes, 45 for the owner with its zero and 8 for the time;
    // the frame's 10-byte header makes that 63, the size in the tag header; the tag header's own
    // 10 bytes make 73.
    std::vector<uint8_t> v = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 63, 'P', 'R', 'I', 'V', 0, 0, 0, 53, 0, 0};
    char const owner[] = "com.apple.streaming.transportStreamTimestamp";
    // sizeof counts the terminating zero, which has to stand between the owner and the number.
    v.insert(v.end(), owner, owner + sizeof owner);
    // High byte first: the time 905760 is 0x0DD220, so the tag ends in 0D D2 20 after five zero
    // bytes.
    for (int i = 7; i >= 0; --i) v.push_back(uint8_t(t >> (8 * i)));
    return v;
}

// Joins frames from up to but not including to. The end is clamped to the number of frames, so the
// default SIZE_MAX takes the rest and a start past the end gives an empty result.
std::vector<uint8_t> dolby_writer_concat(std::vector<std::vector<uint8_t>> const& frames, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<uint8_t> out;
    for (size_t i = from; i < std::min(to, frames.size()); ++i) out.insert(out.end(), frames[i].begin(), frames[i].end());
    return out;
}

// A null slot becomes a visible text, so a missing summary fails its comparison instead of
// building a string from null. The length comes from the slot; no terminating zero is relied on.
std::string dolby_writer_text(char const* p, int32_t n) { return p ? std::string(p, size_t(n)) : std::string("<none>"); }

class DolbyWriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The tests read a null slot as nothing written, so the command must be zeroed before the
        // fields below are set.
        memset(&cmd, 0, sizeof cmd);
        cmd.dashKeys = kDolbyWriterKey;
        cmd.dashKeyIds = kDolbyWriterKid;
        cmd.dashClear = 1;
        cmd.sliceNumber = 4;
        // The key runs from 0x40 to 0x4F and the IV from 0x90 to 0x9F. The E-AC-3 test decrypts
        // with these same two arrays.
        for (int i = 0; i < 16; ++i) cmd.FPkeys[0][i] = uint8_t(0x40 + i), cmd.FPiv[i] = uint8_t(0x90 + i);
        tm = std::make_shared<APTimeMarker>();
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Init, then each message, then SyncCleanup; returns what was passed on.
    std::vector<quarlo::AutoRefPtr<GraphMessage>> run(DolbyWriter& w, std::vector<GraphMessage*> const& messages) {
        harnesstest::ComponentHarness h(&w);
        // Set before Init so that the writer's question for the sample rate finds an answer; 48000
        // is also the scale of the pts values in these tests.
        h.graph.answer("sampleRate", 48000);
        w.Init();
        for (auto* m : messages) w.SyncedGraphMessageReady(m);
        // Taken before SyncCleanup, so the result covers what was passed on while the messages
        // arrived. When a message raises an error, neither this line nor SyncCleanup is reached.
        auto passed = h.forwarded();
        w.SyncCleanup();
        return passed;
    }

    // The frames at pts first, first + 1536, ... of one rendition.
    std::vector<GraphMessage*> frames(std::shared_ptr<APAudioCodecInfo> const& ai,
                                      std::vector<std::vector<uint8_t>> const& bytes, int64_t first) {
        std::vector<GraphMessage*> out;
        // An AC-3 frame here is 1536 samples, 32 ms at 48 kHz, so pts and duration advance in that
        // step without gaps.
        for (size_t i = 0; i < bytes.size(); ++i)
            out.push_back(dashaudiotest::audio_message(ai, tm, bytes[i], first + int64_t(i) * 1536, 1536, kDolbyWriterFlag));
        return out;
    }

    TranscodeCommand cmd;
    // The slice's window in 48 kHz ticks. Frame pts count from its start, and the messages share
    // this object, so a test sets start and end before it runs the writer.
    std::shared_ptr<APTimeMarker> tm;
};

// Two messages go in and three come out: the frame with flag 8 is sent twice, first as a copy
// carrying 4 alone, then as itself, while the frame without 8 passes once.
TEST_F(DolbyWriterTest, RouterPassesAFlaggedFrameFirstAsACopyWithoutTheFlag) {
    DolbyEncoderRouter router;
    harnesstest::ComponentHarness h(&router);
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AC3, 48000, 2);
    auto* flagged = dashaudiotest::audio_message(ai, tm, {0x0B, 0x77, 1, 2}, 0, 1536, 8 | 4);
    router.SyncedGraphMessageReady(flagged);
    router.SyncedGraphMessageReady(dashaudiotest::audio_message(ai, tm, {0x0B, 0x77, 3}, 1536, 1536, 4));
    auto out = h.forwarded();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->frame->flags, 4);
    // A different frame object is required because the original still has to carry 12 when it
    // follows; clearing the flag in place would change both messages.
    EXPECT_NE(out[0]->frame.get(), flagged->frame.get());
    EXPECT_EQ(out[0]->frame->data.size(), 4u);
    EXPECT_EQ(out[1].get(), flagged);
    EXPECT_EQ(out[1]->frame->flags, 12);
    EXPECT_EQ(out[2]->frame->flags, 4);
}

TEST_F(DolbyWriterTest, Ac3PrimaryPackedAudioSummaryAndDashWithoutSampleAes) {
    auto const& track = dashaudiotest::make("ac3", 48000, 2);
    ASSERT_TRUE(track.ok);
    cmd.FPenabled = 1;
    tm->start = 480000;
    tm->end = tm->start + 48000 * 10;
    // The second argument picks the rendition taken: false goes with frames of rendition 1, true
    // with rendition 2 in the next test. Track -1 is the primary one, stored in slot 0 and named
    // as original -1 in the summary.
    DolbyWriter w(&cmd, false, -1, "DolbyWriter");
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AC3, 48000, 2, 1, 1);
    auto messages = frames(ai, track.frames, 3072);
    auto aac = dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2, 0);
    messages.push_back(dashaudiotest::audio_message(aac, tm, {1, 2, 3}, 0, 1024));
    auto passed = run(w, messages);
    ASSERT_EQ(passed.size(), 1u);  // only the AAC frame
    EXPECT_EQ(passed[0]->ai, aac);

    auto packed = dashaudiotest::slot_bytes(cmd.dolby[0], cmd.dolbyLens[0]);
    // The tag holds the first frame's time, not the slice's start: (480000 + 3072) * 90000 / 48000
    // = 905760.
    auto tag = dolby_writer_timestamp_tag((480000 + 3072) * int64_t(90000) / 48000);
    // The size is asserted first because the next lines read the tag and step past it without a
    // bounds check.
    ASSERT_EQ(packed.size(), tag.size() + dolby_writer_concat(track.frames).size());
    EXPECT_EQ(tstest::hex(packed.data(), tag.size()), tstest::hex(tag));
    EXPECT_TRUE(std::vector<uint8_t>(packed.begin() + long(tag.size()), packed.end()) == dolby_writer_concat(track.frames));
    char const summary[] =
        R"({"w":0,"h":0,"fps":0,"profile":"none","level":0,"srate":48000,"channels":2,"dolby":"ac3","original":-1})";
    EXPECT_EQ(dolby_writer_text(cmd.dolbySummaries[0], cmd.dolbySummaryLens[0]), summary);
    // FairPlay asked for: no SAMPLE-AES AC-3, but its summary.
    EXPECT_EQ(cmd.FPdolby[0], nullptr);
    EXPECT_EQ(dolby_writer_text(cmd.FPdolbySummaries[0], cmd.FPdolbySummaryLens[0]), summary);
    // The packed slots follow the rendition: a writer made with false fills dolby and leaves
    // dolby6 alone.
    EXPECT_EQ(cmd.dolby6[0], nullptr);
    auto init = dashaudiotest::slot_bytes(cmd.dashDolbyInit[0], cmd.dashDolbyInitLens[0]);
    EXPECT_GE(dashaudiotest::box_at(init, "dac3"), 0);
    EXPECT_NE(cmd.dashDolbyMedia[0], nullptr);
}

TEST_F(DolbyWriterTest, Eac3SampleAesSecondRenditionOfAnAlternateTrack) {
    auto const& track = dashaudiotest::make("eac3", 48000, 6);
    ASSERT_TRUE(track.ok);
    cmd.FPenabled = 1;
    cmd.dashClear = 0;
    tm->start = 0;
    // The window ends exactly where the last test frame ends, so the extra frame below, with pts
    // equal to the end, checks that the end is exclusive.
    tm->end = int64_t(track.frames.size()) * 1536;
    DolbyWriter w(&cmd, true, 2, "alt_2_dd2");
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_EAC3, 48000, 6, 1, 2);
    auto messages = frames(ai, track.frames, 0);
    // A frame at the window's end is dropped; the first rendition's frames pass.
    messages.push_back(dashaudiotest::audio_message(ai, tm, track.frames[0], tm->end, 1536, kDolbyWriterFlag));
    auto first = dashaudiotest::audio_info(AV_CODEC_ID_EAC3, 48000, 6, 1, 1);
    messages.push_back(dashaudiotest::audio_message(first, tm, track.frames[0], 0, 1536, kDolbyWriterFlag));
    auto passed = run(w, messages);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0]->ai, first);

    // The slot is the track number plus one: track 2 gives 3, as the primary's -1 gives 0.
    int const slot = 3;
    for (int s = 0; s < 32; ++s) EXPECT_EQ(cmd.dolby6[s] != nullptr, s == slot) << s;
    EXPECT_EQ(cmd.dolby[slot], nullptr);
    auto packed = dashaudiotest::slot_bytes(cmd.dolby6[slot], cmd.dolby6Lens[slot]);
    auto clear = dolby_writer_concat(track.frames);
    ASSERT_EQ(packed.size(), 73 + clear.size());
    std::string path = dashaudiotest::temp("dolbywriter_packed.eac3");
    tstest::write_file(path, packed.data(), packed.size());
    // Counting frames makes ffprobe decode the stream, so the number matches only if it reads past
    // the ID3 tag and finds each frame.
    std::string probed = tstest::run("ffprobe -v error -f eac3 -count_frames -show_entries stream=codec_name,channels,nb_read_frames "
                                     "-of default=nw=1 '" + path + "'");
    EXPECT_EQ(probed, "codec_name=eac3\nchannels=6\nnb_read_frames=" + std::to_string(track.frames.size()) + "\n");

    // 10-byte header declaring the two frames (123 bytes), the timestamp
    // frame, the audio description, one zero byte, the protected frames.
    auto fp = dashaudiotest::slot_bytes(cmd.FPdolby6[slot], cmd.FPdolby6Lens[slot]);
    // 134 is the 73-byte timestamp tag, a 60-byte description frame and the zero byte. The
    // declared size, 123, is 63 + 60 and leaves that zero outside the tag.
    ASSERT_EQ(fp.size(), 134 + clear.size());
    EXPECT_EQ(tstest::hex(fp.data(), 10), tstest::hex(std::vector<uint8_t>({'I', 'D', '3', 4, 0, 0, 0, 0, 0, 123})));
    EXPECT_EQ(tstest::hex(fp.data() + 10, 63), tstest::hex(packed.data() + 10, 63));
    std::vector<uint8_t> description = {'P', 'R', 'I', 'V', 0, 0, 0, 50, 0, 0};
    char const owner[] = "com.apple.streaming.audioDescription";
    description.insert(description.end(), owner, owner + sizeof owner);
    // The last 5 is the length of the setup data that follows. With the owner's 37 bytes and these
    // 8 it gives the 50 declared above.
    description.insert(description.end(), {'z', 'e', 'c', '3', 0, 0, 1, 5});
    // The setup data is the payload of the 'dec3' box ffmpeg's muxer writes.
    auto dec3 = dashaudiotest::box_payload(tstest::read_file(track.ref), "dec3");
    // The lengths 5, 50, 123 and 134 in this test hold for a five-byte payload, so another size
    // stops the test here.
    ASSERT_EQ(dec3.size(), 5u);
    description.insert(description.end(), dec3.begin(), dec3.end());
    description.push_back(0);
    EXPECT_EQ(tstest::hex(fp.data() + 73, description.size()), tstest::hex(description));
    std::vector<uint8_t> sealed(fp.begin() + 134, fp.end());
    // Without this check, frames left unencrypted could be mistaken for a working round trip.
    EXPECT_NE(sealed, clear);
    FPEC3Decryptor(cmd.FPkeys[0], cmd.FPiv).Decrypt(sealed.data(), unsigned(sealed.size()));
    EXPECT_EQ(sealed, clear);

    char const summary[] =
        R"({"w":0,"h":0,"fps":0,"profile":"none","level":0,"srate":48000,"channels":6,"dolby":"ec3","original":2})";
    EXPECT_EQ(dolby_writer_text(cmd.dolby6Summaries[slot], cmd.dolby6SummaryLens[slot]), summary);
    EXPECT_EQ(dolby_writer_text(cmd.FPdolby6Summaries[slot], cmd.FPdolby6SummaryLens[slot]), summary);
    // DASH: six channels, protected E-AC-3 as 'ec-3' with 'dec3'.
    auto init = dashaudiotest::slot_bytes(cmd.dashDolby6Init[slot], cmd.dashDolby6InitLens[slot]);
    EXPECT_EQ(dashaudiotest::box_payload(init, "frma"), std::vector<uint8_t>({'e', 'c', '-', '3'}));
    EXPECT_EQ(tstest::hex(dashaudiotest::box_payload(init, "dec3")), tstest::hex(dec3));
    EXPECT_NE(cmd.dashDolby6Media[slot], nullptr);
}

TEST_F(DolbyWriterTest, SliceOverFourMebibytesIsWrittenWhole) {
    auto const& track = dashaudiotest::make("eac3", 48000, 6);
    ASSERT_TRUE(track.ok);
    cmd.FPenabled = 1;
    std::vector<std::vector<uint8_t>> many;
    size_t total = 0;
    // Repeats the test frames in turn until the sound exceeds 5 MiB, 5242880 bytes, which is above
    // the four in the test's name.
    while (total <= (size_t(5) << 20)) {
        many.push_back(track.frames[many.size() % track.frames.size()]);
        total += many.back().size();
    }
    tm->start = 0;
    tm->end = int64_t(many.size()) * 1536;
    DolbyWriter w(&cmd, false, -1, "DolbyWriter");
    run(w, frames(dashaudiotest::audio_info(AV_CODEC_ID_EAC3, 48000, 6, 1, 1), many, 0));
    ASSERT_EQ(size_t(cmd.dolbyLens[0]), 73 + total);
    // Compares the last frame at its computed place, which shows that the end of the slice is
    // there and not merely that the length is right.
    EXPECT_EQ(memcmp(cmd.dolby[0] + 73 + total - many.back().size(), many.back().data(), many.back().size()), 0);
    EXPECT_EQ(size_t(cmd.FPdolbyLens[0]), 134 + total);
    // The DASH slots follow the channel count, unlike the packed ones: this six-channel sound is
    // in dolby[0] but in dashDolby6Media[0]. The mdat size is the sound plus its 8-byte header.
    EXPECT_EQ(size_t(mp4_test::be32(dashaudiotest::slot_bytes(cmd.dashDolby6Media[0], cmd.dashDolby6MediaLens[0]),
                                    size_t(dashaudiotest::box_at(dashaudiotest::slot_bytes(cmd.dashDolby6Media[0],
                                                                                           cmd.dashDolby6MediaLens[0]),
                                                                 "mdat")))),
              total + 8);
}

TEST_F(DolbyWriterTest, NoDolbyFrameStoresNothingAndACutFrameIsRefused) {
    auto const& track = dashaudiotest::make("eac3", 48000, 6);
    ASSERT_TRUE(track.ok);
    cmd.FPenabled = 1;
    tm->start = 0;
    tm->end = 48000;
    {
        SCOPED_TRACE("no Dolby frame");
        DolbyWriter w(&cmd, false, -1, "DolbyWriter");
        auto aac = dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2, 0);
        EXPECT_EQ(run(w, {dashaudiotest::audio_message(aac, tm, {1, 2, 3}, 0, 1024)}).size(), 1u);
        EXPECT_EQ(cmd.dolby[0], nullptr);
        EXPECT_EQ(cmd.dolbySummaries[0], nullptr);
        EXPECT_EQ(cmd.FPdolbySummaries[0], nullptr);
        EXPECT_EQ(cmd.dashDolby6Init[0], nullptr);
    }
    {
        SCOPED_TRACE("E-AC-3 frame cut short");
        DolbyWriter w(&cmd, false, -1, "DolbyWriter");
        auto ai = dashaudiotest::audio_info(AV_CODEC_ID_EAC3, 48000, 6, 1, 1);
        // The header still declares the full frame, but 64 bytes are gone. A whole frame goes
        // first, so the error comes from the second one.
        std::vector<uint8_t> cut(track.frames[0].begin(), track.frames[0].end() - 64);
        std::string error = quarlo_test::error_text([&] { run(w, frames(ai, {track.frames[0], cut}, 0)); });
        EXPECT_NE(error.find("declares"), std::string::npos) << error;
    }
}

// Slice times come from outside: one whose 90 kHz form does not fit 64 bits
// is an error, not an overflow in the ID3 timestamp.
TEST_F(DolbyWriterTest, SliceTimeBeyondTheClockIsAnError) {
    cmd.dashClear = 0;
    cmd.dashKeys = nullptr;  // the HLS outputs only
    // The start fits in 64 bits, and so does the end, but the start times 90000 is about 8.3e20,
    // far above the limit of about 9.2e18.
    tm->start = INT64_MAX / 1000;
    tm->end = tm->start + 48000;
    DolbyWriter w(&cmd, false, -1, "DolbyWriter");
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AC3, 48000, 2, 1, 1);
    // Five bytes with the AC-3 sync word are enough, since the error expected is the one about the
    // time and not about the frame's length.
    std::string error = quarlo_test::error_text([&] { run(w, frames(ai, {{0x0B, 0x77, 0, 0, 0x10}}, 0)); });
    EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
}

}  // namespace
