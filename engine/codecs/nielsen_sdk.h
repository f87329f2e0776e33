// The Nielsen PCM-to-ID3 watermark SDK as the engine calls it: its settings,
// the API object fed with 16-bit mono PCM, and the callback through which it
// hands back ID3 tags and log lines. The SDK itself is not part of the
// engine; the built-in implementation finds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nielsen {

class IPcmToId3Callback {
public:
    virtual ~IPcmToId3Callback() = default;
    // One found ID3 tag (the bytes belong to the caller).
    virtual void ResultCallback(uint8_t const* data, uint32_t size) = 0;
    // A log line of the SDK; negative codes are errors. text may be null.
    virtual void LogCallback(int code, char const* text) = 0;
    virtual void WatermarkCallback(char const* text) = 0;
};

// The SDK's settings. Each setter answers whether the SDK accepts the value.
class CPcmToId3Properties {
public:
    virtual ~CPcmToId3Properties() = default;
    virtual bool SetSampleSizeAndPackingMode(int bits, int packing);
    // 48000, 44100 and 32000 Hz.
    virtual bool SetSampleRate(int rate);
    virtual bool SetDeviceType(int type);
    virtual bool SetAudioCodec(char const* text, int length);
    virtual bool SetDistributorId(char const* text, int length);
    virtual bool SetSystemVersion(char const* text, int length);
    virtual bool SetVendorId(char const* text, int length);
    virtual bool SetDeviceId(char const* text, int length);

    int bits = 0;
    int packing = 0;
    int sampleRate = 0;
    int deviceType = 0;
    std::string audioCodec;
    std::string distributorId;
    std::string systemVersion;
    std::string vendorId;
    std::string deviceId;
};

class CPcmToId3Api {
public:
    virtual ~CPcmToId3Api() = default;
    // 0 when the API can be used.
    virtual int Valid() = 0;
    virtual void GetEngineVersion(char* text, int size) = 0;
    virtual void Initialize() = 0;
    // Mono 16-bit samples; timestamp in whole seconds since the epoch.
    virtual void InputAudioData(uint8_t const* samples, uint32_t bytes, int64_t timestamp) = 0;
    virtual void Release() = 0;
};

// Makes the settings and the API object of one scan.
class Sdk {
public:
    virtual ~Sdk() = default;
    virtual std::unique_ptr<CPcmToId3Properties> NewProperties();
    // callback outlives the API object.
    virtual std::unique_ptr<CPcmToId3Api> NewApi(CPcmToId3Properties const& properties,
                                                 IPcmToId3Callback* callback);
};

// The built-in SDK: accepts the settings and finds no watermark.
std::shared_ptr<Sdk> null_sdk();

}  // namespace nielsen
