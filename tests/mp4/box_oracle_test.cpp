// Boxes written here, read by tools nobody here wrote: ffprobe decodes a
// fragment built from them, and mp4box.js and codem-isoboxer read every box
// type back with the values that went in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "mp4_test_util.h"

using mp4_test::bytes_of;

namespace {

// Returns what the command writes to standard output. The exit status is dropped and a failed
// start gives an empty string, so callers judge by the text alone. Error output is included only
// where the command itself ends in 2>&1.
std::string run(std::string const& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    // The pipe is read to its end before pclose waits for the command; waiting first could block
    // for good on a command with more output than the pipe holds.
    pclose(p);
    return out;
}

// Both packages must sit under the same root, because a single root is later handed to node. The
// test for an empty root keeps the check from looking in /mp4box at the top of the file system.
bool has_modules(std::string const& root) {
    return !root.empty() && access((root + "/mp4box/package.json").c_str(), R_OK) == 0 &&
           access((root + "/codem-isoboxer/package.json").c_str(), R_OK) == 0;
}

// Where node finds mp4box and codem-isoboxer: NODE_PATH, the usual global
// folders, else npm's own answer. Empty when they are not installed.
std::string node_path() {
    char const* env = std::getenv("NODE_PATH");
    if (env && has_modules(env)) return env;
    for (char const* root : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (has_modules(root)) return root;
    }
    std::string const& root = mp4_test::npm_root();
    // npm's folder gets the same check as the others, so a folder without both packages ends as an
    // empty string, which the caller reports as a missing peer.
    return has_modules(root) ? root : "";
}

// A set drops order and repeats: the tests ask only whether a line occurs, not where or how often.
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

// The stream is flushed and closed on return, so a command started afterwards sees the whole file.
void write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the box with its own type, although the list holds Atom pointers. A caller can thus add
// a box and set its fields in one go. The list's container deletes the box, so it must come from
// new.
template <class T>
T* add(std::deque<Atom*>& children, T* box) {
    children.push_back(box);
    return box;
}

// The array type accepts four-letter literals only; a type of another length does not compile.
ContainerAtom* container(std::deque<Atom*>& children, char const (&type)[5]) {
    return add(children, new ContainerAtom(FourCC(type)));
}

// mdia with its header, handler and the shared minf/dinf/stbl frame; returns
// the stbl. The tables are empty: the samples live in fragments.
struct EmptyTables {
    // The stsz, stco and stss boxes keep pointers to these lists and read them while being
    // written. An EmptyTables must therefore outlive the moov built on it, and values filled in
    // after the boxes exist still reach the file.
    std::deque<uint32_t> syncs, sizes;
    std::deque<uint64_t> offsets;
};

// Returns the trak; the stbl is handed out through stbl_out when that is given. The children of
// the stbl are stsd, stts, stsc, stsz, stco in this order, and catalogue_file picks them by index,
// so a change of order here has to be followed there. media_header and entry pass into the tree
// and are deleted with it.
ContainerAtom* track(std::deque<Atom*>& moov, EmptyTables& t, uint32_t id, uint32_t w, uint32_t h, uint32_t timescale,
                     uint32_t handler, char const* name, Atom* media_header, Atom* entry,
                     ContainerAtom** stbl_out = nullptr) {
    auto* trak = container(moov, "trak");
    // A sound track gets volume 1.0, which is 0x0100 in 8.8 fixed point, and any other track gets
    // 0.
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
    if (stbl_out) *stbl_out = stbl;
    return trak;
}

// Splits an Annex B stream at its 00 00 01 start codes and returns the NAL units without them.
// Bytes before the first start code are dropped, and a stream without one gives an empty list.
// Example: 00 00 00 01 67 42 00 00 00 01 68 CE yields 67 42 and 68 CE.
std::vector<std::vector<uint8_t>> annexb_nals(std::vector<uint8_t> const& s) {
    std::vector<std::vector<uint8_t>> nals;
    // SIZE_MAX stands for "no start code seen yet".
    size_t i = 0, start = SIZE_MAX;
    // Written as a sum because s.size() - 3 would wrap around for a stream shorter than three
    // bytes.
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                // A four-byte start code 00 00 00 01 is found at its second zero, so its first one
                // still hangs on the unit before it. Trimming zeros loses no data, since a NAL
                // unit does not end in a zero byte.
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
    // The last unit has no start code behind it and runs to the end of the stream.
    if (start != SIZE_MAX) nals.emplace_back(s.begin() + start, s.end());
    return nals;
}

class BoxOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vusk_mp4_XXXXXX";
        // mkdtemp writes the chosen name into the X's, so the template has to be a writable array.
        // A failed assertion here keeps the test body from running.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal instead of throwing, so cleaning up
        // cannot fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

// Used as the system ID and the key ID of the pssh and as the key ID in both tenc boxes. The
// mp4box expectations spell the same 16 bytes as hex digits, so the two have to change together.
unsigned char const kKid[16] = {0x10, 0x77, 0xEF, 0xEC, 0xC0, 0xB2, 0x4D, 0x02,
                                0xAC, 0xE3, 0x3C, 0x1E, 0x52, 0xE2, 0xFB, 0x4B};

}  // namespace

// An init segment and one fragment of two real H.264 frames, all boxes built
// here, must open in ffprobe and decode: that proves sizes, the trun data
// offset, the 64-bit tfdt and the avcC and esds contents.
TEST_F(BoxOracleTest, FfprobeDecodesAFragmentBuiltFromTheseBoxes) {
    std::string h264 = dir_ + "/in.h264";
    // With -g 1 each frame is a key frame, which is why both packets are expected with the flag K
    // further down. If ffmpeg or libx264 is missing, no stream arrives and the assertion below
    // stops the test.
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264 "
        "-profile:v baseline -g 1 -f h264 '" + h264 + "'");
    std::ifstream in(h264, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stream.empty()) << "ffmpeg with libx264 is needed";
    std::shared_ptr<Buffer> sps, pps;
    std::vector<std::vector<uint8_t>> frames;
    for (auto const& nal : annexb_nals(stream)) {
        // The low five bits of the first byte give the H.264 unit type: 7 is the SPS, 8 the PPS, 5
        // and 1 are slices. Other units are left out. Each slice counts as a frame, so the later
        // check for two frames also requires one slice per frame.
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

    // Declared outside the block that builds the moov, because the boxes in it point to these
    // lists until they are destroyed.
    EmptyTables video_tables, audio_tables;
    std::vector<uint8_t> file;
    append(file, FTYPAtom(FourCC("iso6"), 512, FourCC("isom"), FourCC("iso6"), FourCC("avc1"), FourCC("mp41")));
    {
        MOOVAtom moov;
        add(moov.children, new MVHDAtom(1000, 0, 3));
        auto* iods = add(moov.children, new IODSAtom);
        unsigned char const od[9] = {0x10, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0x29, 0x15, 0xFF};
        std::memcpy(iods->data, od, sizeof od);
        // The three bytes after the SPS header byte are profile, constraint flags and level, and
        // avcC repeats them. The 4 is the length of the size field before each NAL unit and has to
        // agree with the 4 bytes written per frame below.
        auto* avc1 = new AVCSampleEntryAtom(64, 64, new AVCCAtom(sps->data[1], sps->data[2], sps->data[3], 4, sps, pps));
        auto* trak = track(moov.children, video_tables, 1, 64, 64, 12800, FourCC("vide"), "VideoHandler",
                           new VMHDAtom(1), avc1);
        auto* elst = new ELSTAtom;
        elst->AddEntry({0, 0, 1});
        // Position 1 puts the edts between tkhd and mdia.
        trak->children.insert(trak->children.begin() + 1, new EDTSAtom(elst));
        // This track gets no samples in the fragment. What ffprobe says about it, aac with 2
        // channels, has to come from the moov alone.
        track(moov.children, audio_tables, 2, 0, 0, 48000, FourCC("soun"), "SoundHandler", new SMHDAtom,
              new AudioSampleAtom(2, 16, 48000, std::make_shared<ESDSAtom>(48000, 2, 2)));
        auto* mvex = container(moov.children, "mvex");
        add(mvex->children, new MEHDAtom);
        // Each track needs its own trex to be continued in fragments. The description index counts
        // from 1 and names the single stsd entry.
        for (uint32_t id : {1u, 2u}) {
            auto* trex = add(mvex->children, new TREXAtom);
            trex->track_ID = id;
            trex->default_sample_description_index = 1;
        }
        append(file, moov);
    }
    size_t init_size = file.size();

    // At a timescale of 12800 and 25 frames per second, a frame lasts 12800 / 25 = 512 ticks.
    std::deque<unsigned> sizes, durations = {512, 512};
    std::vector<uint8_t> payload;
    for (auto const& f : frames) {
        // MP4 stores a length in front of each NAL unit in place of the start code, and the sample
        // size includes those 4 bytes. The length is written high byte first: a unit of 700 bytes
        // gets 00 00 02 BC.
        sizes.push_back(static_cast<unsigned>(f.size() + 4));
        for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(f.size() >> shift));
        payload.insert(payload.end(), f.begin(), f.end());
    }
    // 2^32 is the first time that needs the 64-bit form of tfdt. Cut to 32 bits it would read as
    // 0, and the pts check would show it.
    uint64_t const base_time = uint64_t{1} << 32;
    {
        ContainerAtom moof(FourCC("moof"));
        add(moof.children, new MFHDAtom(1));
        auto* traf = container(moof.children, "traf");
        auto* tfhd = add(traf->children, new TFHDAtom(1));
        // These defaults carry the non-sync bit 0x00010000. The first-sample flags set on the trun
        // replace them for the first sample.
        tfhd->SetDefaultSampleFlags(0x01010000);
        // Makes the trun's data offset count from the first byte of the moof, which is what the
        // calculation below assumes.
        tfhd->SetDefaultBaseIsMoof();
        add(traf->children, new TFDTAtom(base_time));
        // The trun gets pointers to the lists, not their contents, so sizes and durations have to
        // stay alive until the moof is written.
        auto* trun = add(traf->children, new TRUNAtom(sizes.size(), &sizes, &durations, nullptr));
        trun->setTrustSampleDurations(true);
        trun->setFirstSampleFlags(0x02000000);
        // The offset is set once before measuring, so that moof.Size() is taken with the field in
        // place. The second call changes only its value: the first sample starts behind the whole
        // moof and the 8 header bytes of the mdat.
        trun->setOffset(0);
        trun->setOffset(static_cast<unsigned>(moof.Size() + 8));
        append(file, moof);
    }
    // MDATAtom writes only its header, so the payload has to follow directly.
    append(file, MDATAtom(payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    std::string path = dir_ + "/frag.mp4";
    write_file(path, file);

    // One ffprobe reading: the packets ("stream_index=", "pts=", "size=",
    // "flags=" lines each), then the streams.
    std::string streams = run("ffprobe -v error -show_entries stream=codec_name,width,height,channels,nb_read_frames:"
                              "packet=stream_index,pts,size,flags -count_frames -of default=nw=1 '" + path + "' 2>&1");
    // nb_read_frames counts decoded frames because of -count_frames; it shows that the samples
    // really decode and are not just listed. Since 2>&1 mixes errors into the text, a failure
    // message shows them too.
    EXPECT_NE(streams.find("codec_name=h264\nwidth=64\nheight=64\nnb_read_frames=2"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    EXPECT_NE(streams.find("channels=2"), std::string::npos) << streams;
    // The video packets as "pts,size,flags" lines; anything that is no field
    // of a packet (an error) stays in as it is.
    std::string packets;
    {
        // The packets are printed before the streams, and codec_name= first appears in the stream
        // part, so the cut leaves the packet lines.
        std::istringstream in(streams.substr(0, streams.find("codec_name=")));
        std::string index, line;
        while (std::getline(in, line)) {
            // rfind with position 0 tests for a prefix. The stream index opens each packet and is
            // remembered for the lines after it; the flags line closes it. For stream 0, a pts of
            // 4294967296, size 700 and flags K_ become "4294967296,700,K_".
            if (line.rfind("stream_index=", 0) == 0) {
                index = line.substr(13);
            } else if (line.rfind("pts=", 0) == 0 || line.rfind("size=", 0) == 0) {
                if (index == "0") packets += line.substr(line.find('=') + 1) + ",";
            } else if (line.rfind("flags=", 0) == 0) {
                if (index == "0") packets += line.substr(6) + "\n";
            } else {
                // Keeping unknown lines makes the comparison below fail on an ffprobe error and
                // show its text.
                packets += line + "\n";
            }
        }
    }
    std::ostringstream expected;
    // The second packet starts one frame later: 4294967296 + 512 = 4294967808.
    expected << base_time << "," << sizes[0] << ",K_\n" << base_time + 512 << "," << sizes[1] << ",K_\n";
    EXPECT_EQ(packets, expected.str());
    EXPECT_GT(init_size, 0u);
}

namespace {

// One file holding every box type of the catalogue: an init with one track
// per sample-entry kind, then a media segment whose mdat holds WebVTT cues.
std::vector<uint8_t> catalogue_file(EmptyTables& t, EmptyTables& vtt, std::vector<uint8_t>& cue_file) {
    std::vector<uint8_t> file;
    // The zeros are only defaults. The first AddBrand drops them, so the list reads back as iso6,
    // cmfc.
    FTYPAtom ftyp(FourCC("iso6"), 0, 0, 0, 0, 0);
    ftyp.AddBrand(FourCC("iso6"));
    ftyp.AddBrand(FourCC("cmfc"));
    append(file, ftyp);

    MOOVAtom moov;
    add(moov.children, new MVHDAtom(1000, 4000, 8));
    auto* iods = add(moov.children, new IODSAtom);
    unsigned char const od[9] = {0x10, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0x29, 0x15, 0xFF};
    std::memcpy(iods->data, od, sizeof od);
    auto* pssh = add(moov.children, new PSSHAtom(kKid));
    // A pssh that lists keys is written as version 1. Its size is checked as 55: 12 header bytes,
    // 16 for the system ID, 4 + 16 for one key, and 4 + 3 for the data.
    pssh->AddKey(kKid);
    unsigned char const pssh_data[3] = {1, 2, 3};
    pssh->SetData(pssh_data, 3);

    auto sps = std::make_shared<Buffer>(4);
    // Bytes 1 to 3, 0x42 0xC0 0x1E, match the 66, 0xC0 and 30 given to the AVCCAtom below.
    std::memcpy(sps->data, "\x67\x42\xC0\x1E", 4);
    auto pps = std::make_shared<Buffer>(2);
    std::memcpy(pps->data, "\x68\xCE", 2);

    // 1: encrypted H.264 with a 'cbcs' constant IV.
    auto* encv = new ENCVAtom(640, 360, new AVCCAtom(66, 0xC0, 30, 4, sps, pps), new ContainerAtom(FourCC("sinf")));
    add(encv->sinf->children, new FRMAAtom("avc1"));
    add(encv->sinf->children, new SCHMAtom("cbcs", 0x00010000));
    // The last two arguments are the pattern of 1 encrypted and 9 clear blocks, which makes the
    // box version 1.
    auto* tenc1 = new TENCAtom(kKid, 16, 1, 1, 9);
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    // Moves the IV from the samples into the box. The per-sample size then reads back as 0, and
    // the box grows from 32 bytes to 49: one length byte and the 16 bytes of the IV.
    tenc1->SwitchToDefaultConstantIVMode(iv);
    add(container(encv->sinf->children, "schi")->children, tenc1);
    auto* trak = track(moov.children, t, 1, 640, 360, 90000, FourCC("vide"), "VideoHandler", new VMHDAtom(1), encv);
    auto* elst = new ELSTAtom;
    // The segment duration is in movie time, 4000 / 1000 = 4 seconds, while the media time is in
    // track time, 3003 / 90000, about 33 ms.
    elst->AddEntry({4000, 3003, 1});
    trak->children.insert(trak->children.begin() + 1, new EDTSAtom(elst));

    // 2: encrypted AAC, 'cenc'.
    auto enca_sinf = std::make_shared<ContainerAtom>(FourCC("sinf"));
    add(enca_sinf->children, new FRMAAtom("mp4a"));
    add(enca_sinf->children, new SCHMAtom("cenc", 0x00010000));
    // Without a pattern or a constant IV the box stays at version 0 and 32 bytes, and each sample
    // carries its own 8-byte IV.
    add(container(enca_sinf->children, "schi")->children, new TENCAtom(kKid, 8, 1));
    track(moov.children, t, 2, 0, 0, 44100, FourCC("soun"), "SoundHandler", new SMHDAtom,
          new ENCAAtom(2, 16, 44100, std::make_shared<ESDSAtom>(44100, 2, 2), enca_sinf));

    // 3: HEVC.
    auto* rec = new HEVCDecoderConfigurationRecord;
    rec->general_profile_idc = 1;
    rec->general_profile_compatibility_flags = 0x60000000;
    rec->general_level_idc = 93;
    rec->chromaFormat = 1;
    rec->numTemporalLayers = 1;
    rec->temporalIdNested = 1;
    // Has to agree with the number of elements pushed into arrays.
    rec->numOfArrays = 1;
    // Holds one array with one unit of type 32, a VPS. The unit's first byte says the same: 0x40
    // shifted right by one is 32.
    rec->arrays.push_back({1, 32, 1, {{0x40, 0x01, 0x0C}}});
    track(moov.children, t, 3, 320, 240, 90000, FourCC("vide"), "HEVC", new VMHDAtom(1),
          new HEVCSampleEntryAtom(320, 240, new HVCCAtom(rec)));

    // 4 and 5: AC-3 and E-AC-3.
    auto dac3 = std::make_shared<quarlo::iso14496::AC3SpecificBox>();
    dac3->bsid.value = 8;
    dac3->acmod.value = 2;
    // Below 8: mp4box.js 2.4.1 drops the top two bits of bit_rate_code.
    dac3->bit_rate_code.value = 6;
    track(moov.children, t, 4, 0, 0, 48000, FourCC("soun"), "AC3", new SMHDAtom,
          new quarlo::iso14496::AC3SampleEntry(48000, dac3));
    auto dec3 = std::make_shared<quarlo::iso14496::EC3SpecificBox>();
    dec3->data_rate.value = 192;
    // The file stores the number of independent substreams minus one, which is why the mp4box
    // expectation for num_ind_sub is 0 with one entry here.
    dec3->ind_sub_.resize(1);
    dec3->ind_sub_[0].bsid.value = 16;
    dec3->ind_sub_[0].acmod.value = 7;
    dec3->ind_sub_[0].lfeon.value = 1;
    track(moov.children, t, 5, 0, 0, 48000, FourCC("soun"), "EC3", new SMHDAtom,
          new quarlo::iso14496::EC3SampleEntry(48000, dec3));

    // 6: WebVTT, with full sample tables.
    ContainerAtom* stbl = nullptr;
    track(moov.children, vtt, 6, 0, 0, 1000, FourCC("text"), "Subtitles", new STHDAtom,
          new WVTTSampleEntryAtom(new WebVTTConfigurationAtom("WEBVTT")), &stbl);
    // The index relies on the order in which track adds the tables: stts is child 1. The casts are
    // unchecked, so a wrong index would treat one box as another.
    auto* stts = static_cast<STTSAtom*>(stbl->children[1]);
    // All tables of this track describe the same four samples: 3 + 1 in stts, 4 in ctts, one chunk
    // of 4 in stsc, and four sizes.
    stts->AddEntries(3, 1000);
    stts->AddEntry(500);
    auto* ctts = new CTTSAtom;
    ctts->AddEntries(4, 20);
    // The ctts goes in at position 2 and moves the rest up by one, so stsc is child 3 and stco
    // child 5 in the lines below. Inserting it later would break both indexes.
    stbl->children.insert(stbl->children.begin() + 2, ctts);
    static_cast<STSCAtom*>(stbl->children[3])->AddEntry({1, 4, 1});
    // The boxes already exist, but they read these lists only when written, so the values still
    // arrive.
    vtt.sizes = {11, 12, 13, 14};
    vtt.offsets = {0x100000000ull};
    // The chunk offset 0x100000000 does not fit a 32-bit stco entry, so the box has to become a
    // co64 before the moov is written.
    static_cast<Atom*>(stbl->children[5])->SetBoxType(FourCC("co64"));
    vtt.syncs = {1, 3};
    stbl->children.push_back(new STSSAtom(&vtt.syncs));

    auto* mvex = container(moov.children, "mvex");
    add(mvex->children, new MEHDAtom)->fragment_duration = 4000;
    // The duration depends on the track: track 6 must read back 6000, so a value taken from
    // another track's trex would be noticed.
    for (uint32_t id = 1; id <= 6; ++id) {
        auto* trex = add(mvex->children, new TREXAtom);
        trex->track_ID = id;
        trex->default_sample_description_index = 1;
        trex->default_sample_duration = 1000 * id;
    }
    append(file, moov);

    // Media segment.
    append(file, STYPAtom());
    SIDXAtom sidx;
    sidx.reference_ID = 6;
    sidx.timescale = 1000;
    sidx.earliest_presentation_time = 3000;
    // In order: reference type, size, duration, whether it starts with a SAP, the SAP type and its
    // delta. The size of 500 is a fixed number to read back, not measured from the fragment below.
    sidx.AddEntry({0, 500, 2000, 1, 1, 0});
    append(file, sidx);
    unsigned char const message[4] = {'I', 'D', '3', 4};
    // The duration passed as 0 is expected to read back as 1. The message is given with its
    // length, as it has no closing zero.
    append(file, EMSGAtom("https://aomedia.org/emsg/ID3", "1", message, 4, 90000, 9000, 0, 42));

    std::vector<uint8_t> cues;
    {
        VTTCueAtom cue;
        cue.source_id = new CueSourceIDAtom(5);
        cue.cue_id = new CueIDAtom("c1");
        cue.cue_time = new CueTimeAtom("00:00:03.000");
        cue.settings = new CueSettingsAtom("line:0");
        cue.payload = new CuePayloadAtom(reinterpret_cast<unsigned char const*>("Hello"), 5);
        append(cues, cue);
        append(cues, VTTEmptyCueAtom());
    }
    // The readers do not look into an mdat, so the cues also go to the caller, who writes them to
    // a file of their own.
    cue_file = cues;
    // The trun keeps pointers to these lists. Being static, they outlive each moof built here, and
    // they are filled anew on each call because two tests use this function.
    static std::deque<unsigned> sizes, durations, offsets;
    // The vtte box at the end is 8 bytes long, so the vttc before it takes the rest: 85 - 8 = 77.
    sizes = {static_cast<unsigned>(cues.size() - 8), 8};
    durations = {1000, 1500};
    offsets = {0, 0};
    ContainerAtom moof(FourCC("moof"));
    add(moof.children, new MFHDAtom(3));
    auto* traf = container(moof.children, "traf");
    auto* tfhd = add(traf->children, new TFHDAtom(6));
    tfhd->SetDefaultSampleFlags(0x01010000);
    tfhd->SetDefaultBaseIsMoof();
    add(traf->children, new TFDTAtom((uint64_t{1} << 32) + 7));
    auto* trun = add(traf->children, new TRUNAtom(2, &sizes, &durations, &offsets));
    trun->setTrustSampleDurations(true);
    auto* saiz = add(traf->children, new SAIZAtom(1));
    saiz->aux_info_type = FourCC("cenc");
    // Each size has to match the senc entry below: 8 bytes of IV, 2 for the subsample count and 6
    // per subsample. That makes 16 with one subsample and 22 with two.
    saiz->AddSampleInfoSize(16);
    saiz->AddSampleInfoSize(22);
    auto* saio = add(traf->children, new SAIOAtom(1));
    saio->aux_info_type = FourCC("cenc");
    auto* senc = add(traf->children, new SENCAtom(2));
    // Entry 0 gets one subsample and entry 1 gets two, so the entries differ in length and a
    // reader that assumes a fixed size loses its place.
    for (int i = 0; i < 2; ++i) {
        auto* e = new SENCEntry;
        e->iv[7] = static_cast<unsigned char>(i + 1);
        for (int s = 0; s <= i; ++s) {
            e->bytesClearData.push_back(static_cast<uint16_t>(5 + s));
            e->bytesCryptData.push_back(100u + s);
        }
        senc->AddEntry(e);
    }
    // As in the test above, the offset field is set before measuring. The moof is 225 bytes long,
    // so the final offset is 225 + 8 = 233.
    trun->setOffset(0);
    trun->setOffset(static_cast<unsigned>(moof.Size() + 8));
    // The senc is the last box in the moof, so it starts at 225 - 54 = 171. Another 16 bytes, its
    // 12-byte header and the 4-byte entry count, lead to the first IV at 187. A box added after
    // the senc would make this wrong.
    saio->offset = static_cast<uint32_t>(moof.Size() - senc->Size() + 16);
    append(file, moof);
    append(file, MDATAtom(cues.size()));
    file.insert(file.end(), cues.begin(), cues.end());
    return file;
}

}  // namespace

TEST_F(BoxOracleTest, JavaScriptReadersReadEveryBoxBack) {
    std::string modules = node_path();
    // "command -v node" prints nothing when node is not found, and run then returns an empty
    // string.
    if (modules.empty() || run("command -v node").empty()) {
        VUSK_MISSING_PEER() << "node with the npm packages mp4box and codem-isoboxer is needed (NODE_PATH or npm root -g)";
    }
    EmptyTables tables, vtt_tables;
    std::vector<uint8_t> cues;
    std::string path = dir_ + "/catalogue.mp4", cue_path = dir_ + "/cues.mp4";
    // This call also fills cues, so it has to come before the cue file is written.
    write_file(path, catalogue_file(tables, vtt_tables, cues));
    write_file(cue_path, cues);
    std::string script = std::string(VUSK_TEST_DATA_DIR) + "/mp4/dump_boxes.js";

    // One row per reader, as the two libraries name and scale some fields differently: the tkhd
    // width of 640 is 640 * 65536 = 41943040 in mp4box, which keeps the raw 16.16 value, and 640
    // in isoboxer.
    struct Reader {
        char const* name;
        // Each line is a box path, a field and its value. The first box of a type stands without a
        // number; later ones are counted, so trak#2 is the second track.
        std::vector<std::string> expected;
    } const readers[] = {
        {"mp4box",
         {
             "ftyp.compatible_brands=[iso6,cmfc]",
             "moov/mvhd.size=108", "moov/mvhd.timescale=1000", "moov/mvhd.duration=4000", "moov/mvhd.next_track_id=8",
             "moov/iods.size=21",
             "moov/pssh.version=1", "moov/pssh.system_id=1077efecc0b24d02ace33c1e52e2fb4b",
             "moov/pssh.kid=[1077efecc0b24d02ace33c1e52e2fb4b]", "moov/pssh.protection_data=[1,2,3]",
             "moov/trak/tkhd.size=92", "moov/trak/tkhd.track_id=1", "moov/trak/tkhd.width=41943040",
             "moov/trak/tkhd.height=23592960", "moov/trak/tkhd.flags=3",
             "moov/trak/edts/elst.entries[0].segment_duration=4000", "moov/trak/edts/elst.entries[0].media_time=3003",
             "moov/trak/edts/elst.entries[0].media_rate_integer=1",
             "moov/trak/mdia/mdhd.size=32", "moov/trak/mdia/mdhd.timescale=90000", "moov/trak/mdia/mdhd.languageString=eng",
             "moov/trak/mdia/hdlr.size=45", "moov/trak/mdia/hdlr.handler=vide", "moov/trak/mdia/hdlr.name=VideoHandler",
             "moov/trak/mdia/minf/vmhd.flags=1", "moov/trak/mdia/minf/dinf/dref/url .flags=1",
             "moov/trak/mdia/minf/stbl/stsd/encv.width=640", "moov/trak/mdia/minf/stbl/stsd/encv.height=360",
             "moov/trak/mdia/minf/stbl/stsd/encv.depth=24",
             "moov/trak/mdia/minf/stbl/stsd/encv/avcC.AVCProfileIndication=66",
             "moov/trak/mdia/minf/stbl/stsd/encv/avcC.AVCLevelIndication=30",
             "moov/trak/mdia/minf/stbl/stsd/encv/avcC.lengthSizeMinusOne=3",
             "moov/trak/mdia/minf/stbl/stsd/encv/avcC.SPS[0].data=[103,66,192,30]",
             "moov/trak/mdia/minf/stbl/stsd/encv/avcC.PPS[0].data=[104,206]",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/frma.data_format=avc1",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schm.scheme_type=cbcs",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schm.scheme_version=65536",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.size=49",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.version=1",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_crypt_byte_block=1",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_skip_byte_block=9",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_Per_Sample_IV_Size=0",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_KID=1077efecc0b24d02ace33c1e52e2fb4b",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_constant_IV_size=16",
             "moov/trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc.default_constant_IV=[160,161,162,163,164,165,166,167,"
             "168,169,170,171,172,173,174,175]",
             "moov/trak#2/mdia/minf/smhd.size=16",
             "moov/trak#2/mdia/minf/stbl/stsd/enca.channel_count=2",
             "moov/trak#2/mdia/minf/stbl/stsd/enca.samplesize=16",
             "moov/trak#2/mdia/minf/stbl/stsd/enca.samplerate=44100",
             "moov/trak#2/mdia/minf/stbl/stsd/enca/esds.size=42",
             "moov/trak#2/mdia/minf/stbl/stsd/enca/sinf/frma.data_format=mp4a",
             "moov/trak#2/mdia/minf/stbl/stsd/enca/sinf/schi/tenc.size=32",
             "moov/trak#2/mdia/minf/stbl/stsd/enca/sinf/schi/tenc.default_Per_Sample_IV_Size=8",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1.width=320",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.general_profile_idc=1",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.general_profile_compatibility=1610612736",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.general_level_idc=93",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.chroma_format_idc=1",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.lengthSizeMinusOne=3",
             "moov/trak#3/mdia/minf/stbl/stsd/hvc1/hvcC.nalu_arrays[0].nalu_type=32",
             "moov/trak#4/mdia/minf/stbl/stsd/ac-3.samplerate=48000",
             "moov/trak#4/mdia/minf/stbl/stsd/ac-3/dac3.bsid=8",
             "moov/trak#4/mdia/minf/stbl/stsd/ac-3/dac3.acmod=2",
             "moov/trak#4/mdia/minf/stbl/stsd/ac-3/dac3.bit_rate_code=6",
             "moov/trak#5/mdia/minf/stbl/stsd/ec-3/dec3.size=13",
             "moov/trak#5/mdia/minf/stbl/stsd/ec-3/dec3.data_rate=192",
             "moov/trak#5/mdia/minf/stbl/stsd/ec-3/dec3.num_ind_sub=0",
             "moov/trak#6/mdia/minf/sthd.size=12",
             "moov/trak#6/mdia/minf/stbl/stsd/wvtt/vttC.text=WEBVTT",
             "moov/trak#6/mdia/minf/stbl/stts.sample_counts=[3,1]",
             "moov/trak#6/mdia/minf/stbl/stts.sample_deltas=[1000,500]",
             "moov/trak#6/mdia/minf/stbl/ctts.sample_offsets=[20]",
             "moov/trak#6/mdia/minf/stbl/stsc.samples_per_chunk=[4]",
             "moov/trak#6/mdia/minf/stbl/co64.chunk_offsets=[4294967296]",
             "moov/trak#6/mdia/minf/stbl/stss.sample_numbers=[1,3]",
             "moov/trak#6/mdia/minf/stbl/stsz.sample_sizes=[11,12,13,14]",
             "moov/mvex/mehd.fragment_duration=4000",
             "moov/mvex/trex#6.track_id=6", "moov/mvex/trex#6.default_sample_duration=6000",
             "styp.major_brand=msdh", "styp.compatible_brands=[msdh,msix]",
             "sidx.reference_ID=6", "sidx.earliest_presentation_time=3000",
             "sidx.references[0].referenced_size=500", "sidx.references[0].subsegment_duration=2000",
             "sidx.references[0].starts_with_SAP=1", "sidx.references[0].SAP_type=1",
             "emsg.scheme_id_uri=https://aomedia.org/emsg/ID3", "emsg.value=1", "emsg.event_duration=1", "emsg.id=42",
             "emsg.message_data=[73,68,51,4]",
             "moof/mfhd.sequence_number=3",
             "moof/traf/tfhd.flags=131104", "moof/traf/tfhd.track_id=6", "moof/traf/tfhd.default_sample_flags=16842752",
             "moof/traf/tfdt.version=1", "moof/traf/tfdt.baseMediaDecodeTime=4294967303",
             "moof/traf/trun.flags=2817", "moof/traf/trun.sample_count=2", "moof/traf/trun.data_offset=233",
             "moof/traf/trun.sample_duration=[1000,1500]", "moof/traf/trun.sample_size=[77,8]",
             "moof/traf/saiz.aux_info_type=cenc", "moof/traf/saiz.sample_info_size=[16,22]",
             "moof/traf/saio.offset=[187]", "moof/traf/senc.size=54", "moof/traf/senc.flags=2",
             "mdat.size=93",
         }},
        {"isoboxer",
         {
             "ftyp.compatible_brands=[iso6,cmfc]", "moov/mvhd.next_track_ID=8", "moov/mvhd.duration=4000",
             "moov/iods.size=21", "moov/pssh.size=55",
             "moov/trak/tkhd.track_ID=1", "moov/trak/tkhd.width=640",
             "moov/trak/edts/elst.entries[0].media_time=3003", "moov/trak/mdia/mdhd.language=eng",
             "moov/trak/mdia/hdlr.name=VideoHandler", "moov/trak#2/mdia/hdlr.handler_type=soun",
             "moov/trak/mdia/minf/vmhd.flags=1", "moov/trak#2/mdia/minf/smhd.balance=0",
             "moov/trak/mdia/minf/dinf/dref.entry_count=1",
             "moov/trak#6/mdia/minf/stbl/stts.entries[1].sample_delta=500",
             "moov/trak#6/mdia/minf/stbl/ctts.entries[0].sample_count=4",
             "moov/trak#6/mdia/minf/stbl/co64.size=24",
             "moov/mvex/mehd.fragment_duration=4000", "moov/mvex/trex#6.default_sample_duration=6000",
             "styp.compatible_brands=[msdh,msix]", "sidx.reference_count=1", "sidx.references[0].referenced_size=500",
             "emsg.presentation_time_delta=9000", "emsg.message_data=[73,68,51,4]",
             "moof/mfhd.sequence_number=3", "moof/traf/tfhd.track_ID=6", "moof/traf/tfdt.version=1",
             "moof/traf/tfdt.baseMediaDecodeTime=4294967303", "moof/traf/trun.data_offset=233",
             "moof/traf/trun.samples[1].sample_duration=1500", "moof/traf/trun.samples[0].sample_size=77",
             "moof/traf/saiz.size=27", "moof/traf/saio.size=28", "moof/traf/senc.size=54", "mdat.size=93",
         }},
    };
    // One node start for both readers; each one's lines follow a "== name" line.
    // The readers do not look inside mdat: the cues follow as boxes of their own.
    std::map<std::string, std::string> outputs;
    {
        std::istringstream in(run("NODE_PATH='" + modules + "' node '" + script + "' mp4box,isoboxer '" + path + "' '" +
                                  cue_path + "' 2>&1"));
        std::string reader;
        for (std::string line; std::getline(in, line);) {
            // A header line only switches the reader; it is not stored as output.
            if (line.rfind("== ", 0) == 0) {
                reader = line.substr(3);
                continue;
            }
            // A line before the first reader's (an error of node itself) belongs to both.
            for (char const* name : {"mp4box", "isoboxer"})
                if (reader.empty() || reader == name) outputs[name] += line + "\n";
        }
    }
    for (auto const& reader : readers) {
        // If node prints nothing, this set is empty and each expected line is reported as lacking.
        std::set<std::string> got = lines_of(outputs[reader.name]);
        for (auto const& line : reader.expected) EXPECT_TRUE(got.count(line)) << reader.name << " lacks " << line;
        // Also catches errors that the expected lines would not reveal, such as a box the reader
        // could not parse.
        for (auto const& line : got) EXPECT_EQ(line.find("error"), std::string::npos) << reader.name << ": " << line;
        std::set<std::string> const& cue_lines = got;
        // The parts add up to the vttc: 8 + 12 + 10 + 20 + 14 + 13 = 77, the size of the first
        // sample in the trun.
        for (char const* box : {"vttc.size=77", "vttc/vsid.size=12", "vttc/iden.size=10", "vttc/ctim.size=20",
                                "vttc/sttg.size=14", "vttc/payl.size=13", "vtte.size=8"}) {
            EXPECT_TRUE(cue_lines.count(box)) << reader.name << " lacks " << box;
        }
        // The two libraries store the same payload text under different field names.
        EXPECT_TRUE(cue_lines.count(reader.name == std::string("mp4box") ? "vttc/payl.text=Hello"
                                                                          : "vttc/payl.cue_text=Hello"));
    }
}

// ffprobe takes each sample entry of the catalogue for its codec, with the
// rates and channels that esds, dac3 and dec3 announce.
TEST_F(BoxOracleTest, FfprobeOpensEverySampleEntryOfTheCatalogue) {
    EmptyTables tables, vtt_tables;
    std::vector<uint8_t> cues;
    std::string path = dir_ + "/catalogue.mp4";
    // The cues are needed here only as an argument; this test reads the catalogue file alone.
    write_file(path, catalogue_file(tables, vtt_tables, cues));
    std::string streams = run("ffprobe -v quiet -show_entries stream=index,codec_name,codec_tag_string,width,height,"
                              "sample_rate,channels -of csv=p=0 '" + path + "'");
    // The Dolby streams add an empty side-data section: drop it.
    std::string rows;
    std::istringstream lines(streams);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ',') line.pop_back();
        // Lines that consisted of nothing but commas are empty by now and are skipped.
        if (!line.empty()) rows += line + "\n";
    }
    // Streams count from 0 and track IDs from 1, so row 0 is track 1. The encrypted tracks 1 and 2
    // appear under their original formats avc1 and mp4a, which ffprobe takes from the frma box.
    EXPECT_EQ(rows,
              "0,h264,avc1,640,360\n"
              "1,aac,mp4a,44100,2\n"  // AAC LC, SBR signalled absent
              "2,hevc,hvc1,320,240\n"
              "3,ac3,ac-3,48000,2\n"       // acmod 2: stereo
              "4,eac3,ec-3,48000,6\n"      // acmod 7 with LFE: 5.1
              "5,unknown,wvtt\n");
}
