// Interface counters from /proc/net/dev, their sample history and rates, and
// the JSON forms of the network and GPU information.
#include "control/nicinfo.h"

#include <errno.h>
#include <json/json.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "core/exception.h"
#include "core/monoclock.h"

// Totals read from the counter file become rates and then JSON. PerformSampling passes the
// provider's map to the history, which drops its oldest samples beyond its size. GetStats later
// compares the earliest and latest totals of each interface, and a converter writes the result. A
// rate above 0 needs two samples with time between them. A null map means a failed read and
// PerformSampling does not store it, while an empty map counts as a sample.
NetworkInterfaceMap NetworkInterfaceInfoProviderLinux::GetNetworkInterfaceInfo() const {
    std::ifstream in(path_);
    if (!in) {
        elog("Failed to retrieve NIC info, error: %d (%s)", errno, strerror(errno));
        return nullptr;
    }
    auto map = std::make_shared<NetworkInterfaceMap::element_type>();
    std::string line;
    // Two header lines, then "name: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
    while (std::getline(in, line)) {
        // The header lines hold no colon, which is how they get skipped. Splitting here also copes
        // with a counter that follows the colon without a blank.
        size_t const colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // A name made of blanks alone becomes empty, as find_first_not_of then gives npos, and the
        // line is dropped below.
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        // Index 0 is the received bytes, 1 to 7 are the other receive fields and 8 is the sent
        // bytes. A line with fewer than nine numbers is skipped whole.
        uint64_t value[9] = {};
        bool ok = !name.empty();
        for (int i = 0; i < 9 && ok; ++i) ok = static_cast<bool>(fields >> value[i]);
        if (!ok) continue;
        (*map)[name] = std::make_shared<NetworkInterfaceInfoSimple>(value[0], value[8]);
    }
    return map;
}

NetworkInterfaceMap NetworkInterfaceInfoProviderStub::GetNetworkInterfaceInfo() const {
    return std::make_shared<NetworkInterfaceMap::element_type>();
}

void NetworkInterfaceInfoHistorySimple::SetSize(size_t size) {
    size_ = size;
    while (samples_.size() > size_) samples_.pop_front();
}

void NetworkInterfaceInfoHistorySimple::AddSample(NetworkInterfaceMap const& interfaces) {
    AddSampleAt(interfaces, Now());
}

void NetworkInterfaceInfoHistorySimple::AddSampleAt(NetworkInterfaceMap const& interfaces, int64_t time) {
    // Trimming comes after the push, so with a size of 0 even the new sample is dropped.
    samples_.push_back(std::make_shared<Sample>(Sample{time, interfaces}));
    while (samples_.size() > size_) samples_.pop_front();
}

void NetworkInterfaceInfoHistorySimple::GetSamples(std::vector<std::shared_ptr<Sample>>& out) const {
    out.assign(samples_.begin(), samples_.end());
}

void NetworkInterfaceStatsProvider::PerformSampling() {
    NetworkInterfaceMap const map = provider_->GetNetworkInterfaceInfo();
    if (map) history_->AddSample(map);
}

uint64_t NetworkInterfaceStatsProvider::CalculateBytesPerSecond(uint64_t newer_bytes, uint64_t older_bytes,
                                                                int64_t newer_time, int64_t older_time) const {
    // A counter that went backwards (an interface reset) has no rate to give.
    if (newer_time <= older_time || newer_bytes < older_bytes) return 0;
    // The product needs 128 bits, since a difference above about 1.8e13 bytes would overflow 64
    // once multiplied. For 3000000 bytes in 2000000 microseconds it gives 3e12 / 2000000 = 1500000
    // bytes per second, rounded down.
    unsigned __int128 const scaled = static_cast<unsigned __int128>(newer_bytes - older_bytes) * 1000000u;
    return static_cast<uint64_t>(scaled / static_cast<uint64_t>(newer_time - older_time));
}

NetworkInterfaceStatsMap NetworkInterfaceStatsProvider::GetStats() const {
    struct Ends {
        int64_t first_time, last_time;
        uint64_t first_in, first_out, last_in, last_out;
    };
    std::vector<std::shared_ptr<INetworkInterfaceInfoHistory::Sample>> samples;
    history_->GetSamples(samples);
    std::map<std::string, Ends> ends;
    for (auto const& sample : samples) {
        if (!sample || !sample->interfaces) continue;
        for (auto const& [name, info] : *sample->interfaces) {
            if (!info) continue;
            auto const it = ends.find(name);
            uint64_t const in = info->GetInBytes();
            uint64_t const out = info->GetOutBytes();
            if (it == ends.end()) {
                // The first sighting fills both ends, so an interface seen once has equal times
                // and a rate of 0.
                ends[name] = Ends{sample->time, sample->time, in, out, in, out};
                continue;
            }
            // The ends are picked by time and not by position, because a wall clock can be set
            // back between two samples.
            if (sample->time < it->second.first_time) {
                it->second.first_time = sample->time;
                it->second.first_in = in;
                it->second.first_out = out;
            }
            if (sample->time > it->second.last_time) {
                it->second.last_time = sample->time;
                it->second.last_in = in;
                it->second.last_out = out;
            }
        }
    }
    auto stats = std::make_shared<NetworkInterfaceStatsMap::element_type>();
    for (auto const& [name, e] : ends) {
        (*stats)[name] = std::make_shared<NetworkInterfaceStats>(NetworkInterfaceStats{
            CalculateBytesPerSecond(e.last_in, e.first_in, e.last_time, e.first_time),
            CalculateBytesPerSecond(e.last_out, e.first_out, e.last_time, e.first_time)});
    }
    return stats;
}

Json::Value NetworkInterfaceStatsJsonConverter::Convert(NetworkInterfaceStatsMap const& stats) const {
    Json::Value out(Json::objectValue);
    if (!stats) return out;
    for (auto const& [name, s] : *stats) {
        Json::Value entry(Json::objectValue);
        // A null entry keeps its name in the output, with both rates at 0.
        entry[IN_BYTES_PER_SECOND] = Json::UInt64(s ? s->in_bytes_per_second : 0);
        entry[OUT_BYTES_PER_SECOND] = Json::UInt64(s ? s->out_bytes_per_second : 0);
        out[name] = entry;
    }
    return out;
}

Json::Value NvidiaInfoJsonConverter::Convert(std::shared_ptr<INvidiaSystemInfo> const& info) const {
    Json::Value out(Json::objectValue);
    if (!info) return out;
    out[DRIVER_VERSION] = info->GetDriverVersion();
    Json::Value devices(Json::arrayValue);
    // Without a card list the array is still written, but empty. A null card gives an entry with
    // an empty model, so positions match the list.
    if (NvidiaCardInfos const cards = info->GetCardInfos()) {
        for (auto const& card : *cards) {
            Json::Value device(Json::objectValue);
            device[MODEL] = card ? card->GetModel() : std::string();
            devices.append(device);
        }
    }
    out[DEVICES] = devices;
    return out;
}
