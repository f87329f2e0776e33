/*
 * Exercises a bit cursor that reads and writes fields, most significant bit first, over raw bytes,
 * a shared Buffer or no memory at all, and then the buffers and buffer lists themselves. Expected
 * failures run inside a lambda passed to error_text, and the tests match the message it returns
 * and often check that the position has not moved. Ownership is checked through the flags and
 * pointers of a Buffer and through the allocation counters that MemReport logs. Those counters are
 * compared with a snapshot taken at the start of the test, so earlier allocations do not matter.
 */
#include "core/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/mem.h"
#include "support/test_support.h"

namespace {

using quarlo_test::error_text;
using quarlo_test::LogCapture;

class BufferTest : public quarlo_test::LogCaptureTest {};

// uintmax_t matches the %ju fields that counters() parses. leaked is allocated minus freed, that
// is, blocks still outstanding, and bytes is their total size.
struct Counters {
    uintmax_t allocated, freed, leaked, bytes;
};

// The counters as MemReport prints them.
Counters counters() {
    // Clearing first leaves the report as the only captured line, which the size check below
    // relies on. It also discards whatever the calling test had logged so far.
    LogCapture::clear();
    MemReport();
    Counters c{};
    std::vector<std::string> const lines = LogCapture::lines();
    EXPECT_EQ(lines.size(), 1u);
    // A fatal gtest assertion cannot be used in a function that returns a value, so an empty log
    // is handled by returning zeros; lines.back() would be undefined on it.
    if (lines.empty()) return c;
    unsigned long long mb = 0;
    int n = std::sscanf(lines.back().c_str(), "%ju buffers alloced, %ju buffers freed, %ju leaked %ju bytes outstanding (%lluMB)",
                        &c.allocated, &c.freed, &c.leaked, &c.bytes, &mb);
    EXPECT_EQ(n, 5) << lines.back();
    EXPECT_EQ(c.leaked, c.allocated - c.freed);
    // The megabyte figure is rounded down: anything under 1048576 bytes prints as 0.
    EXPECT_EQ(mb, c.bytes >> 20);
    return c;
}

// ---------------------------------------------------------------- bit reads and writes

TEST_F(BufferTest, ReadsAcrossByteBoundaries) {
    // Bit 0 is the top bit of the first byte. The ninth byte is there for the 64-bit read at
    // position 4, which takes the low half of 0xAB, seven whole bytes and the high half of 0xFE.
    uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xFE};
    struct Case {
        uint64_t pos;
        int n;
        uint64_t expected;
    } const cases[] = {
        {4, 12, 0xBCD},
        {0, 8, 0xAB},
        {3, 3, 0x2},   // 1010 1|011 -> 011
        {7, 2, 0x3},   // last bit of 0xAB, first of 0xCD
        {0, 64, 0xABCDEF0123456789ULL},
        {4, 64, 0xBCDEF0123456789FULL},
        {9, 5, 0x13},  // 0xCD = 1100 1101 -> bits 1..5 = 10011
    };
    for (auto const& c : cases) {
        Bits b(bytes, sizeof bytes);
        b.seek(c.pos);
        // peek has to return the same value as the read that follows and leave the position alone;
        // only read_bits advances it.
        EXPECT_EQ(b.peek(c.n), c.expected) << "pos " << c.pos << " n " << c.n;
        EXPECT_EQ(b.pos, c.pos);
        EXPECT_EQ(b.read_bits(c.n), c.expected) << "pos " << c.pos << " n " << c.n;
        EXPECT_EQ(b.pos, c.pos + c.n);
    }
}

TEST_F(BufferTest, ReadsEndExactlyAtTheEndAndFailWithoutMovingBeyond) {
    uint8_t bytes[] = {0x12, 0x34};
    Bits b(bytes, 2);
    EXPECT_EQ(b.read_bits(0), 0u);
    EXPECT_EQ(b.pos, 0u);
    EXPECT_EQ(b.read_bits(3), 0u);
    // 0x1234 starts with three zero bits, which the read above consumed, so the other 13 bits
    // still have the value 0x1234 and end exactly at bit 16.
    EXPECT_EQ(b.read_bits(13), 0x1234u);
    EXPECT_EQ(b.pos, 16u);
    EXPECT_EQ(b.read_bits(0), 0u);

    std::string text = error_text([&] { b.read_bits(1); });
    EXPECT_THAT(text, ::testing::MatchesRegex(".*buffer\\.cpp:[0-9]+, assertion failed: has_enough_bits\\(bits\\)"));
    EXPECT_EQ(b.pos, 16u);

    b.seek(10);
    // From position 10 only 6 of the 16 bits are left, so 7 is one too many. A negative width is
    // refused by the same check instead of moving the cursor backwards.
    EXPECT_THAT(error_text([&] { b.peek(7); }), ::testing::HasSubstr("assertion failed: has_enough_bits(bits)"));
    EXPECT_THAT(error_text([&] { b.read_bits(-1); }), ::testing::HasSubstr("has_enough_bits(bits)"));
    EXPECT_EQ(b.pos, 10u);
}

TEST_F(BufferTest, SeekAllowsTheEndButNotBeyond) {
    uint8_t bytes[3] = {};
    Bits b(bytes, 3);
    // 24 is the full length of three bytes. It is a valid resting place where only a zero-width
    // access still fits.
    b.seek(24);
    EXPECT_FALSE(b.has_enough_bits(1));
    EXPECT_TRUE(b.has_enough_bits(0));
    EXPECT_THAT(error_text([&] { b.seek(25); }), ::testing::HasSubstr("assertion failed: pos <= len()"));
    EXPECT_EQ(b.pos, 24u);
}

TEST_F(BufferTest, WritesKeepNeighbouringBits) {
    // fill is the value of all three bytes before the write, so zeros show which bits get set and
    // ones show which get cleared. In the first row 101 lands on bits 6, 7 and 8: bit 6 gives 0x02
    // and bit 8 gives 0x80 in the next byte.
    struct Case {
        uint8_t fill;
        uint64_t pos;
        unsigned long long value;
        unsigned long n;
        std::vector<uint8_t> expected;
    } const cases[] = {
        {0x00, 6, 0x5, 3, {0x02, 0x80, 0x00}},
        {0xFF, 6, 0x5, 3, {0xFE, 0xFF, 0xFF}},           // 101 over ones: only bit 7 cleared
        {0x00, 0, 0xFF, 4, {0xF0, 0x00, 0x00}},          // the value is cut to its low 4 bits
        {0xFF, 2, 0x0, 4, {0xC3, 0xFF, 0xFF}},
        {0x00, 4, 0xABC, 12, {0x0A, 0xBC, 0x00}},
        {0xFF, 5, 0x0, 14, {0xF8, 0x00, 0x1F}},
        {0x00, 3, 0x1FFFF, 9, {0x1F, 0xF0, 0x00}},
    };
    for (auto const& c : cases) {
        uint8_t bytes[3];
        std::memset(bytes, c.fill, 3);
        Bits b(bytes, 3);
        b.seek(c.pos);
        b.Write(c.value, c.n);
        EXPECT_EQ(b.pos, c.pos + c.n);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), c.expected) << "pos " << c.pos << " n " << c.n;
    }
}

TEST_F(BufferTest, WritesSixtyFourBitsUnmaskedAndZeroRunsLongerThanThat) {
    uint8_t bytes[17];
    std::memset(bytes, 0xFF, sizeof bytes);
    Bits b(bytes, sizeof bytes);
    b.seek(4);
    // At full width a mask of the form (1 << n) - 1 would shift by 64, which is undefined, so this
    // width needs a case of its own. Starting at bit 4 also spreads the value over nine bytes,
    // with four ones on either side that have to survive.
    b.Write(0x0123456789ABCDEFULL, 64);
    EXPECT_EQ(b.pos, 68u);
    Bits r(bytes, sizeof bytes);
    EXPECT_EQ(r.read_bits(4), 0xFu);
    EXPECT_EQ(r.read_bits(64), 0x0123456789ABCDEFULL);
    EXPECT_EQ(r.read_bits(4), 0xFu);

    // A run of 70 zero bits followed by a one: how writers pad.
    std::memset(bytes, 0xFF, sizeof bytes);
    Bits z(bytes, sizeof bytes);
    z.seek(1);
    // A width above 64 puts zeros in front of the value: bits 1 to 70 become 0 and bit 71 becomes
    // 1. The reads below take this as 64 zeros, then 0000001, then an untouched 0xFF.
    z.Write(1, 71);
    EXPECT_EQ(z.pos, 72u);
    Bits rz(bytes, sizeof bytes);
    EXPECT_EQ(rz.read_bits(1), 1u);
    EXPECT_EQ(rz.read_bits(64), 0u);
    EXPECT_EQ(rz.read_bits(7), 1u);
    EXPECT_EQ(rz.read_bits(8), 0xFFu);
}

TEST_F(BufferTest, WriteBeyondTheEndFailsAndChangesNothing) {
    uint8_t bytes[2] = {0xAA, 0xAA};
    Bits b(bytes, 2);
    b.seek(10);
    // Bits 10 to 16 would be needed and bit 16 does not exist. The whole write is refused before
    // any bit is stored, so the part that would have fitted is not written either.
    EXPECT_THAT(error_text([&] { b.Write(0, 7); }), ::testing::HasSubstr("assertion failed: has_enough_bits(bits)"));
    EXPECT_EQ(b.pos, 10u);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 0xAA);
    // Six bits fit exactly. The top two bits of 0xAA, 10, stay in place and the rest become ones:
    // 10111111 is 0xBF.
    b.Write(0x3F, 6);
    EXPECT_EQ(bytes[1], 0xBF);
}

// Random widths at random positions: what is written reads back, and the
// bits around every field keep their values.
TEST_F(BufferTest, RandomFieldsRoundTrip) {
    // The fixed seed makes each run produce the same fields, so a round number in a failure
    // message can be reproduced.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(40);
        for (auto& x : bytes) {
            x = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> before = bytes;
        Bits w(bytes.data(), bytes.size());
        uint64_t start = rng() % 64;
        w.seek(start);
        std::vector<std::pair<uint64_t, int>> fields;
        while (true) {
            int n = static_cast<int>(rng() % 65);
            // The buffer has 320 bits and fields stop by bit 256, so at least 64 bits after the
            // last field remain to be checked for stray writes.
            if (!w.has_enough_bits(n) || w.pos + n > 256) break;
            uint64_t v = rng();
            w.Write(v, n);
            // Write keeps only the low n bits, so the expected value is cut the same way. Width 64
            // is kept apart because shifting by 64 is undefined.
            fields.emplace_back(n == 64 ? v : (n == 0 ? 0 : v & ((1ULL << n) - 1)), n);
        }
        uint64_t end = w.pos;
        Bits r(bytes.data(), bytes.size());
        r.seek(start);
        for (auto const& [v, n] : fields) ASSERT_EQ(r.read_bits(n), v) << "round " << round;
        // Bits outside [start, end) are unchanged.
        Bits a(bytes.data(), bytes.size()), o(before.data(), before.size());
        // Comparing bit by bit with the copy made before writing also covers the bytes that the
        // first and last field share with their surroundings.
        for (uint64_t i = 0; i < 320; ++i) {
            uint64_t x = a.read_bits(1), y = o.read_bits(1);
            if (i < start || i >= end) {
                ASSERT_EQ(x, y) << "round " << round << " bit " << i;
            }
        }
    }
}

TEST_F(BufferTest, ExpGolombCodes) {
    // A code is k zeros, a one and k more bits, and ue is 2^k - 1 plus those last bits: 00101 has
    // k = 2 and gives 3 + 1 = 4. For se an odd ue maps to (ue + 1) / 2 and an even one to -ue / 2,
    // so 4 becomes -2.
    struct Case {
        char const* bits;
        uint32_t ue;
        int32_t se;
    } const cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"0001000", 7, 4},
        {"000000011111111", 254, -127},
    };
    // 31 leading zeros: the longest codes supported.
    std::string const longest = std::string(31, '0') + "1" + std::string(31, '1');
    std::string const below = std::string(31, '0') + "1" + std::string(30, '1') + "0";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // With k = 31 and all ones behind it, ue is 2147483647 twice over, 4294967294. Case stores
    // only the pointer, so longest and below must stay alive and unchanged while all is in use.
    all.push_back({longest.c_str(), 4294967294u, -2147483647});
    all.push_back({below.c_str(), 4294967293u, 2147483647});
    for (auto const& c : all) {
        std::string s = c.bits;
        // The buffer is rounded up to whole bytes plus one spare, all ones, so bits follow the
        // code and the position check can tell a reader that takes too many.
        std::vector<uint8_t> bytes((s.size() + 7) / 8 + 1, 0xFF);
        Bits w(bytes.data(), bytes.size());
        for (char ch : s) w.Write(ch == '1', 1);
        Bits u(bytes.data(), bytes.size());
        EXPECT_EQ(u.read_ue(), c.ue) << c.bits;
        EXPECT_EQ(u.pos, s.size()) << c.bits;
        Bits e(bytes.data(), bytes.size());
        EXPECT_EQ(e.read_se(), c.se) << c.bits;
    }
}

TEST_F(BufferTest, ExpGolombCodesThatDoNotFitFail) {
    // 32 leading zeros: longer than any H.264 code.
    uint8_t zeros[8] = {0, 0, 0, 0, 0x80, 0, 0, 0};
    Bits b(zeros, sizeof zeros);
    EXPECT_THAT(error_text([&] { b.read_ue(); }), ::testing::HasSubstr("more than 31 leading zero bits"));
    // Zeros to the end of the data: the reader runs out.
    uint8_t short_code[2] = {0, 0};
    // Sixteen zeros stay under the limit of 31, so here the end of the data is what stops the
    // reader.
    Bits s(short_code, 2);
    EXPECT_THAT(error_text([&] { s.read_ue(); }), ::testing::HasSubstr("has_enough_bits(bits)"));
    // Over the null sink the code never ends; the reader must not spin forever.
    Bits null_sink;
    EXPECT_NE(error_text([&] { null_sink.read_se(); }), "");
}

TEST_F(BufferTest, ExpectConsumesAndReportsMismatches) {
    uint8_t bytes[] = {0x47, 0x10};
    Bits b(bytes, 2);
    EXPECT_TRUE(b.expect(8, 0x47, "sync"));
    EXPECT_TRUE(LogCapture::lines().empty());
    // Bits 9 to 11 of 0x47 0x10 are 001. The mismatch returns false and logs, yet the three bits
    // are consumed, and the message names the position before the read.
    b.seek(9);
    EXPECT_FALSE(b.expect(3, 5, "flags"));
    EXPECT_EQ(b.pos, 12u);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0], "expected 5, got 1, 3 bits starting at pos 9 from flags");
}

TEST_F(BufferTest, MeasuringModeCountsWithoutStoring) {
    Bits m;
    EXPECT_TRUE(m.has_enough_bits(1 << 30));
    EXPECT_TRUE(m.has_enough_bytes(size_t{1} << 40));
    // With no memory to share, read_string has to allocate: the result owns its four zero bytes,
    // unlike the views ByteAccessSharesBytesAndChecksTheEnd gets from a real buffer.
    auto zeros = m.read_string(4);
    ASSERT_TRUE(zeros);
    ASSERT_EQ(zeros->size, 4u);
    EXPECT_TRUE(zeros->m_ownPointer);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zeros->data[i], 0);
    EXPECT_EQ(m.read_bits(17), 0u);

    // A writer run once over the null sink learns the size it needs.
    auto write = [](Bits& b) {
        b.Write(0x1ABC, 13);
        b.Write(0, 3);
        uint8_t payload[3] = {1, 2, 3};
        b.WriteBytes(payload, 3);
    };
    Bits measure;
    measure.Write(0x1ABC, 13);
    uint8_t three[3] = {9, 9, 9};
    measure.WriteBytes(three, 3);
    // 13 bits and 3 bytes make 37. Byte writes add eight bits each from wherever the position is,
    // without aligning it first.
    EXPECT_EQ(measure.pos, 37u);

    Bits sized;
    write(sized);
    // The size below is pos / 8, which would round down and come out too small if the writer ended
    // inside a byte. Here 13 + 3 + 24 = 40 bits give 5 bytes.
    ASSERT_EQ(sized.pos % 8, 0u);
    auto out = std::make_shared<Buffer>(sized.pos / 8);
    Bits real(out);
    write(real);
    EXPECT_EQ(real.pos, sized.pos);
    // 0x1ABC in 13 bits followed by three zeros is 11010101 11100000, that is 0xD5 0xE0; the
    // payload starts on the byte after it.
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->size), (std::vector<uint8_t>{0xD5, 0xE0, 1, 2, 3}));
}

TEST_F(BufferTest, ByteAccessSharesBytesAndChecksTheEnd) {
    auto parent = std::make_shared<Buffer>(6);
    for (int i = 0; i < 6; ++i) parent->data[i] = static_cast<uint8_t>(i + 10);
    Bits b(parent);
    b.seek(12);  // inside byte 1: byte access uses that byte and keeps the bit offset
    auto s = b.read_string(3);
    EXPECT_EQ(b.pos, 36u);
    EXPECT_EQ(s->data, parent->data + 1);
    EXPECT_EQ(s->size, 3u);
    EXPECT_EQ(s->parent, parent);
    EXPECT_FALSE(s->m_ownPointer);
    EXPECT_TRUE(b.has_enough_bytes(2));
    EXPECT_FALSE(b.has_enough_bytes(3));
    EXPECT_THAT(error_text([&] { b.read_string(3); }), ::testing::HasSubstr("assertion failed: has_enough_bytes(bytes)"));
    // A check that added the count to the current byte index would wrap, 4 + SIZE_MAX giving 3,
    // and wrongly pass.
    EXPECT_THAT(error_text([&] { b.read_string(SIZE_MAX); }), ::testing::HasSubstr("has_enough_bytes(bytes)"));
    uint8_t src[3] = {1, 2, 3};
    EXPECT_THAT(error_text([&] { b.WriteBytes(src, 3); }), ::testing::HasSubstr("assertion failed: has_enough_bytes(bytes)"));
    EXPECT_EQ(b.pos, 36u);
    b.WriteBytes(src, 2);
    EXPECT_EQ(parent->data[4], 1);
    EXPECT_EQ(parent->data[5], 2);
    b.WriteBytes(nullptr, 0);
    // The two bytes moved the position from 36 to 52, past the 48 bits of the buffer, because the
    // offset of 4 inside the byte is kept. A null source is accepted there when the count is 0.
    EXPECT_EQ(b.pos, 52u);

    // The reader sees the size the buffer had when it was made.
    auto grown = std::make_shared<Buffer>(4);
    grown->size = 2;
    Bits g(grown);
    EXPECT_EQ(g.len(), 16u);
    grown->size = 4;
    EXPECT_EQ(g.len(), 16u);
}

TEST_F(BufferTest, CopiedReaderIsAnIndependentCursor) {
    uint8_t bytes[] = {0xF0, 0x0F};
    Bits a(bytes, 2);
    a.read_bits(4);
    // The copy takes over the position but not the bytes: both cursors point at the same memory,
    // so the write through b below clears bytes[0] for a as well.
    Bits b = a;
    EXPECT_EQ(b.read_bits(8), 0x00u);
    EXPECT_EQ(a.pos, 4u);
    b.seek(0);
    b.Write(0, 4);
    EXPECT_EQ(a.peek(0), 0u);
    EXPECT_EQ(bytes[0], 0x00);
}

// ---------------------------------------------------------------- buffers

TEST_F(BufferTest, CopiesDeepCopyOwnedBytesAndShareOtherBytes) {
    auto owner = std::make_shared<Buffer>(8);
    for (int i = 0; i < 8; ++i) owner->data[i] = static_cast<uint8_t>(0xA0 + i);
    // Lowering size leaves alloc at 8, which lets the checks below tell a copy of the whole
    // allocation from a copy of the five bytes in use.
    owner->size = 5;
    owner->tag = 77;
    owner->pts = quarlo::Time(3003, 90000);
    owner->dts = quarlo::Time(1, 30);
    owner->dur = quarlo::Time(1024, 48000);
    Buffer copy(*owner);
    EXPECT_TRUE(copy.m_ownPointer);
    EXPECT_NE(copy.data, owner->data);
    EXPECT_EQ(copy.size, 5u);
    EXPECT_EQ(copy.alloc, 8u);
    EXPECT_EQ(copy.tag, 77u);
    EXPECT_EQ(copy.pts.count(), 3003);
    EXPECT_EQ(copy.pts.base(), 90000);
    EXPECT_EQ(copy.dur.count(), 1024);
    EXPECT_EQ(std::memcmp(copy.data, owner->data, 8), 0);  // the whole allocation, not only size

    uint8_t raw[4] = {1, 2, 3, 4};
    Buffer borrowed(raw, 4);
    Buffer borrowed_copy(borrowed);
    EXPECT_FALSE(borrowed_copy.m_ownPointer);
    EXPECT_EQ(borrowed_copy.data, raw);

    auto view = SubBuffer(owner, 2, 3);
    EXPECT_EQ(view->tag, 0u);  // a view starts untagged but with its parent's times
    EXPECT_EQ(view->dts.count(), 1);
    EXPECT_EQ(view->dts.base(), 30);
    EXPECT_EQ(view->dur.base(), 48000);
    Buffer view_copy(*view);
    EXPECT_EQ(view_copy.data, owner->data + 2);
    // Copying a view copies its reference to the parent too, so the shared bytes stay valid for as
    // long as the copy exists.
    EXPECT_EQ(view_copy.parent, owner);
    EXPECT_FALSE(view_copy.m_ownPointer);

    Buffer assigned(2);
    assigned = *owner;
    EXPECT_NE(assigned.data, owner->data);
    EXPECT_EQ(std::memcmp(assigned.data, owner->data, 8), 0);
    Buffer& self = assigned;
    // Self-assignment must not release the bytes before copying from them.
    assigned = self;
    EXPECT_EQ(assigned.size, 5u);

    // Clearing resets size, tag and times, and keeps the ownership flag.
    assigned.clear();
    EXPECT_EQ(assigned.data, nullptr);
    EXPECT_EQ(assigned.size, 0u);
    EXPECT_EQ(assigned.tag, 0u);
    EXPECT_EQ(assigned.pts.count(), 0);
    EXPECT_EQ(assigned.pts.base(), 1);
    EXPECT_TRUE(assigned.m_ownPointer);
}

TEST_F(BufferTest, ViewsKeepTheirParentsAlive) {
    std::weak_ptr<Buffer> weak_root, weak_mid;
    std::shared_ptr<Buffer> leaf;
    {
        auto root = std::make_shared<Buffer>(16);
        for (int i = 0; i < 16; ++i) root->data[i] = static_cast<uint8_t>(i);
        auto mid = SubBuffer(root, 4, 10);
        // Offsets add up along the chain: mid starts at byte 4 of root and leaf at byte 3 of mid,
        // so leaf begins at byte 7. Each view holds its direct parent, and once the block ends
        // leaf alone keeps both others alive.
        leaf = SubBuffer(mid, 3, 2);
        weak_root = root;
        weak_mid = mid;
    }
    EXPECT_FALSE(weak_root.expired());
    EXPECT_FALSE(weak_mid.expired());
    EXPECT_EQ(leaf->data[0], 7);
    EXPECT_EQ(leaf->data[1], 8);
    leaf.reset();
    EXPECT_TRUE(weak_mid.expired());
    EXPECT_TRUE(weak_root.expired());
}

TEST_F(BufferTest, CustodyMovesOwnershipInAndOut) {
    Counters before = counters();
    uint8_t* block = nullptr;
    {
        Buffer b(16);
        b.data[0] = 42;
        block = b.data;
        // Yielding hands the block to the caller without freeing it, and the buffer forgets the
        // pointer, so its destructor leaves the block alone. The counters below no longer include
        // the block although it still exists.
        b.yield_custody();
        EXPECT_FALSE(b.m_ownPointer);
        EXPECT_EQ(b.data, nullptr);
    }
    EXPECT_EQ(block[0], 42);  // still ours: ASan would report a use after free
    Counters after_yield = counters();
    EXPECT_EQ(after_yield.leaked, before.leaked);
    EXPECT_EQ(after_yield.bytes, before.bytes);

    {
        Buffer b(4);
        // The buffer already owns 4 bytes, which have to be released on adoption: the counters
        // then show one more block and 16 more bytes, not two blocks and 20 bytes.
        b.take_custody(block, 16);
        EXPECT_TRUE(b.m_ownPointer);
        EXPECT_EQ(b.size, 16u);
        Counters held = counters();
        EXPECT_EQ(held.leaked, before.leaked + 1);
        EXPECT_EQ(held.bytes, before.bytes + 16);
        EXPECT_FALSE(logged("QZ_ASSERT"));
    }  // frees the adopted block
    Counters after = counters();
    EXPECT_EQ(after.leaked, before.leaked);
    EXPECT_EQ(after.bytes, before.bytes);

    // Adopting into a buffer that borrowed its bytes is allowed but reported.
    uint8_t raw[2];
    Buffer borrowing(raw, 2);
    LogCapture::clear();
    borrowing.take_custody(static_cast<unsigned char*>(QuarloMalloc(8)), 8);
    EXPECT_TRUE(logged("QZ_ASSERT(m_ownPointer) failed"));
    EXPECT_TRUE(borrowing.m_ownPointer);
}

TEST_F(BufferTest, CountersBalanceOverEveryKindOfBuffer) {
    Counters before = counters();
    {
        Buffer empty(0);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_TRUE(empty.m_ownPointer);
        Buffer owned(100);
        Buffer copy(owned);
        Buffer assigned(10);
        assigned = owned;
        owned.clear();  // a clear before destruction must not count twice
        uint8_t raw[3];
        Buffer borrowed(raw, 3);
        Buffer borrowed_copy(borrowed);
        borrowed.yield_custody();
        Counters during = counters();
        // After the clear, owned holds nothing; copy and assigned hold 100 bytes each, the first
        // 10 bytes of assigned are gone, and borrowed memory is not counted.
        EXPECT_EQ(during.bytes, before.bytes + 200);
    }
    Counters after = counters();
    EXPECT_EQ(after.leaked, before.leaked);
    EXPECT_EQ(after.bytes, before.bytes);
    // Without this, counters that never moved would pass the balance checks too.
    EXPECT_GT(after.allocated, before.allocated);
}

TEST_F(BufferTest, ListsKeepOrderAndMerge) {
    BufferList list;
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.count, 0u);
    auto empty = list.Merge();
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_TRUE(empty->m_ownPointer);

    auto make = [](std::string const& s) {
        auto b = std::make_shared<Buffer>(s.size());
        std::memcpy(b->data, s.data(), s.size());
        return b;
    };
    auto b = make("bb");
    list.Append(b);
    list.Append(make("ccc"));
    // Push puts a buffer in front while Append adds at the back, so the merged text starts with
    // "a". The empty buffer after it raises count to 4 but adds nothing to SizeSum.
    list.Push(make("a"));
    list.Append(std::make_shared<Buffer>(0));
    EXPECT_EQ(list.count, 4u);
    EXPECT_EQ(list.SizeSum(), 6u);
    auto merged = list.Merge();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(merged->data), merged->size), "abbccc");
    // Merge copies the bytes and leaves the list as it was. Pop then removes from the front and
    // returns the very buffer that was added, hence the pointer comparison with b.
    EXPECT_EQ(list.count, 4u);
    auto first = list.Pop();
    EXPECT_EQ(first->size, 1u);
    EXPECT_EQ(list.Pop(), b);
    EXPECT_EQ(list.count, 2u);
}

}  // namespace
