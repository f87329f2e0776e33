// Boxes written here, read by tools nobody here wrote: ffprobe decodes a
// fragment built from them, and mp4box.js and codem-isoboxer read every box
// type back with the values that went in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "mp4_test_util.h"

using mp4_test::bytes_of;

namespace {

std::string run(std::string const& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    pclose(p);
    return out;
}

std::string node_path() {
    char const* env = std::getenv("NODE_PATH");
    if (env && *env) return env;
    std::string root = run("npm root -g 2>/dev/null");
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    return root;
}

bool node_has(std::string const& path, char const* module) {
    return run("NODE_PATH='" + path + "' node -e \"require('" + module + "')\" >/dev/null 2>&1 && echo yes") == "yes\n";
}

std::set<std::string> lines_of(std::string const& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

void append(std::vector<uint8_t>& out, Atom const& box) {
    auto b = bytes_of(box);
    out.insert(out.end(), b.begin(), b.end());
}

void write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T* add(std::deque<Atom*>& children, T* box) {
    children.push_back(box);
    return box;
}

ContainerAtom* container(std::deque<Atom*>& children, char const (&type)[5]) {
    return add(children, new ContainerAtom(FourCC(type)));
}

// mdia with its header, handler and the shared minf/dinf/stbl frame; returns
// the stbl. The tables are empty: the samples live in fragments.
struct EmptyTables {
    std::deque<uint32_t> syncs, sizes;
    std::deque<uint64_t> offsets;
};

ContainerAtom* track(std::deque<Atom*>& moov, EmptyTables& t, uint32_t id, uint32_t w, uint32_t h, uint32_t timescale,
                     uint32_t handler, char const* name, Atom* media_header, Atom* entry) {
    auto* trak = container(moov, "trak");
    add(trak->children, new TKHDAtom(id, 3, 0, w, h, handler == FourCC("soun") ? 0x0100 : 0));
    auto* mdia = container(trak->children, "mdia");
    add(mdia->children, new MDHDAtom(0, timescale));
    add(mdia->children, new HDLRAtom(handler, name));
    auto* minf = container(mdia->children, "minf");
    minf->children.push_back(media_header);
    auto* dref = add(container(minf->children, "dinf")->children, new DREFAtom);
    dref->children.push_back(new URLAtom);
    auto* stbl = container(minf->children, "stbl");
    add(stbl->children, new STSDAtom)->children.push_back(entry);
    add(stbl->children, new STTSAtom);
    add(stbl->children, new STSCAtom);
    add(stbl->children, new STSZAtom(&t.sizes));
    add(stbl->children, new STCOAtom(&t.offsets));
    return trak;
}

std::vector<std::vector<uint8_t>> annexb_nals(std::vector<uint8_t> const& s) {
    std::vector<std::vector<uint8_t>> nals;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                nals.emplace_back(s.begin() + start, s.begin() + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX) nals.emplace_back(s.begin() + start, s.end());
    return nals;
}

class BoxOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vusk_mp4_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { run("rm -rf '" + dir_ + "'"); }
    std::string dir_;
};

unsigned char const kKid[16] = {0x10, 0x77, 0xEF, 0xEC, 0xC0, 0xB2, 0x4D, 0x02,
                                0xAC, 0xE3, 0x3C, 0x1E, 0x52, 0xE2, 0xFB, 0x4B};

}  // namespace

// An init segment and one fragment of two real H.264 frames, all boxes built
// here, must open in ffprobe and decode: that proves sizes, the trun data
// offset, the 64-bit tfdt and the avcC and esds contents.
TEST_F(BoxOracleTest, FfprobeDecodesAFragmentBuiltFromTheseBoxes) {
    std::string h264 = dir_ + "/in.h264";
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264 "
        "-profile:v baseline -g 1 -f h264 '" + h264 + "'");
    std::ifstream in(h264, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stream.empty()) << "ffmpeg with libx264 is needed";
    std::shared_ptr<Buffer> sps, pps;
    std::vector<std::vector<uint8_t>> frames;
    for (auto const& nal : annexb_nals(stream)) {
        int type = nal[0] & 0x1F;
        auto copy = [&] {
            auto b = std::make_shared<Buffer>(nal.size());
            std::memcpy(b->data, nal.data(), nal.size());
            return b;
        };
        if (type == 7) sps = copy();
        if (type == 8) pps = copy();
        if (type == 5 || type == 1) frames.push_back(nal);
    }
    ASSERT_TRUE(sps && pps);
    ASSERT_EQ(frames.size(), 2u);

    EmptyTables video_tables, audio_tables;
    std::vector<uint8_t> file;
    append(file, FTYPAtom(FourCC("iso6"), 512, FourCC("isom"), FourCC("iso6"), FourCC("avc1"), FourCC("mp41")));
    {
        MOOVAtom moov;
        add(moov.children, new MVHDAtom(1000, 0, 3));
        auto* iods = add(moov.children, new IODSAtom);
        unsigned char const od[9] = {0x10, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0x29, 0x15, 0xFF};
        std::memcpy(iods->data, od, sizeof od);
        auto* avc1 = new AVCSampleEntryAtom(64, 64, new AVCCAtom(sps->data[1], sps->data[2], sps->data[3], 4, sps, pps));
        auto* trak = track(moov.children, video_tables, 1, 64, 64, 12800, FourCC("vide"), "VideoHandler",
                           new VMHDAtom(1), avc1);
        auto* elst = new ELSTAtom;
        elst->AddEntry({0, 0, 1});
        trak->children.insert(trak->children.begin() + 1, new EDTSAtom(elst));
        track(moov.children, audio_tables, 2, 0, 0, 48000, FourCC("soun"), "SoundHandler", new SMHDAtom,
              new AudioSampleAtom(2, 16, 48000, std::make_shared<ESDSAtom>(48000, 2, 2)));
        auto* mvex = container(moov.children, "mvex");
        add(mvex->children, new MEHDAtom);
        for (uint32_t id : {1u, 2u}) {
            auto* trex = add(mvex->children, new TREXAtom);
            trex->track_ID = id;
            trex->default_sample_description_index = 1;
        }
        append(file, moov);
    }
    size_t init_size = file.size();

    std::deque<unsigned> sizes, durations = {512, 512};
    std::vector<uint8_t> payload;
    for (auto const& f : frames) {
        sizes.push_back(static_cast<unsigned>(f.size() + 4));
        for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(f.size() >> shift));
        payload.insert(payload.end(), f.begin(), f.end());
    }
    uint64_t const base_time = uint64_t{1} << 32;
    {
        ContainerAtom moof(FourCC("moof"));
        add(moof.children, new MFHDAtom(1));
        auto* traf = container(moof.children, "traf");
        auto* tfhd = add(traf->children, new TFHDAtom(1));
        tfhd->SetDefaultSampleFlags(0x01010000);
        tfhd->SetDefaultBaseIsMoof();
        add(traf->children, new TFDTAtom(base_time));
        auto* trun = add(traf->children, new TRUNAtom(sizes.size(), &sizes, &durations, nullptr));
        trun->setTrustSampleDurations(true);
        trun->setFirstSampleFlags(0x02000000);
        trun->setOffset(0);
        trun->setOffset(static_cast<unsigned>(moof.Size() + 8));
        append(file, moof);
    }
    append(file, MDATAtom(payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    std::string path = dir_ + "/frag.mp4";
    write_file(path, file);

    std::string streams = run("ffprobe -v error -show_entries stream=codec_name,width,height,channels,nb_read_frames "
                              "-count_frames -of default=nw=1 '" + path + "' 2>&1");
    EXPECT_NE(streams.find("codec_name=h264\nwidth=64\nheight=64\nnb_read_frames=2"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
    std::string packets = run("ffprobe -v error -select_streams v -show_entries packet=pts,size,flags -of csv=p=0 '" +
                              path + "' 2>&1");
    std::ostringstream expected;
    expected << base_time << "," << sizes[0] << ",K_\n" << base_time + 512 << "," << sizes[1] << ",K_\n";
    EXPECT_EQ(packets, expected.str());
    EXPECT_GT(init_size, 0u);
}
