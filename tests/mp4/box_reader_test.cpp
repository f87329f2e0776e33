// The box reader, its JSON view and dump: files made by ffmpeg read the same
// as mp4box.js reads them; malformed boxes raise a clear Error.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "box_reader_test_support.h"
#include "mp4/box_json.h"
#include "streams/ts_test_support.h"
#include "support/test_support.h"

namespace boxtest {
namespace {

struct BoxReaderFiles {
    std::string prog, frag, cenc;
    bool ok = false;
};

BoxReaderFiles const& box_reader_files() {
    static BoxReaderFiles f = [] {
        BoxReaderFiles r;
        r.prog = tstest::temp_path("boxreader_prog.mp4");
        r.frag = tstest::temp_path("boxreader_frag.mp4");
        r.cenc = tstest::temp_path("boxreader_cenc.mp4");
        // One ffmpeg start for the three files (each output encodes its own copy).
        std::string const encode = " -t 1 -c:v libx264 -g 12 -c:a aac -b:a 64k ";
        tstest::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                    "sine=frequency=440:sample_rate=48000" + encode + "'" + r.prog + "'" + encode +
                    "-movflags frag_keyframe+empty_moov '" + r.frag + "'" + encode +
                    "-encryption_scheme cenc-aes-ctr -encryption_key 2b7e151628aed2a6abf7158809cf4f3c "
                    "-encryption_kid a0a1a2a3a4a5a6a7a8a9aaabacadaeaf '" + r.cenc + "'");
        r.ok = !tstest::read_file(r.prog).empty() && !tstest::read_file(r.frag).empty() &&
               !tstest::read_file(r.cenc).empty();
        return r;
    }();
    return f;
}

TEST(BoxReaderOracleTest, FfmpegFilesReadAsMp4boxJsReadsThem) {
    auto const& f = box_reader_files();
    ASSERT_TRUE(f.ok) << "ffmpeg made no files";
    expect_same_trees_as_mp4box({f.prog, f.frag, f.cenc});
}

TEST(BoxReaderOracleTest, EncryptedFragmentsReadTheirSampleIvs) {
    auto const& f = box_reader_files();
    ASSERT_TRUE(f.ok);
    Json::Value doc;
    // Whatever the thread read before (another test's tenc) is put back.
    quarlo::boxread::set_iv_size(16);
    quarlo::parse_mp4_to_json(f.cenc, doc);
    EXPECT_EQ(quarlo::boxread::iv_size(), 16);
    quarlo::boxread::set_iv_size(-1);
    int ivs = 0;
    std::function<void(Json::Value const&)> walk = [&](Json::Value const& boxes) {
        for (auto const& b : boxes) {
            if (b["...type"] == "senc") {
                EXPECT_EQ(b[".iv_size"].asInt(), 8);
                for (auto const& e : b["entries"]) {
                    EXPECT_EQ(e["IV"].asString().size(), 16u);
                    ++ivs;
                }
            }
            walk(b["children"]);
        }
    };
    walk(doc);
    // One IV per sample: 25 pictures and the audio frames of one second.
    EXPECT_GT(ivs, 25);
}

TEST(BoxReaderOracleTest, AudioEntryReadsItsDescriptorChain) {
    auto const& f = box_reader_files();
    ASSERT_TRUE(f.ok);
    auto bytes = tstest::read_file(f.prog);
    Bits bits(bytes.data(), bytes.size());
    Mp4a const* audio = nullptr;
    std::vector<std::unique_ptr<Box>> top;
    std::function<void(Box const*)> find = [&](Box const* b) {
        if (auto* a = dynamic_cast<Mp4a const*>(b)) audio = a;
        if (auto const* c = b->HasChildren())
            for (Box const* x : *c) find(x);
    };
    while (bits.pos < bits.len()) {
        top.emplace_back(ReadBox(0, &bits));
        find(top.back().get());
    }
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->channel_count, 2);
    EXPECT_EQ(audio->samplerate >> 16, 48000u);
    auto const* esds = dynamic_cast<Esds const*>(audio->child);
    ASSERT_NE(esds, nullptr);
    ASSERT_TRUE(esds->es.decConfig && esds->es.decConfig->decSpecificInfo);
    EXPECT_EQ(esds->es.decConfig->objectTypeIndication, 0x40);
    EXPECT_EQ(esds->es.decConfig->decSpecificInfo->audioObjectType, 2);
    EXPECT_EQ(esds->es.decConfig->decSpecificInfo->samplingFrequency, 48000);
    EXPECT_EQ(esds->es.decConfig->decSpecificInfo->channelConfiguration, 1);  // the sine source is mono
    ASSERT_TRUE(esds->es.decConfig->slConfig);
    EXPECT_EQ(esds->es.decConfig->slConfig->predefined, 2);
}

// ---- JSON view and dump ------------------------------------------------------

Bytes box_reader_tkhd(int version, uint64_t duration) {
    int w = version ? 8 : 4;
    Bytes p = cat({be(1, w), be(2, w), be(7, 4), be(0, 4), be(duration, w), be(0, 8), be(0, 8)});
    for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put(p, m, 4);
    put(p, 320u << 16, 4);
    put(p, 240u << 16, 4);
    return fullbox("tkhd", version, 3, p);
}

Bytes box_reader_esds() {
    // ES descriptor (tag 3) > decoder config (4) > AAC config (5), SL config (6).
    Bytes asc = {0x05, 0x02, 0x11, 0x90};
    Bytes dcd = cat({{0x04, static_cast<uint8_t>(13 + asc.size()), 0x40, 0x15}, be(0, 3), be(128000, 4),
                     be(96000, 4), asc});
    Bytes es = cat({{0x03, static_cast<uint8_t>(3 + dcd.size() + 3)}, be(1, 2), {0x00}, dcd, {0x06, 0x01, 0x02}});
    return fullbox("esds", 0, 0, es);
}

TEST(BoxReaderJsonTest, ChildrenEmptyTablesWideFieldsKeyIdsAndMessageBytes) {
    // moov with one trak: one child object of type trak with its own children.
    auto moov = read(box("moov", box("trak", box_reader_tkhd(0, 5))));
    ASSERT_TRUE(moov);
    auto j = inspect(moov.get());
    ASSERT_EQ(j["children"].size(), 1u);
    EXPECT_EQ(j["children"][0]["...type"], "trak");
    EXPECT_EQ(j["children"][0]["children"][0]["...type"], "tkhd");

    // An empty stts has "entries": null.
    auto stts = read(fullbox("stts", 0, 0, be(0, 4)));
    ASSERT_TRUE(stts);
    j = inspect(stts.get());
    EXPECT_TRUE(j.isMember("entries"));
    EXPECT_TRUE(j["entries"].isNull());

    // tkhd: a 64-bit duration from version 1, 64-bit kind also from version 0, no times.
    auto tkhd1 = read(box_reader_tkhd(1, 0x123456789ull));
    ASSERT_TRUE(tkhd1);
    j = inspect(tkhd1.get());
    EXPECT_EQ(j[".duration"].asUInt64(), 0x123456789ull);
    EXPECT_EQ(j[".width"].asUInt(), 320u << 16);
    EXPECT_FALSE(j.isMember(".creation_time"));
    auto tkhd0 = read(box_reader_tkhd(0, 90000));
    ASSERT_TRUE(tkhd0);
    EXPECT_TRUE(inspect(tkhd0.get())[".duration"].isUInt64());
    EXPECT_EQ(inspect(tkhd0.get())[".track_id"].asUInt(), 7u);

    // tenc: a 32-digit key ID.
    Bytes kid = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    auto tenc = read(fullbox("tenc", 0, 0, cat({be(0, 2), {1, 8}, kid})));
    ASSERT_TRUE(tenc);
    EXPECT_EQ(inspect(tenc.get())[".default_KID"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

    // emsg with 6 data bytes: a space after the fourth byte.
    auto emsg = read(fullbox("emsg", 0, 0,
                             cat({text("urn:x"), text("v"), be(1000, 4), be(5, 4), be(10, 4), be(3, 4),
                                  {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}})));
    ASSERT_TRUE(emsg);
    j = inspect(emsg.get());
    EXPECT_EQ(j[".message_data"], "aabbccdd eeff");
    EXPECT_EQ(j[".message_data_len"].asInt(), 6);
    EXPECT_EQ(j[".scheme_id_uri"], "urn:x");
}

TEST(BoxReaderJsonTest, AudioEntryShowsOnlyItsHeaderButDumpsItsDescriptors) {
    Bytes mp4a = box("mp4a", cat({be(0, 6), be(1, 2), be(0, 8), be(2, 2), be(16, 2), be(0, 4), be(48000u << 16, 4),
                                  box_reader_esds()}));
    auto b = read(mp4a);
    ASSERT_TRUE(b);
    auto j = inspect(b.get());
    EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"...type", "..size"}));
    testing::internal::CaptureStderr();
    b->Log();
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(dump.find("    [ATOM]mp4a ("), std::string::npos) << dump;
    EXPECT_NE(dump.find("        [DCD]objectTypeIndication 64\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[ASC]frequency 48000\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[SLC]predefined 2\n"), std::string::npos) << dump;
}

TEST(BoxReaderJsonTest, TrunWithoutSampleFlags) {
    // Durations and sizes per sample, no flags: no "sample_flags"; the dump
    // ends with the total and the total / 48.
    Bytes p = cat({be(2, 4), be(100, 4), be(1024, 4), be(10, 4), be(1024, 4), be(11, 4)});
    auto b = read(fullbox("trun", 0, 0x301, p));
    ASSERT_TRUE(b);
    auto j = inspect(b.get());
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_FALSE(j["entries"][0].isMember("sample_flags"));
    EXPECT_EQ(j["entries"][1]["sample_size"].asUInt(), 11u);
    EXPECT_EQ(j[".data_offset"].asInt(), 100);
    testing::internal::CaptureStderr();
    b->Log();
    std::string dump = testing::internal::GetCapturedStderr();
    std::string last = "    [TRUN]total_sample_duration 2048 samples 42 milliseconds\n";
    ASSERT_GE(dump.size(), last.size());
    EXPECT_EQ(dump.substr(dump.size() - last.size()), last) << dump;
    EXPECT_EQ(dump.find("]sample_flags"), std::string::npos);
}

TEST(BoxReaderJsonTest, UnknownBoxesAreSkippedAndReadingGoesOn) {
    auto moov = read(box("moov", cat({box("skip", {1, 2, 3}), fullbox("mfhd", 0, 0, be(9, 4))})));
    ASSERT_TRUE(moov);
    auto j = inspect(moov.get());
    ASSERT_EQ(j["children"].size(), 2u);
    EXPECT_EQ(j["children"][0].getMemberNames(), (std::vector<std::string>{"...type", "..size"}));
    EXPECT_EQ(j["children"][1][".sequence_number"].asUInt(), 9u);
}

// ---- Malformed input ---------------------------------------------------------------

TEST(BoxReaderErrorTest, MalformedBoxesRaiseErrors) {
    quarlo_test::LogCapture quiet;  // failures log a backtrace each
    Bytes deep = box("free", {});
    for (int i = 0; i < 100; ++i) deep = box("moov", deep);
    struct Case {
        char const* name;
        Bytes bytes;
        char const* error;
    } cases[] = {
        {"size below 8", cat({be(4, 4), text("moov", false), be(0, 8)}), "size of 4"},
        {"child past its parent", box("moov", cat({be(40, 4), text("free", false)})), "runs past its parent"},
        {"largesize below 16", cat({be(1, 4), text("free", false), be(8, 8)}), "64-bit size of 8"},
        {"largesize past the data", cat({be(1, 4), text("free", false), be(1000, 8)}), "runs past its parent"},
        {"header cut", {0, 0, 0, 9, 'f'}, "runs past its parent"},
        {"stts count beyond its bytes", fullbox("stts", 0, 0, cat({be(0x10000000, 4), be(1, 8)})), "claims 268435456"},
        {"stsd count beyond its bytes", fullbox("stsd", 0, 0, be(0xFFFFFFFF, 4)), "claims"},
        {"trun count without fields", fullbox("trun", 0, 0, be(0xFFFFFFFF, 4)), "claims"},
        {"tenc IV size 7", fullbox("tenc", 0, 0, cat({be(0, 2), {1, 7}, Bytes(16, 0)})), "IV size 7"},
        {"field past the box end", fullbox("mvhd", 0, 0, be(0, 8)), "ends before"},
        {"descriptor past esds", fullbox("esds", 0, 0, {0x03, 0x40, 0, 1, 0}), "runs past its box"},
        {"pssh data past its box", fullbox("pssh", 0, 0, cat({Bytes(16, 1), be(50, 4)})), "runs past its box"},
        {"nesting too deep", deep, "nested deeper"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(read(c.bytes, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(BoxReaderErrorTest, SencIvSizeComesFromTencOrTheCaller) {
    quarlo_test::LogCapture quiet;  // failures log a backtrace each
    Bytes senc = fullbox("senc", 0, 2, cat({be(1, 4), Bytes(16, 0x11), be(1, 2), be(5, 2), be(100, 4)}));
    quarlo::boxread::set_iv_size(-1);
    std::string error;
    EXPECT_FALSE(read(senc, &error));
    EXPECT_EQ(error, "senc box before any tenc box: the size of its per-sample IVs is not known");

    // Given 16: all 16 IV bytes are read, the first 8 kept.
    auto b = read(senc, &error, 16);
    ASSERT_TRUE(b) << error;
    auto const* s = dynamic_cast<Senc const*>(b.get());
    ASSERT_EQ(s->entries.size(), 1u);
    EXPECT_EQ(s->entries[0].BytesOfClearData[0], 5);
    EXPECT_EQ(s->entries[0].BytesOfProtectedData[0], 100u);
    EXPECT_EQ(inspect(b.get())["entries"][0]["IV"], "1111111111111111");

    // A tenc read earlier in this thread sets 8; the same bytes then misread
    // as 8-byte IVs and run past the box.
    ASSERT_TRUE(read(fullbox("tenc", 0, 0, cat({be(0, 2), {1, 8}, Bytes(16, 0)}))));
    EXPECT_EQ(quarlo::boxread::iv_size(), 8);
    EXPECT_FALSE(read(senc, &error));
    EXPECT_FALSE(read(senc, &error, 12));
    EXPECT_NE(error.find("IV size 12"), std::string::npos) << error;
    quarlo::boxread::set_iv_size(-1);
}

// An ftyp or moov at the top starts another file: the IV size of an earlier
// file's tenc does not carry over, while a moof after its own moov keeps it.
TEST(BoxReaderErrorTest, EachFileStartsWithoutAnIvSize) {
    quarlo_test::LogCapture quiet;  // failures log a backtrace each
    Bytes senc = fullbox("senc", 0, 0, cat({be(1, 4), Bytes(8, 0x22)}));
    Bytes tenc = fullbox("tenc", 0, 0, cat({be(0, 2), {1, 8}, Bytes(16, 0)}));
    Bytes moov = box("moov", box("trak", tenc));
    Bytes ftyp = box("ftyp", cat({text("isom", false), be(0, 4)}));
    for (Bytes const* start : {&ftyp, &moov}) {
        quarlo::boxread::set_iv_size(-1);
        ASSERT_TRUE(read(moov));
        ASSERT_EQ(quarlo::boxread::iv_size(), 8);
        std::string error;
        EXPECT_TRUE(read(box("moof", box("traf", senc)), &error)) << error;
        // The next file: its own header, no tenc, then a senc.
        ASSERT_TRUE(read(*start == moov ? box("moov", {}) : ftyp));
        EXPECT_EQ(quarlo::boxread::iv_size(), -1);
        EXPECT_FALSE(read(box("moof", box("traf", senc)), &error));
        EXPECT_NE(error.find("senc box before any tenc box"), std::string::npos) << error;
    }
    quarlo::boxread::set_iv_size(-1);
}

TEST(BoxReaderErrorTest, SizeZeroAndLargeSizesAndOpenStrings) {
    // Size 0 runs to the end of the parent; a 64-bit size at the top is read.
    auto b = read(cat({be(0, 4), text("moov", false), fullbox("mfhd", 0, 0, be(4, 4))}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, 24u);
    EXPECT_EQ(inspect(b.get())["children"][0][".sequence_number"].asUInt(), 4u);
    b = read(cat({be(1, 4), text("moof", false), be(32, 8), fullbox("mfhd", 0, 0, be(6, 4))}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, 32u);
    EXPECT_EQ(inspect(b.get())["children"][0][".sequence_number"].asUInt(), 6u);

    // An hdlr name without its zero ends at the box end, longer than any fixed field.
    std::string name(300, 'n');
    testing::internal::CaptureStderr();
    b = read(fullbox("hdlr", 0, 0, cat({be(0, 4), text("vide", false), Bytes(12, 0), text(name.c_str(), false)})));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(b);
    EXPECT_EQ(inspect(b.get())[".name"], name);
    EXPECT_NE(err.find("WARNING: HDLR not null terminated"), std::string::npos);

    // Bytes a reader does not interpret are passed over: mvhd of version 1
    // (read with the version-0 layout) is followed by its sibling.
    b = read(box("moov", cat({fullbox("mvhd", 1, 0, Bytes(108, 0)), fullbox("mfhd", 0, 0, be(2, 4))})));
    ASSERT_TRUE(b);
    EXPECT_EQ(inspect(b.get())["children"][1][".sequence_number"].asUInt(), 2u);
}

TEST(BoxReaderErrorTest, ParseToJsonErrors) {
    quarlo_test::LogCapture quiet;  // failures log a backtrace each
    Json::Value out;
    std::string error;
    try {
        quarlo::parse_mp4_to_json(tstest::temp_path("boxreader_missing.mp4"), out);
    } catch (Error* e) {
        error = e->what();
        delete e;
    }
    EXPECT_EQ(error, "Unable to open " + tstest::temp_path("boxreader_missing.mp4") + ": No such file or directory");

    // A box claiming more bytes than the file has.
    std::string path = tstest::temp_path("boxreader_cut.mp4");
    Bytes cut = cat({box("free", {}), be(1000, 4), text("moov", false)});
    tstest::write_file(path, cut.data(), cut.size());
    error.clear();
    try {
        quarlo::parse_mp4_to_json(path, out);
    } catch (Error* e) {
        error = e->what();
        delete e;
    }
    EXPECT_EQ(error, "box 'moov' at byte 8 declares 1000 bytes, but the file ends after 8 of them");

    // Bytes that cannot be a box: too few for a header, at the start or
    // after a whole box, and a size below the header's own 8 bytes.
    struct Case {
        char const* name;
        Bytes bytes;
        char const* error;
    } const cases[] = {
        {"3-byte file", {0, 0, 0}, "3 bytes at byte 0 are too few for a box header"},
        {"trailing bytes", cat({box("free", {}), Bytes(5, 0)}), "5 bytes at byte 8 are too few for a box header"},
        {"size 4", cat({be(4, 4), text("free", false)}), "box at byte 0 has size 4, less than its 8-byte header"},
        {"64-bit size 12", cat({be(1, 4), text("free", false), be(12, 8)}),
         "box at byte 0 has size 12, less than its 16-byte header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tstest::write_file(path, c.bytes.data(), c.bytes.size());
        error.clear();
        Json::Value partial;
        try {
            quarlo::parse_mp4_to_json(path, partial);
        } catch (Error* e) {
            error = e->what();
            delete e;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("assertion failed"), std::string::npos) << error;
    }
    remove(path.c_str());
}

// ---- JSON utilities ----------------------------------------------------------------

TEST(BoxReaderJsonUtilTest, SameToStrAndSave) {
    using quarlo::test::same;
    using quarlo::test::to_json;
    struct Case {
        char const* a;
        char const* b;
        bool same;
    } cases[] = {
        {R"({"a":1})", R"({"b":1})", true},
        {R"({"x":{"v":1,"captured":5}})", R"({"x":{"v":1,"captured":6}})", true},
        {R"({"x":{"v":1}})", R"({"x":{"v":2}})", false},
        {"[1,2]", "[1,2,3]", false},
        {"[1,2]", "[2,1]", false},
        {"1", "\"x\"", true},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
    };
    for (auto const& c : cases) EXPECT_EQ(same(to_json(c.a), to_json(c.b)), c.same) << c.a << " vs " << c.b;

    EXPECT_EQ(quarlo::test::to_str(to_json(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
    EXPECT_EQ(quarlo::test::to_str_sans_captured(to_json(R"({"captured":1,"k":[1, 2]})")), R"({"k":[1,2]})");
    EXPECT_EQ(quarlo::test::to_json("// note\n{\"k\": 3}")["k"].asInt(), 3);

    std::string path = tstest::temp_path("boxreader_save.json");
    ASSERT_TRUE(quarlo::test::save(path, to_json(R"({"k":{"n":1}})")));
    auto saved = tstest::read_file(path);
    std::string text(saved.begin(), saved.end());
    EXPECT_NE(text.find("\n\t\"k\" : \n\t{\n\t\t\"n\" : 1"), std::string::npos) << text;
    remove(path.c_str());
    EXPECT_FALSE(quarlo::test::save("/nonexistent-dir/x.json", to_json("{}")));
}

}  // namespace
}  // namespace boxtest
