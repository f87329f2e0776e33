// AC-3 and E-AC-3 syncframe header readers.
#include "streams/quarlo_eac3.h"

#include <memory>

#include "core/buffer.h"
#include "core/exception.h"
#include "media/aplofile.h"

namespace {

// A reader over the bytes behind the first sync word 0B 77 that has at least
// 4 bytes from its start, or null without one.
std::unique_ptr<Bits> after_sync_word(APData const& data) {
    size_t n = data.size();
    unsigned char* p = data.bytes();
    // The size is tested first because n - 4 is unsigned and would wrap for shorter data. The
    // reader starts past the two sync bytes and so holds at least 2 bytes.
    for (size_t i = 0; n >= 4 && i <= n - 4; ++i) {
        if (p[i] == 0x0B && p[i + 1] == 0x77) return std::make_unique<Bits>(p + i + 2, n - i - 2);
    }
    return nullptr;
}

void skip(Bits& r, int bits) { r.read_bits(bits); }

}  // namespace

void quarlo::ac3::parse_bitstream(APData const& data, StreamDataEntry& entry) {
    auto r = after_sync_word(data);
    if (!r) return;
    skip(*r, 16);  // crc1
    entry.fscod = static_cast<uint8_t>(r->read_bits(2));
    entry.frmsizecod = static_cast<uint8_t>(r->read_bits(6));
    entry.bsid = static_cast<uint8_t>(r->read_bits(5));
    entry.bsmod = static_cast<uint8_t>(r->read_bits(3));
    entry.acmod = static_cast<uint8_t>(r->read_bits(3));
    // The next three fields exist only in some channel modes, and a wrong skip would shift lfeon:
    // acmod 7 skips 2 + 2 bits, acmod 2 skips 2 and acmod 1 none.
    if ((entry.acmod & 1) && entry.acmod != 1) skip(*r, 2);  // cmixlev
    if (entry.acmod & 4) skip(*r, 2);                        // surmixlev
    if (entry.acmod == 2) skip(*r, 2);                       // dsurmod
    entry.lfeon = static_cast<uint8_t>(r->read_bits(1));
}

void quarlo::eac3::parse_bitstream(APData const& data, unsigned char& max_ind_substream_id,
                                   std::vector<StreamDataEntry>& entries,
                                   std::map<int, StreamDataEntry const*>& independent_streams) {
    max_ind_substream_id = 0;
    entries.clear();
    independent_streams.clear();
    auto reader = after_sync_word(data);
    if (!reader) return;
    Bits& r = *reader;

    // The header is walked bit by bit, since each optional field moves all that follow it. Fields
    // without a place in the entry are read only to reach bsmod, where reading stops.
    StreamDataEntry& e = entries.emplace_back();
    e.strmtyp = static_cast<uint8_t>(r.read_bits(2));
    e.substreamid = static_cast<uint8_t>(r.read_bits(3));
    e.frmsiz = static_cast<uint16_t>(r.read_bits(11));
    e.fscod = static_cast<uint8_t>(r.read_bits(2));
    // With fscod 3 the block count is not sent and is fixed at six, whose code is 3; two bits are
    // consumed either way.
    if (e.fscod == 3) {
        skip(r, 2);  // fscod2
        e.numblkscod = 3;
    } else {
        e.numblkscod = static_cast<uint8_t>(r.read_bits(2));
    }
    e.acmod = static_cast<uint8_t>(r.read_bits(3));
    e.lfeon = static_cast<uint8_t>(r.read_bits(1));
    e.bsid = static_cast<uint8_t>(r.read_bits(5));

    skip(r, 5);                         // dialnorm
    if (r.read_bits(1)) skip(r, 8);     // compre, compr
    // acmod 0 means two independent mono channels, so the second one brings its own level and
    // compression fields.
    if (e.acmod == 0) {
        skip(r, 5);                      // dialnorm2
        if (r.read_bits(1)) skip(r, 8);  // compr2e, compr2
    }
    // The flag bit itself is present only in dependent syncframes, so strmtyp has to be tested
    // first: reading the flag for others would shift everything after it.
    if (e.strmtyp == 1 && r.read_bits(1)) e.chanmap = static_cast<uint16_t>(r.read_bits(16));

    if (r.read_bits(1)) {  // mixmdate
        if (e.acmod > 2) skip(r, 2);                     // dmixmod
        if (e.acmod > 2 && (e.acmod & 1)) skip(r, 6);    // ltrtcmixlev, lorocmixlev
        if (e.acmod & 4) skip(r, 6);                     // ltrtsurmixlev, lorosurmixlev
        if (e.lfeon && r.read_bits(1)) skip(r, 5);       // lfemixlevcode, lfemixlevcod
        if (e.strmtyp == 0) {
            if (r.read_bits(1)) skip(r, 6);                     // pgmscle, pgmscl
            if (e.acmod == 0 && r.read_bits(1)) skip(r, 6);     // pgmscl2e, pgmscl2
            if (r.read_bits(1)) skip(r, 6);                     // extpgmscle, extpgmscl
            // Mixing data is absent, 5 bits, 12 bits, or a counted block: a mixdeflen of 3 means
            // (3 + 2) * 8 = 40 bits after the length.
            switch (r.read_bits(2)) {                           // mixdef
            case 1: skip(r, 5); break;
            case 2: skip(r, 12); break;
            case 3: {
                auto mixdeflen = static_cast<int>(r.read_bits(5));
                skip(r, (mixdeflen + 2) * 8);  // mixdata
                break;
            }
            default: break;
            }
            if (e.acmod < 2) {
                if (r.read_bits(1)) skip(r, 14);                  // paninfoe, paninfo
                if (e.acmod == 0 && r.read_bits(1)) skip(r, 14);  // paninfo2e, paninfo2
            }
            if (r.read_bits(1)) {  // frmmixcfginfoe
                // A single block carries its 5 bits without a flag. Otherwise there is one flag
                // per block, and numblkscod 3 stands for 6 blocks.
                if (e.numblkscod == 0) {
                    skip(r, 5);  // blkmixcfginfo[0]
                } else {
                    static int const kBlocks[4] = {1, 2, 3, 6};
                    for (int blk = 0; blk < kBlocks[e.numblkscod]; ++blk)
                        if (r.read_bits(1)) skip(r, 5);  // blkmixcfginfoe, blkmixcfginfo
                }
            }
        }
    }
    if (r.read_bits(1)) e.bsmod = static_cast<uint8_t>(r.read_bits(3));  // infomdate, bsmod

    if (e.strmtyp == 1) {
        bool lastIndependentSubStream = false;
        QZ_ASSERT(lastIndependentSubStream);
        elog("cannot fill out EC3 Setup Data. dependent stream found w/ no preceding independent stream");
        return;
    }
    // Every strmtyp but 1 counts as independent here. Nothing is added to entries after this, so
    // the stored pointer is still valid on return.
    if (e.substreamid > max_ind_substream_id) max_ind_substream_id = e.substreamid;
    independent_streams[e.substreamid] = &e;
}
