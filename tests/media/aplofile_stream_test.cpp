// Stream framing, the type table, the memory and file writers and readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aplofile_test_support.h"
#include "core/mem.h"
#include "ffmpeg_test_support.h"
#include "media/aplofile.h"
#include "support/test_support.h"

using namespace vusk_test;

namespace {

// Checks how records are framed in a stream and how the memory and file classes carry them. Small
// helpers turn single records into bytes, which are joined into streams and read back until the
// reader returns null. Damaged streams must end in an Error pointer, which the catching code
// deletes, and a refused read must leave the position where it was. The file tests repeat this
// through a temporary file and a pipe, and the last test covers the linked lists of frames and
// break infos.
class StreamTest : public quarlo_test::LogCaptureTest {};

// Each payload byte equals the media index, and pts is 1000 times it. A payload of 0 gives a frame
// record without data.
Bytes frame_record(uint8_t mediaIndex, size_t payload) {
    APFrame f;
    f.mediaIndex = mediaIndex;
    f.pts = mediaIndex * 1000;
    Bytes p(payload, mediaIndex);
    f.data.assign(p.data(), p.size());
    APMemoryWriter w;
    f.Write(&w);
    return written(w);
}

// The declared length matches the payload, so a reader that does not know the type can still step
// over the record exactly.
Bytes unknown_record(uint16_t type, size_t payload) {
    Bytes b;
    put_record_head(b, type, static_cast<uint32_t>(payload));
    b.insert(b.end(), payload, 0xEE);
    return b;
}

Bytes time_marker(int64_t start, int64_t end) {
    APMemoryWriter w;
    w.WriteTimeMarker(start, end);
    return written(w);
}

// A slice as the engine writes one, plus records of other kinds.
Bytes sample_stream() {
    APMemoryWriter w;
    w.WriteHeader();
    // The header comes first because it sets the version under which the records after it are
    // read. Of the seven records in the stream, five come back as objects: header, caption, two
    // frames and the time marker. Types 6 and 99 are passed over.
    APCaptionInfo c;
    c.mediaIndex = 2;
    c.Write(&w);
    Bytes head = written(w);
    return concat({head, frame_record(0, 33), unknown_record(6, 3), frame_record(1, 0), unknown_record(99, 0),
                   time_marker(0, 192000)});
}

TEST_F(StreamTest, NextObjectFollowsTheTypeTable) {
    EXPECT_TRUE(read_all(Bytes{}).empty());
    EXPECT_TRUE(read_all(unknown_record(99, 5)).empty());
    EXPECT_TRUE(read_all(Bytes{0x01}).empty());  // one trailing byte ends the stream

    // The skipped record sits between two known ones, so the marker is found only if exactly its
    // 11 payload bytes are passed over.
    auto records = read_all(concat({frame_record(4, 8), unknown_record(6, 11), time_marker(1, 2)}));
    ASSERT_EQ(records.size(), 2u);
    auto* f = dynamic_cast<APFrame*>(records[0].get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mediaIndex, 4);
    auto* m = dynamic_cast<APTimeMarker*>(records[1].get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->start, 1);
    EXPECT_EQ(m->end, 2);

    // Types without a reading class are passed over, break info included.
    for (uint16_t type : {6, 7, 8, 11, 255, 258, 0xFFFF}) {
        EXPECT_TRUE(read_all(concat({unknown_record(type, 4)})).empty()) << type;
    }

    struct Expect {
        uint16_t type;
        char const* cls;
    } const kinds[] = {{1, "APHeader"}, {9, "APCaptionInfo"}, {2, "APFrame"}, {2, "APFrame"}, {5, "APTimeMarker"}};
    auto all = read_all(sample_stream());
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        // The comparison is on the type number; the class name only labels a failure.
        EXPECT_EQ(all[i]->type, kinds[i].type) << kinds[i].cls;
    }
}

TEST_F(StreamTest, RecordReadShorterOrLongerThanItsLengthIsAnError) {
    Bytes b = time_marker(1, 2);
    // The marker's length goes from 16 to 20, and the four zero bytes added below make the stream
    // long enough. The error is thus about the mismatch and not about a stream that ends too
    // early.
    b[2] = 20;
    b.insert(b.end(), 4, 0);
    char const* const text = "Unable to read the slice: a record of type 5 declares 20 bytes but its fields take 16";
    EXPECT_EQ(error_of([&] { read_all(b); }), text);
    EXPECT_TRUE(logged(text));

    // Type 9, length 1, then two payload bytes. Both bytes are present, so only the declared
    // length shows that the record was read too far.
    Bytes caption = {9, 0, 1, 0, 0, 0, 1, 2};
    EXPECT_TRUE(raises([&] { read_all(caption); }));  // reads 2 of a 1-byte record
}

// Every prefix of a valid stream ends cleanly when it ends at a record
// boundary (or one byte after it) and raises Error otherwise: nothing is read
// past the end, and a record cut short is never taken for a whole one.
TEST_F(StreamTest, TruncatedStreamsRaiseErrors) {
    Bytes full = sample_stream();
    std::vector<size_t> boundaries = {0};
    for (size_t at = 0; at < full.size();) {
        // The length is little-endian at offset 2 and does not count the 6-byte head. A time
        // marker with 16 bytes of fields therefore moves the position by 22.
        at += 6 + (full[at + 2] | full[at + 3] << 8 | full[at + 4] << 16 | full[at + 5] << 24);
        boundaries.push_back(at);
    }
    // Confirms that the walk over the lengths ended exactly at the end, since the expectations
    // below rest on these positions.
    ASSERT_EQ(boundaries.back(), full.size());
    SetLogLevel(4);  // each failure logs a backtrace
    for (size_t n = 0; n <= full.size(); ++n) {
        // A copy of exactly n bytes, so that ASan sees any read past them.
        Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
        bool clean = true;
        try {
            read_all(prefix);
        } catch (Error* e) {
            // What the host reads: what is wrong with the slice, no assertion.
            EXPECT_EQ(std::string(e->what()).rfind("Unable to read the slice: it ends inside a record (", 0), 0u)
                << n << ": " << e->what();
            // Errors are thrown as pointers, so whoever catches one has to delete it.
            delete e;
            clean = false;
        }
        bool at_boundary = false;
        // One leftover byte is too short for a 2-byte type and counts as the end of the stream.
        // Since 0 is a boundary, prefixes of 0 and 1 bytes are clean and 2 is the first that
        // raises.
        for (size_t b : boundaries) at_boundary |= (n == b || n == b + 1);
        EXPECT_EQ(clean, at_boundary) << n;
    }
}

TEST_F(StreamTest, CountsAreCheckedBeforeAllocation) {
    SetLogLevel(4);
    // A frame that claims 2 GB of payload in a stream of a few bytes.
    Bytes f = frame_record(0, 4);
    Bytes huge = f;
    // The four length bytes make 0x7FFFFFF0, which is still positive as a signed 32-bit number, so
    // a test for negative lengths alone would let it through to the allocation.
    huge[2] = 0xF0;
    huge[3] = 0xFF;
    huge[4] = 0xFF;
    huge[5] = 0x7F;
    EXPECT_TRUE(raises([&] { read_all(huge); }));

    Bytes b = {1, 2, 3};
    APMemoryReader r(b.data(), 3, false);
    EXPECT_TRUE(raises([&] { r.RN(4, 0); }));
    EXPECT_TRUE(raises([&] { r.RN(-1, 8); }));
    // Adding the 8 bytes of padding to this count would overflow an int, so the count has to be
    // compared with the bytes left before the sum is formed.
    EXPECT_TRUE(raises([&] { r.RN(0x7FFFFFFF, 8); }));
    // None of the refused reads moved the position, and the failing R32 below does not either, so
    // R16 still gets the first two bytes, 1 and 2, as 0x0201.
    EXPECT_EQ(r.Pos(), 0);
    EXPECT_TRUE(raises([&] { r.R32(); }));
    EXPECT_EQ(r.R16(), 0x0201);
    // One byte is left. R16 and Skip(2) both fail without using it up, and R8 then returns it.
    EXPECT_TRUE(raises([&] { r.R16(); }));
    EXPECT_TRUE(raises([&] { r.Skip(2); }));
    EXPECT_EQ(r.R8(), 3);
    // At the end RC reports -1, where the fixed-width reads raise.
    EXPECT_EQ(r.RC(), -1);
    EXPECT_TRUE(raises([&] { r.R8(); }));
    EXPECT_TRUE(raises([&] { r.RI64(); }));
}

TEST_F(StreamTest, MemoryReaderCountedReads) {
    Bytes b = {0xAA, 0xBB};
    APMemoryReader r(b.data(), 2, false);
    // The second argument is zeroed padding after the counted bytes. It is part of alloc but not
    // of size, so RN(0, 8) gives a block of size 0, while RN(0, 0) gives none.
    auto padded = r.RN(0, 8);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size, 0u);
    ASSERT_EQ(padded->alloc, 8u);
    EXPECT_EQ(Bytes(padded->data, padded->data + 8), Bytes(8, 0));
    EXPECT_FALSE(r.RN(0, 0));
    auto two = r.RN(2, 3);
    EXPECT_EQ(Bytes(two->data, two->data + 5), (Bytes{0xAA, 0xBB, 0, 0, 0}));
    EXPECT_EQ(two->size, 2u);
    // The position moves by the 2 bytes read; the 3 of padding do not come from the stream.
    EXPECT_EQ(r.Pos(), 2);

    // A copying reader refuses null even for a length of 0, while a borrowing one accepts it and
    // is simply at its end.
    EXPECT_EQ(error_of([] { APMemoryReader copying(nullptr, 0, true); }).find("!this->buffer") != std::string::npos,
              true);
    APMemoryReader borrowing(nullptr, 0, false);
    EXPECT_EQ(borrowing.RC(), -1);

    // A copying reader does not depend on the caller's bytes.
    Bytes source = {7, 8};
    APMemoryReader copy(source.data(), 2, true);
    // The caller's bytes are overwritten before the first read, so 0x0807 can only come from the
    // reader's own copy.
    source.assign(2, 0);
    EXPECT_EQ(copy.R16(), 0x0807);
}

TEST_F(StreamTest, MemoryWriterSlabs) {
    APMemoryWriter w;
    // The block fills the first slab to its last byte, so the single byte written after it has to
    // open a second one.
    Bytes big(1048576);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    w.WN(big.data(), static_cast<int>(big.size()));
    ASSERT_NE(w.slabs.head, nullptr);
    EXPECT_EQ(w.slabs.head, w.slabs.tail);
    EXPECT_EQ(w.slabs.head->item->capacity, 1048576);
    w.W8(0x42);
    ASSERT_NE(w.slabs.head, w.slabs.tail);
    EXPECT_EQ(w.slabs.head->next, w.slabs.tail);
    EXPECT_EQ(w.totalBytes, 1048577u);
    Bytes all = written(w);
    EXPECT_EQ(Bytes(all.begin(), all.end() - 1), big);
    EXPECT_EQ(all.back(), 0x42);

    // Values never straddle slabs: a larger block gets a slab of its size.
    APMemoryWriter v;
    // This byte opens a slab of the usual size. The block of 1048586 bytes fits neither its rest
    // nor a fresh one of that size, so it gets a slab of its own, which is then full.
    v.W8(1);
    Bytes bigger(1048576 + 10, 3);
    v.WN(bigger.data(), static_cast<int>(bigger.size()));
    EXPECT_EQ(v.slabs.tail->item->capacity, static_cast<int32_t>(bigger.size()));
    v.W32(0x01020304);
    Bytes vall = written(v);
    ASSERT_EQ(vall.size(), 1 + bigger.size() + 4);
    EXPECT_EQ(Bytes(vall.end() - 4, vall.end()), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(v.slabs.head->next->next, v.slabs.tail);  // the W32 opened a third slab

    // The writer keeps its slabs after AllData and may continue.
    v.W8(9);
    EXPECT_EQ(written(v).size(), vall.size() + 1);
}

TEST_F(StreamTest, WidthsAndSigns) {
    APMemoryWriter w;
    // The values have their top bit set, so a sign extension or a swapped byte order would show.
    // The last one, -2, is stored as 0xFE followed by seven 0xFF.
    w.W8(0xFE);
    w.W16(0xFEDC);
    w.W32(0xFEDCBA98);
    w.W64(0xFEDCBA9876543210);
    w.WI64(-2);
    Bytes b = written(w);
    EXPECT_EQ(b, (Bytes{0xFE, 0xDC, 0xFE, 0x98, 0xBA, 0xDC, 0xFE, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    APMemoryReader r(b.data(), static_cast<unsigned int>(b.size()), false);
    EXPECT_EQ(r.R8(), 0xFE);
    EXPECT_EQ(r.R16(), 0xFEDC);
    EXPECT_EQ(r.R32(), 0xFEDCBA98u);
    EXPECT_EQ(r.R64(), 0xFEDCBA9876543210u);
    EXPECT_EQ(r.RI64(), -2);
}

class FileStreamTest : public StreamTest {
protected:
    // Each test gets its own file. The base class is set up first and torn down last, so log
    // capture covers the file handling as well.
    void SetUp() override {
        StreamTest::SetUp();
        char tmpl[] = "/tmp/aplofile_test_XXXXXX";
        // mkstemp replaces the X's in place, which is why the template is a writable array, and it
        // creates the file. Only the name is needed, so the descriptor is closed at once.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        StreamTest::TearDown();
    }
    Bytes file_bytes() const {
        Bytes out;
        FILE* f = std::fopen(path_.c_str(), "rb");
        // An int, because a char could not tell the byte 0xFF from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return out;
    }
    void write_file(Bytes const& b) const {
        FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    std::string path_;
};

TEST_F(FileStreamTest, FileWriterMatchesTheMemoryWriter) {
    APFrame f;
    f.mediaIndex = 1;
    f.dts = -7;
    f.data.assign("payload", 7);
    APTimeMarker m;
    m.start = 5;
    m.end = 6;

    APMemoryWriter mem;
    mem.WriteHeader();
    f.Write(&mem);
    m.Write(&mem);
    {
        // The writer uses a buffered FILE, so the file is compared only after Close has written
        // everything out.
        APFileWriter file(path_.c_str());
        file.WriteHeader();
        f.Write(&file);
        m.Write(&file);
        file.Close();
        file.Close();  // a second close does nothing
    }
    EXPECT_EQ(file_bytes(), written(mem));

    APFileReader r(path_.c_str());
    std::unique_ptr<APBase> h(r.NextObject());
    ASSERT_TRUE(h);
    // The version comes from the header record just read.
    EXPECT_EQ(r.version, 4);
    std::unique_ptr<APBase> frame(r.NextObject());
    auto* back = dynamic_cast<APFrame*>(frame.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->dts, -7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->data.bytes()), back->data.size()), "payload");
    // The payload has 7 bytes, so index 7 lies in the zeroed padding behind it.
    EXPECT_EQ(back->data.data_->data[7], 0);
    std::unique_ptr<APBase> marker(r.NextObject());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->type, 5);
    EXPECT_EQ(r.NextObject(), nullptr);
    r.Close();
    // After Close the reader acts as an empty one: RC reports the end, the position is 0 and Skip
    // raises nothing.
    EXPECT_EQ(r.RC(), -1);
    EXPECT_EQ(r.Pos(), 0);
    r.Skip(4);
}

TEST_F(FileStreamTest, PipesAreReadLikeFiles) {
    // The read end of a pipe, opened by name, holds a stream with records to
    // skip (an unknown type with a payload of 5000 bytes, more than one
    // piece) and a stream cut inside a record.
    Bytes const full = concat({sample_stream(), unknown_record(99, 5000), time_marker(3, 4)});
    // The whole stream gives the five objects of sample_stream plus the last marker, which makes
    // 6. Cutting 3 bytes breaks that marker, so 5 objects arrive before the error and the last of
    // them is the marker that starts at 0.
    struct Case {
        Bytes bytes;
        size_t records;
        bool raises;
    } const cases[] = {{full, 6, false}, {Bytes(full.begin(), full.end() - 3), 5, true}};
    for (auto const& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Everything is written before anyone reads, which works only while the stream fits into
        // the pipe's buffer; a much larger one would block here.
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // The reader sees the end of the stream only when no write end is open; otherwise it would
        // wait for more data.
        close(fds[1]);
        std::vector<std::unique_ptr<APBase>> records;
        bool raised = false;
        {
            // A pipe cannot seek, so the reader has to know the end and skip records by reading
            // alone.
            APFileReader r(("/dev/fd/" + std::to_string(fds[0])).c_str());
            try {
                while (APBase* o = r.NextObject()) records.emplace_back(o);
            } catch (Error* e) {
                delete e;
                raised = true;
            }
        }
        close(fds[0]);
        EXPECT_EQ(raised, c.raises);
        ASSERT_EQ(records.size(), c.records);
        EXPECT_EQ(records.back()->type, AP_TYPE_TIME_MARKER);
        auto const* last = dynamic_cast<APTimeMarker const*>(records.back().get());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->start, c.raises ? 0 : 3);
    }
}

TEST_F(FileStreamTest, FileFailures) {
    EXPECT_NE(error_of([] { APFileWriter w("/nonexistent-dir/x.zevi"); }).find("!f"), std::string::npos);
    EXPECT_NE(error_of([] { APFileReader r("/nonexistent-dir/x.zevi"); }).find("!f"), std::string::npos);

    SetLogLevel(4);
    write_file(Bytes{1, 2, 3});
    {
        APFileReader r(path_.c_str());
        EXPECT_EQ(error_of([&] { r.R32(); }),
                  "Unable to read the slice: it ends inside a record (4 bytes wanted at byte 0, 3 left)");
    }
    {
        APFileReader r(path_.c_str());
        EXPECT_TRUE(raises([&] { r.RN(4, 8); }));  // refused before allocating
        EXPECT_TRUE(raises([&] { r.Skip(4); }));
        // The refused RN and Skip used up nothing, so the first two of the three bytes are still
        // there; Skip(1) then reaches the end.
        EXPECT_EQ(r.R16(), 0x0201);
        r.Skip(1);
        EXPECT_EQ(r.RC(), -1);
    }

    // Every prefix of a stream read from a file ends cleanly or raises Error.
    Bytes full = sample_stream();
    // A length of 5 ends inside the first 6-byte head. Both a clean end and an Error pass here; a
    // crash, an endless loop or another exception does not.
    for (size_t n : {size_t{5}, size_t{13}, size_t{40}, full.size() - 1}) {
        write_file(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
        APFileReader r(path_.c_str());
        try {
            while (std::unique_ptr<APBase> o{r.NextObject()}) {
            }
        } catch (Error* e) {
            delete e;
        }
    }

    // A write that does not reach the file is reported.
    APFileWriter full_disk("/dev/full");
    // Without a buffer each fwrite reaches the device at once, and /dev/full refuses it. With one,
    // these few bytes would only be stored and fwrite would report success.
    setvbuf(full_disk.f, nullptr, _IONBF, 0);
    EXPECT_NE(error_of([&] { full_disk.W32(1); }).find("fwrite(&v, 1, 4, f) != 4"), std::string::npos);
    unsigned char bytes[3] = {1, 2, 3};
    EXPECT_NE(error_of([&] { full_disk.WN(bytes, 3); }).find("(int)fwrite(v, 1, vLen, f) != vLen"), std::string::npos);
}

// ---- Lists ----------------------------------------------------------------------

bool keep_odd(APFrame* f, void* ctx) {
    // Counts each call, so the test can tell that rejected nodes are visited as well.
    ++*static_cast<int*>(ctx);
    return f->mediaIndex % 2 == 1;
}

TEST(APListTest, IterateUnlinksRejectedNodesAndKeepsTheTail) {
    // The frames live on the stack and the list holds only pointers to them, so neither unlinking
    // nor popping may delete an item.
    APFrame frames[5];
    for (int i = 0; i < 5; ++i) frames[i].mediaIndex = static_cast<uint8_t>(i);
    APFrameList list;
    APFrameListInit(&list);
    EXPECT_EQ(APFrameListPop(&list), nullptr);
    for (auto& f : frames) APFrameListAppend(&list, &f);
    int calls = 0;
    APFrameListIterate(&list, keep_odd, &calls);
    EXPECT_EQ(calls, 5);
    ASSERT_NE(list.tail, nullptr);
    // Frames 0, 2 and 4 are rejected, which removes the head, a middle node and the tail. The list
    // is then 1, 3 and its tail has to move back to frame 3.
    EXPECT_EQ(list.tail->item, &frames[3]);
    EXPECT_EQ(list.tail->next, nullptr);
    // Appending after the iteration follows the kept tail.
    APFrameListAppend(&list, &frames[0]);
    EXPECT_EQ(APFrameListPop(&list), &frames[1]);
    EXPECT_EQ(APFrameListPop(&list), &frames[3]);
    EXPECT_EQ(APFrameListPop(&list), &frames[0]);
    EXPECT_EQ(APFrameListPop(&list), nullptr);
    // The tail is cleared together with the last node; a stale one would make the next append link
    // to a node that is gone.
    EXPECT_EQ(list.tail, nullptr);

    APBreakInfoList breaks;
    APBreakInfoListInit(&breaks);
    APBreakInfo b;
    APBreakInfoNode* node = APBreakInfoNodeNew(&b);
    APBreakInfoListAddNode(&breaks, node);
    // The given node itself is linked in, and as the only one it is both head and tail.
    EXPECT_EQ(breaks.head, node);
    EXPECT_EQ(breaks.tail, node);
    EXPECT_EQ(APBreakInfoListPop(&breaks), &b);
}

}  // namespace
