// Payload bytes, the frame record and the small records.
#include "media/aplofile.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "core/mem.h"
#include "core/memdebug.h"
#include "media/ffhack.h"
#include "aplofile_test_support.h"
#include "ffmpeg_test_support.h"
#include "support/test_support.h"

using namespace vusk_test;

namespace {

// Pins down the media payload holder and the record types at byte level. Payload tests compare
// data_ pointers to tell sharing from copying, and contents through payload_of. Record tests
// mostly write through an APMemoryWriter, flatten it with written, compare or patch the bytes,
// then parse them back with read_all or a reader of their own. The version held by the writer or
// reader selects the frame layout, and a header record changes it for the records that follow. The
// fixtures capture log lines, because several bad inputs are logged rather than raised.
class APDataTest : public quarlo_test::LogCaptureTest {};
class APFrameTest : public quarlo_test::LogCaptureTest {};
class SmallRecordTest : public quarlo_test::LogCaptureTest {};

// Copies the bytes out, so two payloads compare by content even when they live in different
// blocks. Compare data_ instead when the question is whether they share one.
Bytes payload_of(APData const& d) { return Bytes(d.bytes(), d.bytes() + d.size()); }

// Byte i is seed + 7 * i modulo 256, so seed 9 gives 9, 16, 23 and so on. Since 7 is odd, no value
// repeats within 256 bytes, and a shifted or cut payload can't compare equal by chance.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// ---- APData ---------------------------------------------------------------------

TEST_F(APDataTest, AssignCopiesAndRefusesNothingToCopy) {
    APData d;
    char const text[] = "abc";
    // A null source is refused even with a nonzero length, and the next case refuses a valid
    // source with length 0. Both return null and leave the payload empty.
    EXPECT_EQ(d.assign(static_cast<char const*>(nullptr), 10), nullptr);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.assign(text, 0), nullptr);
    EXPECT_TRUE(d.empty());

    char source[4] = "xyz";
    char* copy = d.assign(source, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    // Changing the source after the copy shows that d has bytes of its own.
    source[0] = 'Q';
    EXPECT_EQ(d[0], 'x');
    EXPECT_EQ(d.size(), 3u);

    // A payload replaced after being shared leaves the sharer's bytes alone.
    APData shared = d;
    // Copying an APData shares the block. Both assign and alloc then give the object they are
    // called on a new block, which is why neither d nor shared disturbs the other below.
    EXPECT_EQ(shared.data_, d.data_);
    d.assign(text, 3);
    EXPECT_EQ(shared[0], 'x');
    unsigned char* fresh = shared.alloc(2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(d[0], 'a');
    EXPECT_EQ(shared.alloc(0), nullptr);
    EXPECT_TRUE(shared.empty());
}

TEST_F(APDataTest, ConstructorsAndCustody) {
    APData zero(size_t{0});
    // A payload built with size 0 still has a data_ object but converts to false. Test the payload
    // itself, not data_, to learn whether there are bytes.
    ASSERT_TRUE(zero.data_);
    EXPECT_EQ(zero.size(), 0u);
    EXPECT_FALSE(zero);

    unsigned char raw[5] = {1, 2, 3, 4, 5};
    APData copied(raw, 5);
    EXPECT_NE(copied.bytes(), raw);
    EXPECT_EQ(payload_of(copied), Bytes(raw, raw + 5));

    APData borrowed;
    // Only the address is taken, so raw must outlive the reference. The cleared m_ownPointer marks
    // memory that the payload must not free, here an array on the stack.
    borrowed.shallow_ref(raw, 5);
    EXPECT_EQ(borrowed.bytes(), raw);
    EXPECT_FALSE(borrowed.data_->m_ownPointer);
    borrowed.shallow_ref(raw, 0);
    EXPECT_FALSE(borrowed.data_);

    // The block comes from QuarloMalloc because take_custody makes the payload responsible for
    // releasing it. The test therefore has no free of its own.
    auto* block = static_cast<unsigned char*>(QuarloMalloc(16));
    APData adopted;
    adopted.take_custody(block, 16);
    EXPECT_EQ(adopted.bytes(), block);
    EXPECT_TRUE(adopted.data_->m_ownPointer);
    adopted.take_custody(nullptr, 16);  // releases the block (ASan checks it)
    EXPECT_FALSE(adopted.data_);
}

TEST_F(APDataTest, TypedAccessChecksBounds) {
    APData six(6);
    std::memset(six.bytes(), 0, 6);
    EXPECT_EQ(six.count<uint16_t>(), 3u);
    // The index counts elements, not bytes: element 2 covers bytes 4 and 5. On a little-endian
    // host 0x0201 puts 1 in byte 4 and 2 in byte 5.
    six.at<uint16_t>(2) = 0x0201;
    EXPECT_EQ(six[4], 1);
    EXPECT_EQ(six[5], 2);
    // Element 3 would start at byte 6, exactly the end, so this is the first index refused. The
    // failure is both logged and thrown.
    EXPECT_THROW(six.at<uint16_t>(3), std::out_of_range);
    EXPECT_TRUE(logged("QZ_ASSERT(j < z) failed"));

    clear();
    APData five(5);
    // 5 / 2 rounds down to 2 whole elements. The leftover byte is only logged, and the count is
    // still returned.
    EXPECT_EQ(five.count<uint16_t>(), 2u);
    EXPECT_TRUE(logged("QZ_ASSERT(z % sizeof(TData) == 0) failed"));
    // The last, partial element is not handed out: it would reach past the end.
    try {
        // Element 2 would need bytes 4 and 5, but only byte 4 exists. The explicit try block lets
        // the test check the message as well as the exception type.
        five.at<uint16_t>(2);
        ADD_FAILURE() << "partial element handed out";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "APData: access beyond bounds");
    }

    clear();
    EXPECT_THROW(five[5], std::out_of_range);
    EXPECT_TRUE(logged("QZ_ASSERT(i < size()) failed"));
}

TEST_F(APDataTest, ShrinkCutsAndRefusesToGrow) {
    APData d(10);
    d.shrink(4);
    EXPECT_EQ(d.size(), 4u);
    // Growing from 4 to 8 is logged and ignored: the size stays as it was and nothing is thrown.
    d.shrink(8);
    EXPECT_EQ(d.size(), 4u);
    EXPECT_TRUE(logged("QZ_ASSERT(data_ && z <= data_->size) failed"));
    d.shrink(0);
    EXPECT_TRUE(d.empty());
    // The next check looks for the same text as the one above, so the earlier line has to go first
    // or it would satisfy the check by itself.
    clear();
    d.shrink(1);
    EXPECT_TRUE(logged("QZ_ASSERT(data_ && z <= data_->size) failed"));
}

// ---- Frame record ---------------------------------------------------------------

APFrame sample_frame(size_t payload) {
    APFrame f;
    // The fields hold different values so that a swapped pair shows up in the bytes. The negative
    // dts exercises the sign, and the eight distinct bytes of pts exercise the byte order.
    f.mediaIndex = 3;
    f.mediaSubIndex = 2;
    f.flags = AP_FRAME_KEY | AP_FRAME_DOLBY;
    f.dts = -5;
    f.pts = 0x0102030405060708;
    f.dur = 1024;
    // With size 0 the payload is left untouched, so data_ stays unset. EmptyPayloadAndShortRecords
    // expects the same state after reading back.
    if (payload > 0) {
        Bytes p = pattern(payload, 9);
        f.data.assign(p.data(), p.size());
    }
    return f;
}

// Expects a stream of exactly one frame and hands that frame to the caller. An empty stream fails
// the test and returns null, so callers assert the result before using it.
std::unique_ptr<APFrame> read_frame(Bytes const& stream) {
    auto records = read_all(stream);
    EXPECT_EQ(records.size(), 1u);
    if (records.empty()) return nullptr;
    auto* f = dynamic_cast<APFrame*>(records.back().get());
    EXPECT_NE(f, nullptr);
    // The vector's pointer must give up the frame before another unique_ptr takes it, or both
    // would delete it.
    records.back().release();
    return std::unique_ptr<APFrame>(f);
}

TEST_F(APFrameTest, WritesTheVersion4LayoutAndReadsItBack) {
    APMemoryWriter w;
    // No header record is written here, so the version is set by hand. read_frame gets no header
    // either, and the reader still uses the version 4 layout.
    w.version = 4;
    APFrame f = sample_frame(100);
    f.Write(&w);
    Bytes b = written(w);

    Bytes expected;
    // 132 is the fixed part plus the payload: four single bytes, three 8-byte times and a 4-byte
    // length make 32, then 100 payload bytes.
    put_record_head(expected, 2, 132);
    put(expected, 1, 1);  // subtype
    put(expected, 3, 1);  // mediaIndex
    put(expected, 2, 1);  // mediaSubIndex
    put(expected, 5, 1);  // flags
    put(expected, static_cast<uint64_t>(-5), 8);
    put(expected, 0x0102030405060708, 8);
    put(expected, 1024, 8);
    put(expected, 100, 4);
    Bytes p = pattern(100, 9);
    expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(b, expected);

    auto back = read_frame(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->subtype, 1);
    EXPECT_EQ(back->mediaIndex, 3);
    EXPECT_EQ(back->mediaSubIndex, 2);
    EXPECT_EQ(back->flags, 5);
    EXPECT_EQ(back->dts, -5);
    EXPECT_EQ(back->pts, 0x0102030405060708);
    EXPECT_EQ(back->dur, 1024u);
    EXPECT_EQ(payload_of(back->data), p);
    // Decoders may read a little past the payload: 8 zero bytes follow it.
    ASSERT_GE(back->data.data_->alloc, 108u);
    // These bytes lie beyond size(), where the checked operator[] would throw, so the test goes
    // through the raw block.
    for (int i = 100; i < 108; ++i) EXPECT_EQ(back->data.data_->data[i], 0) << i;
}

TEST_F(APFrameTest, OlderStreamsHaveNoSubtypeByte) {
    // Written into a version-3 stream, even a frame with a sub-index takes
    // the old layout, which has room for neither byte.
    APMemoryWriter w;
    APHeader h;
    h.version = 3;
    // Writing the header switches the writer to version 3, so it must come before the frame.
    h.Write(&w);
    APFrame f = sample_frame(7);
    f.Write(&w);
    Bytes b = written(w);
    // The header record takes 12 bytes, 6 of head and 6 of body. The frame's type is therefore at
    // 12, its length at 14 and its body at 18.
    EXPECT_EQ(b[12] | b[13] << 8, 2);
    // The old fixed part is 30 bytes: the 32 of version 4 without the subtype and mediaSubIndex
    // bytes.
    EXPECT_EQ(b[14], 37);  // 30 + 7
    EXPECT_EQ(b[18], 3);   // mediaIndex comes first
    EXPECT_EQ(b[19], 5);   // then the flags

    auto records = read_all(b);
    ASSERT_EQ(records.size(), 2u);
    auto* back = dynamic_cast<APFrame*>(records[1].get());
    ASSERT_NE(back, nullptr);
    // The reader reports 0 for the missing subtype, not the 1 that a newly built frame has. The
    // sub-index 2 set by sample_frame is lost on the way.
    EXPECT_EQ(back->subtype, 0);
    EXPECT_EQ(back->mediaSubIndex, 0);
    EXPECT_EQ(back->mediaIndex, 3);
    EXPECT_EQ(back->flags, 5);
    EXPECT_EQ(back->pts, f.pts);
    EXPECT_EQ(payload_of(back->data), payload_of(f.data));
}

TEST_F(APFrameTest, RecordLengthWinsOverThePayloadField) {
    APMemoryWriter w;
    APFrame f = sample_frame(12);
    f.Write(&w);
    Bytes b = written(w);
    // 6 bytes of record head, then four single bytes and three 8-byte times, put the length field
    // at 34. The record length still says 44, and 44 - 32 gives the 12 bytes expected back.
    b[6 + 28] = 10;  // payload length field: 10 instead of 12
    auto back = read_frame(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(payload_of(back->data), payload_of(f.data));
    EXPECT_TRUE(logged("Invalid payload size, falling back to remainder of data"));
}

// A hostile slice of thousands of frames whose payload field disagrees with
// the record: each is read from its record, the first few are logged and the
// rest counted once at the end of the stream.
TEST_F(APFrameTest, ManyPayloadFieldMismatchesLogAFewLinesAndOneCount) {
    APMemoryWriter w;
    APFrame f = sample_frame(12);
    f.Write(&w);
    Bytes const one = written(w);
    Bytes stream;
    for (int i = 0; i < 5000; ++i) {
        Bytes b = one;
        b[6 + 28] = 10;  // payload length field: 10 instead of 12
        stream.insert(stream.end(), b.begin(), b.end());
    }
    EXPECT_EQ(read_all(stream).size(), 5000u);
    EXPECT_LE(lines().size(), 10u);
    EXPECT_TRUE(logged("Invalid payload size, falling back to remainder of data"));
    // 5000 - 4995 leaves 5 frames logged one by one. With this count that makes 6 lines, within
    // the limit of 10 above.
    EXPECT_TRUE(logged("Invalid payload size for 4995 more frames, falling back to remainder of data"));
}

TEST_F(APFrameTest, EmptyPayloadAndShortRecords) {
    APMemoryWriter w;
    APFrame f = sample_frame(0);
    f.Write(&w);
    Bytes b = written(w);
    ASSERT_EQ(b.size(), 6u + 32);
    // The record ends with the payload length field, which is written as zero even when no payload
    // follows.
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), Bytes(4, 0));
    auto back = read_frame(b);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->data.data_);

    // A record shorter than the frame's fixed part is refused, whatever
    // the bytes after it.
    for (uint32_t length : {0u, 20u, 31u, 0x80000000u}) {
        Bytes cut = b;
        // Patching the lowest and highest length bytes is enough, because the two middle bytes are
        // zero in the original length of 32 and in each length tried.
        cut[2] = static_cast<uint8_t>(length);
        cut[5] = static_cast<uint8_t>(length >> 24);
        EXPECT_TRUE(raises([&] { read_all(cut); })) << length;
    }
}

TEST_F(APFrameTest, DeepCopyOwnsEverything) {
    quarlo::Population census(100);  // outlives the frames that count in it
    APFrame f = sample_frame(50);
    f.opaque = 77;
    f.props["tspts"] = 90000;
    f.dolby_alt = std::make_shared<APFrame>();
    // This is the size Copy expects for ddmd, so no complaint is logged below. The next test uses
    // 100 bytes to trigger it.
    f.ddmd.alloc(45008);
    std::memset(f.ddmd.bytes(), 0x5A, 45008);
    f.popref_ = std::make_shared<quarlo::Population::Ref>(census, "stageA", false);
    f.avfrm = std::make_shared<quarlo::AvFrm>();
    ASSERT_GT(f.avfrm->alloc_video_buffers(AV_PIX_FMT_YUV420P, 64, 48, 32), 0);
    fill_pattern(*f.avfrm, 3);

    std::unique_ptr<APFrame> c(f.Copy());
    EXPECT_EQ(c->type, 2);
    EXPECT_EQ(c->opaque, 77u);
    EXPECT_EQ(c->pts, f.pts);
    EXPECT_EQ(c->props, f.props);
    // The alternate frame is the exception to the deep copy: both frames point to the same object,
    // so a change made through one shows in the other.
    EXPECT_EQ(c->dolby_alt, f.dolby_alt);
    EXPECT_NE(c->data.data_, f.data.data_);
    EXPECT_EQ(payload_of(c->data), payload_of(f.data));
    EXPECT_NE(c->ddmd.bytes(), f.ddmd.bytes());
    EXPECT_EQ(payload_of(c->ddmd), payload_of(f.ddmd));
    EXPECT_FALSE(logged("dolby_dec_mdat"));

    ASSERT_TRUE(c->popref_);
    EXPECT_NE(c->popref_, f.popref_);
    EXPECT_TRUE(census.is(&c->popref_->population_));
    EXPECT_EQ(c->popref_->location(), "stageA");
    std::map<std::string, unsigned long long> members;
    census.summarize(members);
    // The copy registers a reference of its own at the same location, so the census counts 2.
    // Sharing the original reference would have left it at 1.
    EXPECT_EQ(members["stageA"], 2u);

    ASSERT_TRUE(c->avfrm);
    EXPECT_NE(c->avfrm->data[0], f.avfrm->data[0]);
    // Compares the whole first plane, 48 rows of linesize[0] bytes, to show that the pixels were
    // copied into the new buffer.
    EXPECT_EQ(std::memcmp(c->avfrm->data[0], f.avfrm->data[0], f.avfrm->linesize[0] * 48), 0);
}

TEST_F(APFrameTest, DeepCopyOfOddDolbyMetadataIsLoggedAndCopied) {
    APFrame f;
    f.ddmd.alloc(100);
    std::memset(f.ddmd.bytes(), 7, 100);
    std::unique_ptr<APFrame> c(f.Copy());
    // A wrong size is logged but doesn't stop the copy: all 100 bytes still arrive in a separate
    // block.
    EXPECT_TRUE(logged("QZ_ASSERT(ddmd.size() == sizeof(dolby_dec_mdat)) failed"));
    EXPECT_EQ(payload_of(c->ddmd), payload_of(f.ddmd));
    EXPECT_NE(c->ddmd.bytes(), f.ddmd.bytes());
    EXPECT_FALSE(c->data.data_);
}

TEST_F(APFrameTest, ShallowCopySharesBytesNotFields) {
    APFrame f = sample_frame(10);
    f.props["tsdts"] = 1;
    f.avfrm = std::make_shared<quarlo::AvFrm>();
    ASSERT_GT(f.avfrm->alloc_video_buffers(AV_PIX_FMT_YUV420P, 32, 16, 32), 0);
    f.avfrm->pts = f.pts;

    std::unique_ptr<APFrame> c(f.ShallowCopy());
    // SetPts changes the time in the record and in its avfrm. The shallow copy therefore needs its
    // own AvFrm object, or this call would also move the time of f.
    c->SetPts(99);
    c->props["tsdts"] = 2;
    EXPECT_EQ(c->pts, 99);
    EXPECT_EQ(c->avfrm->pts, 99);
    EXPECT_EQ(f.pts, 0x0102030405060708);
    EXPECT_EQ(f.avfrm->pts, 0x0102030405060708);
    EXPECT_EQ(f.props["tsdts"].asInt(), 1);
    EXPECT_EQ(c->data.data_, f.data.data_);
    EXPECT_NE(c->avfrm, f.avfrm);
    // Each AvFrm has its own buffer reference, but both refer to one underlying buffer, so the
    // pixels are shared while the frame fields are not.
    EXPECT_EQ(c->avfrm->buf[0]->buffer, f.avfrm->buf[0]->buffer);
}

TEST_F(APFrameTest, NewFrameAndItsJson) {
    APFrame f;
    EXPECT_EQ(f.type, 2);
    EXPECT_TRUE(f.props.isNull());
    f.dts = -1;
    // The largest unsigned value shows that opaque goes into the JSON unsigned, while dts keeps
    // its sign.
    f.opaque = UINT64_MAX;
    Json::Value j = f.ToJson();
    // The exact count means that adding or dropping a key in ToJson has to be matched here.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["subtype"].asInt(), 1);
    EXPECT_EQ(j["flags"].asInt(), 0);
    EXPECT_EQ(j["dur"].asUInt64(), 0u);
    EXPECT_EQ(j["dts"].asInt64(), -1);
    EXPECT_EQ(j["opaque"].asUInt64(), UINT64_MAX);
    EXPECT_TRUE(j.isMember("mediaSubIndex"));
}

// ---- Small records --------------------------------------------------------------

TEST_F(SmallRecordTest, HeaderSwitchesTheVersionWhateverItsMagic) {
    APMemoryWriter w;
    w.WriteHeader();
    // Type 1 and length 6, then the magic 0x4F4C5041 with its low byte first, then version 4 in
    // two bytes.
    EXPECT_EQ(written(w), (Bytes{1, 0, 6, 0, 0, 0, 0x41, 0x50, 0x4C, 0x4F, 4, 0}));
    EXPECT_EQ(w.version, 4);
    EXPECT_EQ(w.totalBytes, 12u);

    // A wrong magic is accepted; the version it carries applies to the frame
    // after it, which is read in the old layout.
    APMemoryWriter old;
    APHeader h;
    h.version = 3;
    h.magic = 0xDEADBEEF;
    h.Write(&old);
    EXPECT_EQ(old.version, 3);
    sample_frame(4).Write(&old);
    Bytes b = written(old);
    APMemoryReader r(b.data(), static_cast<unsigned int>(b.size()), false);
    // Records are pulled one at a time, because r.version has to be checked between the header and
    // the frame.
    std::unique_ptr<APBase> first(r.NextObject());
    auto* header = dynamic_cast<APHeader*>(first.get());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->magic, 0xDEADBEEFu);
    EXPECT_EQ(r.version, 3);
    std::unique_ptr<APBase> second(r.NextObject());
    auto* frame = dynamic_cast<APFrame*>(second.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->subtype, 0);
    EXPECT_EQ(frame->data.size(), 4u);
}

TEST_F(SmallRecordTest, TimeMarkerStoresOnlyItsTimes) {
    APMemoryWriter w;
    w.WriteTimeMarker(0, 196608);
    // Type 5 and length 16 for two 8-byte times. 196608 is 0x30000, so the only nonzero byte of
    // the end time is its third.
    Bytes expected = {5, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(written(w), expected);

    APTimeMarker fresh;
    // A new marker holds an inverted range, with start above end, so it can't be mistaken for a
    // real interval.
    EXPECT_EQ(fresh.start, INT64_MAX);
    EXPECT_EQ(fresh.end, INT64_MIN);
    EXPECT_EQ(fresh.sliceNumber, -1);

    APTimeMarker m;
    m.start = -48000;
    m.end = 192000;
    m.sliceNumber = 12;
    APMemoryWriter w2;
    m.Write(&w2);
    Bytes b = written(w2);
    APMemoryReader r(b.data(), static_cast<unsigned int>(b.size()), false);
    // Read expects to begin at the record body. These two calls consume the type and length, since
    // the test fills a prepared object instead of going through NextObject.
    r.R16();
    r.R32();
    APTimeMarker back;
    // Values set before Read show that it leaves alone the fields that aren't stored in the
    // record.
    back.sliceNumber = 5;
    back.offset = 6;
    back.blackoutSlice = true;
    back.Read(&r);
    EXPECT_EQ(back.start, -48000);
    EXPECT_EQ(back.end, 192000);
    EXPECT_EQ(back.sliceNumber, 5);
    EXPECT_EQ(back.offset, 6);
    EXPECT_TRUE(back.blackoutSlice);
}

TEST_F(SmallRecordTest, EveryReadableRecordRoundTrips) {
    APCaptionInfo caption;
    caption.subtype = 2;
    caption.mediaIndex = 4;
    APTimedMetadataInfo id3;
    id3.mediaIndex = 5;
    APRayInfo ray;
    ray.byte1 = 1;
    ray.byte2 = 2;
    ray.word1 = 0x0304;
    ray.word2 = 0x0506;
    ray.word3 = 0x0708;
    ray.dword = 0x090A0B0C;
    ray.byte3 = 13;
    APVuskSegment seg;
    seg.version = 2;
    for (int i = 0; i < 16; ++i) seg.id1[i] = static_cast<uint8_t>(i), seg.id2[i] = static_cast<uint8_t>(0xF0 + i);
    seg.u32a[2] = 7;
    seg.u64[1] = UINT64_MAX - 1;
    seg.u32b = 9;
    seg.text1 = "first";

    // Lengths exclude the 6-byte head. The ray record is 3 bytes, 3 words and a dword, or 3 + 6 +
    // 4 = 13. The segment is 67 fixed bytes plus the 5 letters of "first".
    struct Case {
        APBase* record;
        uint32_t length;
    } cases[] = {{&caption, 2}, {&id3, 2}, {&ray, 13}, {&seg, 67 + 5}};

    for (auto const& c : cases) {
        APMemoryWriter w;
        c.record->Write(&w);
        Bytes b = written(w);
        ASSERT_EQ(b.size(), 6u + c.length) << c.record->type;
        EXPECT_EQ(b[0] | b[1] << 8, c.record->type);
        EXPECT_EQ(b[2] | b[3] << 8, static_cast<int>(c.length));
        auto back = read_all(b);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->type, c.record->type);
        // Written again, the record read gives the same bytes.
        APMemoryWriter again;
        back[0]->Write(&again);
        EXPECT_EQ(written(again), b) << c.record->type;
        std::unique_ptr<APBase> copy(back[0]->Copy());
        APMemoryWriter copied;
        copy->Write(&copied);
        EXPECT_EQ(written(copied), b) << c.record->type;
    }

    // Records made by the reader start from their defaults.
    APCaptionInfo c0;
    APTimedMetadataInfo t0;
    EXPECT_EQ(c0.subtype, 1);
    EXPECT_EQ(c0.mediaIndex, 255);
    EXPECT_EQ(t0.subtype, 0);
    EXPECT_EQ(t0.mediaIndex, 255);
}

TEST_F(SmallRecordTest, VuskSegmentTextsHaveOneByteLengths) {
    APVuskSegment seg;
    // 255 is the largest length that fits in one byte, so this text must survive the round trip.
    seg.text2 = std::string(255, 'x');
    APMemoryWriter w;
    seg.Write(&w);
    auto back = read_all(written(w));
    ASSERT_EQ(back.size(), 1u);
    auto* s = dynamic_cast<APVuskSegment*>(back[0].get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->text1, "");
    EXPECT_EQ(s->text2, seg.text2);

    seg.text2.push_back('y');
    APMemoryWriter refused;
    EXPECT_TRUE(raises([&] { seg.Write(&refused); }));
    // The 256-character text is refused before anything reaches the writer, so a failed write
    // leaves no partial record in the stream.
    EXPECT_EQ(refused.totalBytes, 0u);
}

TEST_F(SmallRecordTest, BreakAndSliceInfoAreWriteOnlyOrNeither) {
    APBreakInfo info;
    info.text1 = "a";
    info.text6 = "bcd";
    info.u64[2] = 0x1122334455667788;
    info.u32b[2] = 0xAABBCCDD;
    APMemoryWriter w;
    info.Write(&w);
    Bytes b = written(w);
    // 75 fixed bytes plus 1 and 3 text characters give 79, the value checked in b[2] below.
    ASSERT_EQ(b.size(), 6u + 75 + 4);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[2], 79);
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0xDD, 0xCC, 0xBB, 0xAA}));
    // The reader skips it: the class is never read.
    EXPECT_TRUE(read_all(b).empty());

    // The reader is there only to satisfy the signature: calling Read directly raises an error
    // that names the class and method.
    APMemoryReader r(b.data(), static_cast<unsigned int>(b.size()), false);
    EXPECT_EQ(error_of([&] { info.Read(&r); }), "APBreakInfo::Read called");
    APSliceInfo slice;
    EXPECT_EQ(error_of([&] { slice.Read(&r); }), "APSliceInfo::Read called");
    EXPECT_EQ(error_of([&] { slice.Write(&w); }), "APSliceInfo::Write called");
}

}  // namespace
