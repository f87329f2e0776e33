// Network-interface throughput and GPU information for the status document:
// per interface the bytes received and sent per second over a short window
// of counter samples, and the GPU driver and card models. Each concern is an
// interface, a value holder, a replaceable provider and a JSON converter.
// None of these classes locks; the caller serialises access.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class INetworkInterfaceInfo {
public:
    virtual uint64_t GetInBytes() const = 0;
    virtual uint64_t GetOutBytes() const = 0;
    virtual ~INetworkInterfaceInfo() = default;
};

class NetworkInterfaceInfoSimple : public INetworkInterfaceInfo {
public:
    NetworkInterfaceInfoSimple(uint64_t in, uint64_t out) : in_(in), out_(out) {}
    uint64_t GetInBytes() const override { return in_; }
    uint64_t GetOutBytes() const override { return out_; }

private:
    uint64_t in_;
    uint64_t out_;
};

using NetworkInterfaceMap = std::shared_ptr<std::map<std::string, std::shared_ptr<INetworkInterfaceInfo>>>;

class INetworkInterfaceInfoProvider {
public:
    // Total counters per interface name; null when nothing could be read.
    virtual NetworkInterfaceMap GetNetworkInterfaceInfo() const = 0;
    virtual ~INetworkInterfaceInfoProvider() = default;
};

// Linux: the 64-bit counters of /proc/net/dev.
class NetworkInterfaceInfoProviderLinux : public INetworkInterfaceInfoProvider {
public:
    explicit NetworkInterfaceInfoProviderLinux(std::string path = "/proc/net/dev") : path_(std::move(path)) {}
    NetworkInterfaceMap GetNetworkInterfaceInfo() const override;

private:
    std::string path_;
};

class NetworkInterfaceInfoProviderStub : public INetworkInterfaceInfoProvider {
public:
    NetworkInterfaceMap GetNetworkInterfaceInfo() const override;
};

class INetworkInterfaceInfoHistory {
public:
    struct Sample {
        int64_t time;  // wall clock, microseconds
        NetworkInterfaceMap interfaces;
    };
    virtual void SetSize(size_t size) = 0;
    virtual void AddSample(NetworkInterfaceMap const& interfaces) = 0;
    virtual void GetSamples(std::vector<std::shared_ptr<Sample>>& out) const = 0;
    virtual ~INetworkInterfaceInfoHistory() = default;
};

class NetworkInterfaceInfoHistorySimple : public INetworkInterfaceInfoHistory {
public:
    explicit NetworkInterfaceInfoHistorySimple(size_t size) : size_(size) {}
    void SetSize(size_t size) override;
    // Stamps the sample with the engine's clock and keeps the newest ones.
    void AddSample(NetworkInterfaceMap const& interfaces) override;
    void GetSamples(std::vector<std::shared_ptr<Sample>>& out) const override;
    // The same with a given time (microseconds).
    void AddSampleAt(NetworkInterfaceMap const& interfaces, int64_t time);

private:
    size_t size_;
    std::deque<std::shared_ptr<Sample>> samples_;
};

struct NetworkInterfaceStats {
    uint64_t in_bytes_per_second;
    uint64_t out_bytes_per_second;
};

using NetworkInterfaceStatsMap = std::shared_ptr<std::map<std::string, std::shared_ptr<NetworkInterfaceStats>>>;

class NetworkInterfaceStatsProvider {
public:
    NetworkInterfaceStatsProvider(std::shared_ptr<INetworkInterfaceInfoProvider> provider,
                                  std::shared_ptr<INetworkInterfaceInfoHistory> history)
        : provider_(std::move(provider)), history_(std::move(history)) {}
    // Reads the counters once and adds them to the history (nothing when they cannot be read).
    void PerformSampling();
    // Rates per interface between its earliest and latest kept sample.
    NetworkInterfaceStatsMap GetStats() const;
    // Bytes per second; 0 when no time passed or the counter went backwards.
    uint64_t CalculateBytesPerSecond(uint64_t newer_bytes, uint64_t older_bytes, int64_t newer_time,
                                     int64_t older_time) const;

private:
    std::shared_ptr<INetworkInterfaceInfoProvider> provider_;
    std::shared_ptr<INetworkInterfaceInfoHistory> history_;
};

class NetworkInterfaceStatsJsonConverter {
public:
    static constexpr char const* IN_BYTES_PER_SECOND = "in_bytes_per_second";
    static constexpr char const* OUT_BYTES_PER_SECOND = "out_bytes_per_second";
    Json::Value Convert(NetworkInterfaceStatsMap const& stats) const;
};

class INvidiaCardInfo {
public:
    virtual std::string GetModel() const = 0;
    virtual ~INvidiaCardInfo() = default;
};

class NvidiaCardInfoSimple : public INvidiaCardInfo {
public:
    explicit NvidiaCardInfoSimple(std::string model) : model_(std::move(model)) {}
    std::string GetModel() const override { return model_; }

private:
    std::string model_;
};

using NvidiaCardInfos = std::shared_ptr<std::vector<std::shared_ptr<INvidiaCardInfo>>>;

class INvidiaSystemInfo {
public:
    virtual std::string GetDriverVersion() const = 0;
    virtual NvidiaCardInfos GetCardInfos() const = 0;
    virtual ~INvidiaSystemInfo() = default;
};

class NvidiaSystemInfoSimple : public INvidiaSystemInfo {
public:
    NvidiaSystemInfoSimple(std::string driver_version, NvidiaCardInfos cards)
        : driver_version_(std::move(driver_version)), cards_(std::move(cards)) {}
    std::string GetDriverVersion() const override { return driver_version_; }
    NvidiaCardInfos GetCardInfos() const override { return cards_; }

private:
    std::string driver_version_;
    NvidiaCardInfos cards_;
};

class INvidiaInfoProvider {
public:
    virtual std::shared_ptr<INvidiaSystemInfo> GetInfo() const = 0;
    virtual ~INvidiaInfoProvider() = default;
};

class NvidiaInfoProviderStub : public INvidiaInfoProvider {
public:
    std::shared_ptr<INvidiaSystemInfo> GetInfo() const override { return nullptr; }
};

class NvidiaInfoJsonConverter {
public:
    static constexpr char const* DRIVER_VERSION = "driver_version";
    static constexpr char const* DEVICES = "devices";
    static constexpr char const* MODEL = "model";
    Json::Value Convert(std::shared_ptr<INvidiaSystemInfo> const& info) const;
};
