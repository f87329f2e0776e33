// One fuzz input: an Annex B stream whose units drive the H.264 syntax
// readers (parameter sets into maps, slice headers against them, SEI messages
// and picture timing), plus framing properties that must hold for any input.
// Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/buffer.h"
#include "core/exception.h"
#include "media/h264.h"

namespace h264fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

// Units of the input in both framings agree with each other.
inline void check_framing(uint8_t const* data, size_t size) {
    H264Parser plain, headed, prefixed;
    plain.Initialize(data, size, H264Parser::kAnnexB);
    headed.Initialize(data, size, H264Parser::kAnnexB);
    auto avcc = ConvertAnnexBToAVCC(data, size, 0);
    prefixed.Initialize(avcc->data, avcc->size, H264Parser::kAvcc);
    uint8_t const* end = data + size;
    while (true) {
        auto a = plain.GetNextNAL();
        int header = 0;
        auto h = headed.GetNextNALWithHeader(&header);
        auto p = prefixed.GetNextNAL();
        require(!a == !h && !a == !p);
        if (!a) break;
        require(a->data >= data && a->data + a->size <= end);
        require(h->data >= data && h->data + h->size <= end);
        require(header == 3 || header == 4);
        require(h->size >= static_cast<uint64_t>(header) && h->size - header == p->size);
        require(std::memcmp(h->data + header, p->data, p->size) == 0);
        require(a->size == p->size || a->size == p->size + 1);
    }
}

inline void parse_units(uint8_t const* data, size_t size) {
    SPSMap spsMap;
    PPSMap ppsMap;
    std::shared_ptr<SPS> active;
    H264Parser parser;
    parser.Initialize(data, size, H264Parser::kAnnexB);
    while (auto unit = parser.GetNextNAL()) {
        auto rbsp = h264_remove_emulation(unit->data, static_cast<int>(unit->size));
        require(rbsp->size <= unit->size);
        try {
            Bits r(rbsp);
            NAL nal;
            nal.Parse(&r);
            switch (nal.nal_unit_type) {
            case NAL::kSps: {
                auto sps = std::make_shared<SPS>();
                sps->Parse(&r);
                spsMap[sps->seq_parameter_set_id] = sps;
                break;
            }
            case NAL::kPps: {
                auto pps = std::make_shared<PPS>();
                pps->Parse(&r);
                ppsMap[pps->pic_parameter_set_id] = pps;
                break;
            }
            case NAL::kSlice:
            case NAL::kIdrSlice:
            case NAL::kSliceExtension:
            case NAL::kSliceExtensionDepth: {
                slice_header header;
                header.Parse(nal, ppsMap, spsMap, &r);
                require(r.pos <= r.len());
                active = spsMap.at(ppsMap.at(header.pic_parameter_set_id)->seq_parameter_set_id);
                break;
            }
            case NAL::kSei: {
                SEI sei;
                sei.Parse(&r);
                SPS const* sps = active ? active.get() : (spsMap.empty() ? nullptr : spsMap.begin()->second.get());
                for (auto const& message : sei.messages) {
                    if (message.payloadType != 1 || sps == nullptr) continue;
                    Bits payload = message.reader;
                    pic_timing timing;
                    timing.Parse(&payload, *sps);
                }
                break;
            }
            default:
                break;
            }
        } catch (Error* e) {
            delete e;
        } catch (std::runtime_error const&) {
        }
    }
}

inline int run_one(uint8_t const* data, size_t size) {
    check_framing(data, size);
    parse_units(data, size);
    return 0;
}

}  // namespace h264fuzz
