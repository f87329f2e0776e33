/*
 * Builds MP4 boxes in memory, serializes them and compares bytes, offsets and sizes with values
 * worked out by hand. Small boxes are compared as hex dumps, larger ones by big-endian words at
 * fixed offsets. Other cases give the writer or the parser bad input and look for the error text;
 * the writer must also leave its output buffer untouched. Child boxes made with new belong to the
 * parent whose children hold them, while sample lists belong to the test and must outlive the
 * boxes pointing at them. The last test sends random sample tables through writing and parsing and
 * compares both sides.
 */
#include "mp4/atom.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "mp4/movie_atoms.h"
#include "mp4_test_util.h"
#include "support/test_support.h"

using mp4_test::be32;
using mp4_test::bytes_of;
using mp4_test::expect_round_trip;
using mp4_test::hex;
using quarlo_test::error_text;

TEST(AtomModelTest, EmptyBoxesAndContainersWriteTheirHeaders) {
    ContainerAtom moof(FourCC("moof"));
    EXPECT_EQ(hex(bytes_of(moof)), "00 00 00 08 6D 6F 6F 66");
    // One version byte and 24 bits of flags follow the 8-byte header, so version 1 with flags
    // 0x123456 gives 01 12 34 56 and a size of 12.
    AtomEx full(FourCC("sthd"), 1, 0x123456);
    EXPECT_EQ(hex(bytes_of(full)), "00 00 00 0C 73 74 68 64 01 12 34 56");
}

TEST(AtomModelTest, ContainersNestInInsertionOrderAndMeasureWhatTheyWrite) {
    ContainerAtom moof(FourCC("moof"));
    auto* traf = new ContainerAtom(FourCC("traf"));
    moof.children.push_back(new AtomEx(FourCC("mfhd"), 0, 0));
    moof.children.push_back(nullptr);  // skipped
    moof.children.push_back(traf);
    traf->children.push_back(new Atom(FourCC("free")));
    // The offsets below follow from the sizes: moof's own header takes bytes 0 to 7, mfhd 8 to 19,
    // traf 20 to 35, and the free box inside traf 28 to 35. A box's type sits 4 bytes after its
    // start, hence 12, 24 and 32.
    auto b = bytes_of(moof);
    ASSERT_EQ(b.size(), 8u + 12 + 16);
    EXPECT_EQ(be32(b, 0), 36u);
    EXPECT_EQ(be32(b, 12), FourCC("mfhd"));
    EXPECT_EQ(be32(b, 20), 16u);
    EXPECT_EQ(be32(b, 24), FourCC("traf"));
    EXPECT_EQ(be32(b, 32), FourCC("free"));
}

TEST(AtomModelTest, ListBoxesCountTheirChildren) {
    DREFAtom dref;
    for (int i = 0; i < 3; ++i) dref.children.push_back(new URLAtom);
    auto b = bytes_of(dref);
    // 12 header bytes and a 4-byte count make 16, then each url box adds 12. Nothing here sets the
    // count: it comes from the number of children.
    ASSERT_EQ(b.size(), 16u + 3 * 12);
    EXPECT_EQ(be32(b, 12), 3u);
    EXPECT_EQ(hex(b, 16, 12), "00 00 00 0C 75 72 6C 20 00 00 00 01");
}

TEST(AtomModelTest, RunLengthTablesMergeEqualNeighboursAndRescale) {
    STTSAtom stts;
    // Only neighbours merge. The last 1001 opens a third run because 2002 stands between it and
    // the first three, which keeps the samples in order. The total is 3 * 1001 + 2002 + 1001 =
    // 6006.
    for (unsigned v : {1001u, 1001u, 1001u, 2002u, 1001u}) stts.AddEntry(v);
    ASSERT_EQ(stts.runs.size(), 3u);
    EXPECT_EQ(stts.runs[0], std::make_pair(3u, 1001u));
    EXPECT_EQ(stts.runs[1], std::make_pair(1u, 2002u));
    EXPECT_EQ(stts.runs[2], std::make_pair(1u, 1001u));
    EXPECT_EQ(stts.total, 6006u);
    EXPECT_EQ(stts.sample_count, 5u);

    CTTSAtom ctts;
    ctts.AddEntries(3, 1001);
    // Rescaling works on each run's value: 1001 * 0.5 = 500.5 is stored as 500. The total must
    // match the stored runs, 3 * 500 = 1500, and not half of the old total of 3003.
    ctts.Rescale(0.5);
    EXPECT_EQ(ctts.runs[0], std::make_pair(3u, 500u));
    EXPECT_EQ(ctts.total, 1500u);
    EXPECT_EQ(ctts.sample_count, 3u);
    EXPECT_EQ(FourCCText(ctts.BoxType()), "ctts");

    STTSAtom two;
    // The second argument is the value of each sample, not the sum over the run. The dump starts
    // at the run count: 2 runs, then 3 samples of 0x0BBB (3003) and 1 of 0x05DD (1501).
    two.AddEntries(3, 3003);
    two.AddEntry(1501);
    auto b = bytes_of(two);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(hex(b, 12), "00 00 00 02 00 00 00 03 00 00 0B BB 00 00 00 01 00 00 05 DD");
}

TEST(AtomModelTest, MdatTakesTheLargeSizeFromFourGigabytesOn) {
    // The limit applies to payload plus header. 0xFFFFFFF7 + 8 = 0xFFFFFFFF still fits the 32-bit
    // size field. One byte more does not, so that field holds 1 and a 64-bit size follows the
    // type, counting a 16-byte header: 0xFFFFFFF8 + 16 = 0x100000008.
    struct Case {
        uint64_t payload;
        std::string header;
    } const cases[] = {
        {100, "00 00 00 6C 6D 64 61 74"},
        {0xFFFFFFF7u, "FF FF FF FF 6D 64 61 74"},
        {0xFFFFFFF8u, "00 00 00 01 6D 64 61 74 00 00 00 01 00 00 00 08"},
    };
    for (auto const& c : cases) {
        // The box writes its header alone; the payload length is just a number here, so the 4 GiB
        // cases need no memory.
        MDATAtom mdat(c.payload);
        EXPECT_EQ(hex(bytes_of(mdat)), c.header) << c.payload;
    }
    // Parsing takes the header off the size: 11 - 8 leaves a payload of 3.
    std::vector<uint8_t> bytes = {0, 0, 0, 11, 'm', 'd', 'a', 't', 1, 2, 3};
    MDATAtom read;
    Bits in(bytes.data(), bytes.size());
    read.Parse(&in);
    EXPECT_EQ(read.payload_length, 3u);
}

TEST(AtomModelTest, WritesNothingWhenTheBoxDoesNotFit) {
    MVHDAtom mvhd(1000, 0, 2);
    // The buffer is one byte short of mvhd's 108. The 0xAA filling shows any byte that was written
    // before the error, and the position must stay at 0 too.
    std::vector<uint8_t> out(107, 0xAA);
    Bits bits(out.data(), out.size());
    std::string text = error_text([&] { mvhd.Serialize(&bits); });
    EXPECT_NE(text.find("Unable to write box 'mvhd': 108 bytes needed, 107 left"), std::string::npos) << text;
    EXPECT_EQ(bits.pos, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(107, 0xAA));
}

TEST(AtomModelTest, InvalidFieldsRaiseBeforeAnyByteIsWritten) {
    // Together with the base of 0x10 this offset comes to 0x100000000, the first value that a
    // 32-bit entry cannot hold. Neither number is too large alone, so the check has to be made on
    // the sum.
    std::deque<uint64_t> offsets = {0xFFFFFFF0u};
    std::deque<uint32_t> none;
    MDHDAtom mdhd(0, 1000);
    mdhd.language[1] = 'N';
    struct Case {
        std::string name;
        // The boxes made with new are deleted in the loop below; mdhd lives on the stack and must
        // not be.
        Atom const* box;
        std::string error;
    } const cases[] = {
        {"stco past 4 GiB", new STCOAtom(&offsets, 0x10), "chunk offset 4294967296 needs 'co64'"},
        {"stsz without list", new STSZAtom(nullptr), "box 'stsz': has no list to write"},
        {"upper-case language", &mdhd, "language letter 0x4e is not lower case"},
        {"text with zero", new HDLRAtom(FourCC("vide"), std::string("a\0b", 3)), "text holds a zero byte"},
    };
    for (auto const& c : cases) {
        ContainerAtom parent(FourCC("stbl"));
        parent.children.push_back(new Atom(FourCC("free")));
        std::vector<uint8_t> out(4096, 0xAA);
        Bits bits(out.data(), out.size());
        std::string text = error_text([&] {
            // Placed after a valid sibling: still nothing may reach the output.
            parent.children.push_back(const_cast<Atom*>(c.box));
            parent.Serialize(&bits);
        });
        // The failing box has to leave the parent before it is deleted, or the parent's destructor
        // would delete it a second time, or delete mdhd, which was never allocated with new.
        parent.children.pop_back();
        if (c.box != &mdhd) delete c.box;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xAA)) << c.name;
    }
}

TEST(AtomModelTest, SampleListsAreEmptiedButKeptWhenTheirBoxesGo) {
    std::deque<uint32_t> sizes = {10, 20}, syncs = {1};
    std::deque<uint64_t> offsets = {10, 20};
    // Destroying an STSZAtom or STSSAtom clears the list it points to, while STCOAtom leaves its
    // list alone. The deques themselves belong to the caller in all three cases.
    delete new STSZAtom(&sizes);
    delete new STSSAtom(&syncs);
    delete new STCOAtom(&offsets, 1000);
    EXPECT_TRUE(sizes.empty());
    EXPECT_TRUE(syncs.empty());
    EXPECT_EQ(offsets.size(), 2u);
    sizes.push_back(5);  // still usable
    EXPECT_EQ(sizes.size(), 1u);
}

TEST(MovieAtomsTest, FixedSizesOfTheMovieAndTrackBoxes) {
    std::deque<uint64_t> offsets = {10, 20};
    struct Case {
        std::string name;
        std::unique_ptr<Atom> box;
        size_t size;
    };
    // Filled by push_back because a unique_ptr cannot be copied out of an initializer list. The
    // offsets are declared earlier, so they are destroyed after the stco box that points to them.
    std::vector<Case> cases;
    cases.push_back({"mvhd", std::make_unique<MVHDAtom>(90000, 0, 2), 108});
    cases.push_back({"tkhd", std::make_unique<TKHDAtom>(1, 3, 0, 1920, 1080, 0), 92});
    cases.push_back({"mdhd", std::make_unique<MDHDAtom>(0, 90000), 32});
    // The name counts with its closing zero: 32 fixed bytes + 12 letters + 1 = 45.
    cases.push_back({"hdlr", std::make_unique<HDLRAtom>(FourCC("vide"), "VideoHandler"), 45});
    cases.push_back({"smhd", std::make_unique<SMHDAtom>(), 16});
    cases.push_back({"vmhd", std::make_unique<VMHDAtom>(1), 20});
    cases.push_back({"sthd", std::make_unique<STHDAtom>(), 12});
    cases.push_back({"url ", std::make_unique<URLAtom>(), 12});
    cases.push_back({"trex", std::make_unique<TREXAtom>(), 32});
    cases.push_back({"mehd", std::make_unique<MEHDAtom>(), 16});
    cases.push_back({"iods", std::make_unique<IODSAtom>(), 21});
    cases.push_back({"stco", std::make_unique<STCOAtom>(&offsets, 1000), 24});
    for (auto const& c : cases) {
        auto b = bytes_of(*c.box);
        EXPECT_EQ(b.size(), c.size) << c.name;
        // FourCC takes an array of five chars, four letters and the closing zero. The cast
        // therefore needs names of exactly four characters, which is why "url " keeps its space.
        EXPECT_EQ(be32(b, 4), FourCC(reinterpret_cast<char const(&)[5]>(*c.name.c_str()))) << c.name;
    }
}

TEST(MovieAtomsTest, FieldLayouts) {
    // ftyp: defaults until a brand is added.
    FTYPAtom ftyp(FourCC("iso2"), 512, FourCC("isom"), FourCC("iso2"), FourCC("avc1"), FourCC("mp41"));
    EXPECT_EQ(hex(bytes_of(ftyp)), "00 00 00 20 66 74 79 70 69 73 6F 32 00 00 02 00 69 73 6F 6D 69 73 6F 32 61 76 63 31 6D 70 34 31");
    // The first added brand replaces all four defaults instead of joining them, so the box shrinks
    // from 32 to 20 bytes.
    ftyp.AddBrand(FourCC("cmfc"));
    EXPECT_EQ(hex(bytes_of(ftyp)), "00 00 00 14 66 74 79 70 69 73 6F 32 00 00 02 00 63 6D 66 63");
    STYPAtom styp;
    EXPECT_EQ(hex(bytes_of(styp), 8), "6D 73 64 68 00 00 00 00 6D 73 64 68 6D 73 69 78");

    // Times count from 1904.
    MVHDAtom mvhd(1000, 5000, 3);
    auto b = bytes_of(mvhd);
    // 2082844800 is the number of seconds from 1904 to 1970, where std::time starts. The tolerance
    // of 5 covers the time that passes between building the box and this call.
    uint32_t now1904 = static_cast<uint32_t>(std::time(nullptr) + 2082844800LL);
    EXPECT_NEAR(double(be32(b, 12)), double(now1904), 5.0);
    EXPECT_EQ(be32(b, 20), 1000u);
    EXPECT_EQ(be32(b, 24), 5000u);
    EXPECT_EQ(hex(b, 28, 6), "00 01 00 00 01 00");
    EXPECT_EQ(be32(b, 44), 0x00010000u);  // matrix starts after 10 reserved bytes
    EXPECT_EQ(be32(b, 76), 0x40000000u);
    EXPECT_EQ(be32(b, 104), 3u);

    // The layer of -1 comes out as FF FF at byte 40 and the volume 0x0100 at byte 44. Width and
    // height are 16.16 fixed point, hence the shift by 16.
    TKHDAtom tkhd(7, 3, 900, 1920, 1080, 0x0100, -1);
    b = bytes_of(tkhd);
    EXPECT_EQ(be32(b, 8), 3u);
    EXPECT_EQ(be32(b, 20), 7u);
    EXPECT_EQ(be32(b, 28), 900u);
    EXPECT_EQ(hex(b, 40, 8), "FF FF 00 00 01 00 00 00");
    EXPECT_EQ(be32(b, 84), 1920u << 16);
    EXPECT_EQ(be32(b, 88), 1080u << 16);

    // The constructor takes the duration first, but the timescale is written first. The language
    // packs three letters into 5 bits each, a = 1: e, n, g are 5, 14, 7, and 5 * 1024 + 14 * 32 +
    // 7 = 0x15C7.
    MDHDAtom mdhd(44, 48000);
    b = bytes_of(mdhd);
    EXPECT_EQ(be32(b, 20), 48000u);
    EXPECT_EQ(be32(b, 24), 44u);
    EXPECT_EQ(hex(b, 28), "15 C7 00 00");  // "eng"

    ELSTAtom elst;
    elst.AddEntry({5000, 900, 1});
    elst.AddEntry({100, -1, 1});
    EXPECT_EQ(hex(bytes_of(elst), 12), "00 00 00 02 00 00 13 88 00 00 03 84 00 01 00 00 00 00 00 64 FF FF FF FF 00 01 00 00");

    std::deque<uint64_t> offsets = {10, 20};
    // The base is added while writing: 10 + 1000 = 0x3F2 and 20 + 1000 = 0x3FC. Changing the type
    // to co64 also widens each entry to 8 bytes.
    STCOAtom stco(&offsets, 1000);
    EXPECT_EQ(hex(bytes_of(stco), 12), "00 00 00 02 00 00 03 F2 00 00 03 FC");
    stco.SetBoxType(FourCC("co64"));
    EXPECT_EQ(hex(bytes_of(stco), 4), "63 6F 36 34 00 00 00 00 00 00 00 02 00 00 00 00 00 00 03 F2 00 00 00 00 00 00 03 FC");

    PRFLAtom prfl;
    // The first of the four words is written as zero whatever was given, so the 9 does not appear;
    // 1, 2 and 3 come out unchanged.
    prfl.AddFeature({{9, 1, 2, 3}});
    EXPECT_EQ(hex(bytes_of(prfl), 12), "00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03");
}

TEST(MovieAtomsTest, ParsingRefusesBadBytes) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string error;
    } const cases[] = {
        {"other type", {0, 0, 0, 8, 'f', 'r', 'e', 'e'}, "found 'free' where it was expected"},
        {"size too large", {0, 0, 0, 99, 'f', 't', 'y', 'p', 0, 0, 0, 0}, "size 99 exceeds the 12 bytes left"},
        {"size below header", {0, 0, 0, 4, 'f', 't', 'y', 'p'}, "smaller than its 8-byte header"},
        {"partial brand", {0, 0, 0, 18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'a', 'b'},
         "2 bytes of brands are no whole number of brands"},
        {"truncated", {0, 0, 0, 10, 'f', 't', 'y', 'p', 'i', 's'}, "truncated"},
    };
    for (auto const& c : cases) {
        FTYPAtom ftyp(0, 0, 0, 0, 0, 0);
        // Bits is built on a copy that can be modified, since the cases are const. Each row stops
        // the parser at another point: type, size against the bytes left, size against the header,
        // brand count, and a field cut short.
        std::vector<uint8_t> bytes = c.bytes;
        Bits in(bytes.data(), bytes.size());
        std::string text = error_text([&] { ftyp.Parse(&in); });
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    }
}

TEST(MovieAtomsTest, RandomSampleTablesMeasureWhatTheyWriteAndReadBack) {
    // A fixed seed gives the same 50 rounds on each run, so a failing round can be repeated.
    std::mt19937 rng(56);
    for (int round = 0; round < 50; ++round) {
        std::uniform_int_distribution<int> count(0, 300);
        std::uniform_int_distribution<uint32_t> value(0, 4);
        std::deque<uint32_t> sizes, syncs;
        std::deque<uint64_t> offsets;
        auto stbl = std::make_unique<ContainerAtom>(FourCC("stbl"));
        auto* stts = new STTSAtom;
        auto* ctts = new CTTSAtom;
        auto* stsc = new STSCAtom;
        // n may be 0, which covers empty tables as well.
        int n = count(rng);
        for (int i = 0; i < n; ++i) {
            stts->AddEntry(1000 + value(rng));
            ctts->AddEntry(value(rng) * 1001);
            sizes.push_back(rng());
            if (value(rng) == 0) syncs.push_back(i + 1);
            // The modulo keeps each offset small enough that adding the base of 48 below still
            // fits a 32-bit stco entry.
            if (value(rng) == 0) offsets.push_back(rng() % 0xFFFFFF);
            if (value(rng) == 0) stsc->AddEntry({uint32_t(i + 1), value(rng), 1});
        }
        for (Atom* a : std::initializer_list<Atom*>{stts, ctts, new STSSAtom(&syncs), stsc, new STSZAtom(&sizes),
                                                    new STCOAtom(&offsets, 48)}) {
            stbl->children.push_back(a);
        }
        auto bytes = bytes_of(*stbl);
        ASSERT_EQ(be32(bytes, 0), bytes.size()) << "round " << round;
        // Read the bytes back into an empty tree of the same shape.
        std::deque<uint32_t> sizes2, syncs2;
        std::deque<uint64_t> offsets2;
        ContainerAtom copy(FourCC("stbl"));
        // The order has to match the tree that was written, and the stco needs the same base of
        // 48, since parsing takes it off again to give back the original offsets.
        for (Atom* a : std::initializer_list<Atom*>{new STTSAtom, new CTTSAtom, new STSSAtom(&syncs2), new STSCAtom,
                                                    new STSZAtom(&sizes2), new STCOAtom(&offsets2, 48)}) {
            copy.children.push_back(a);
        }
        expect_round_trip(bytes, copy);
        EXPECT_EQ(sizes2, sizes);
        EXPECT_EQ(syncs2, syncs);
        EXPECT_EQ(offsets2, offsets);
        EXPECT_EQ(static_cast<STTSAtom*>(copy.children[0])->total, stts->total);
        EXPECT_EQ(static_cast<STTSAtom*>(copy.children[0])->sample_count, stts->sample_count);
        // Must come after the comparisons: it destroys the boxes behind stts and clears sizes
        // through the STSZAtom, which also shows that a container deletes its children.
        stbl.reset();
        EXPECT_TRUE(sizes.empty());
    }
}
