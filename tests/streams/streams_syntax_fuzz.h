// One fuzz input for the streams area's readers of outside bytes: the HEVC
// framings, NAL unit headers, parameter sets and slice segment headers, and
// the AC-3 and E-AC-3 syncframe readers. Shared by the libFuzzer target and
// the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "media/h264.h"
#include "streams/h265.h"
#include "streams/quarlo_eac3.h"

namespace streamsfuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

inline void require_inside(std::shared_ptr<Buffer> const& unit, uint8_t const* data, size_t size) {
    require(unit->data >= data && unit->data + unit->size <= data + size);
}

// Every unit of every framing lies inside the input, and the two Annex B
// iterations cut the same units.
inline void check_framing(uint8_t* data, size_t size) {
    h265::H265Parser plain, headed, prefixed;
    plain.Initialize(data, static_cast<unsigned>(size), h265::H265Parser::kAnnexB);
    headed.Initialize(data, static_cast<unsigned>(size), h265::H265Parser::kAnnexB);
    prefixed.Initialize(data, static_cast<unsigned>(size), h265::H265Parser::kAvcc);
    while (true) {
        auto a = plain.GetNextNAL();
        int header = 0;
        auto h = headed.GetNextNALWithHeader(&header);
        require(!a == !h);
        if (!a) break;
        require_inside(a, data, size);
        require_inside(h, data, size);
        require(header == 3 || header == 4);
    }
    size_t units = 0;
    while (auto p = prefixed.GetNextNAL()) {
        require_inside(p, data, size);
        require(++units <= size / 4);
    }
}

// Parameter sets into maps, slice headers against them, as the HEVC writer
// does: slices are read over the stored bytes, emulation prevention included.
inline void parse_units(uint8_t* data, size_t size, int mode) {
    std::map<unsigned int, std::unique_ptr<h265::SPS>> spsStore;
    std::map<unsigned int, std::unique_ptr<h265::PPS>> ppsStore;
    std::map<unsigned int, h265::SPS*> spsMap;
    std::map<unsigned int, h265::PPS*> ppsMap;
    h265::H265Parser parser;
    parser.Initialize(data, static_cast<unsigned>(size), mode);
    while (auto unit = parser.GetNextNAL()) {
        try {
            Bits stored(unit);
            h265::NAL nal;
            nal.Parse(&stored);
            uint32_t type = nal.header.nal_unit_type;
            if (type == h265::NALUnitHeader::kSps || type == h265::NALUnitHeader::kPps) {
                auto rbsp = h264_remove_emulation(unit->data, static_cast<int>(unit->size));
                Bits r(rbsp);
                r.seek(16);
                if (type == h265::NALUnitHeader::kSps) {
                    auto sps = std::make_unique<h265::SPS>();
                    sps->Parse(&r);
                    unsigned short w = 0, h = 0;
                    h265::GetSarValues(sps.get(), w, h);
                    spsMap[sps->sps_seq_parameter_set_id] = sps.get();
                    spsStore[sps->sps_seq_parameter_set_id] = std::move(sps);
                } else {
                    auto pps = std::make_unique<h265::PPS>();
                    pps->Parse(&r);
                    ppsMap[pps->pps_pic_parameter_set_id] = pps.get();
                    ppsStore[pps->pps_pic_parameter_set_id] = std::move(pps);
                }
                require(r.pos <= r.len());
            } else if (nal.IsVcl()) {
                h265::SliceSegmentHeader header;
                header.Parse(&nal, &ppsMap, &spsMap, &stored);
                require(stored.pos % 8 == 0 && stored.pos <= stored.len());
            }
        } catch (Error* e) {
            delete e;
        }
    }
}

inline void parse_audio(uint8_t* data, size_t size) {
    APData frame;
    frame.shallow_ref(data, size);
    try {
        quarlo::ac3::StreamDataEntry entry;
        quarlo::ac3::parse_bitstream(frame, entry);
    } catch (Error* e) {
        delete e;
    }
    unsigned char max_id = 0;
    std::vector<quarlo::eac3::StreamDataEntry> entries;
    std::map<int, quarlo::eac3::StreamDataEntry const*> independent;
    try {
        quarlo::eac3::parse_bitstream(frame, max_id, entries, independent);
    } catch (Error* e) {
        delete e;
    }
    require(entries.size() <= 1 && independent.size() <= entries.size());
    for (auto const& [id, entry] : independent) require(entry == &entries[0] && id == entries[0].substreamid);
}

inline int run_one(uint8_t const* input, size_t size) {
    // The readers take writable pointers; they must not write through them.
    std::vector<uint8_t> copy(input, input + size);
    uint8_t* data = copy.empty() ? nullptr : copy.data();
    check_framing(data, size);
    parse_units(data, size, h265::H265Parser::kAnnexB);
    parse_units(data, size, h265::H265Parser::kAvcc);
    parse_audio(data, size);
    require(size == 0 || std::memcmp(copy.data(), input, size) == 0);
    return 0;
}

}  // namespace streamsfuzz
