#include "codecs/nielsen_sdk.h"

#include <cstdio>

namespace nielsen {

namespace {

// Takes the length as given, so blank padding is kept and no terminator is needed. Null or a
// length below 1 gives an empty text.
std::string nielsen_text(char const* text, int length) {
    return text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

class NullPcmToId3Api : public CPcmToId3Api {
public:
    int Valid() override { return 0; }
    void GetEngineVersion(char* text, int size) override {
        // snprintf cuts to the buffer and terminates it.
        if (text != nullptr && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", "none");
    }
    void Initialize() override {}
    void InputAudioData(uint8_t const*, uint32_t, int64_t) override {}
    void Release() override {}
};

}  // namespace

bool CPcmToId3Properties::SetSampleSizeAndPackingMode(int b, int p) {
    bits = b;
    packing = p;
    return b == 16;
}
// The rate is stored even when refused, so callers must go by the answer: 22050 is kept but
// returns false.
bool CPcmToId3Properties::SetSampleRate(int rate) {
    sampleRate = rate;
    return rate == 48000 || rate == 44100 || rate == 32000;
}
bool CPcmToId3Properties::SetDeviceType(int type) {
    deviceType = type;
    return true;
}
bool CPcmToId3Properties::SetAudioCodec(char const* text, int length) {
    audioCodec = nielsen_text(text, length);
    return true;
}
bool CPcmToId3Properties::SetDistributorId(char const* text, int length) {
    distributorId = nielsen_text(text, length);
    return true;
}
bool CPcmToId3Properties::SetSystemVersion(char const* text, int length) {
    systemVersion = nielsen_text(text, length);
    return true;
}
bool CPcmToId3Properties::SetVendorId(char const* text, int length) {
    vendorId = nielsen_text(text, length);
    return true;
}
bool CPcmToId3Properties::SetDeviceId(char const* text, int length) {
    deviceId = nielsen_text(text, length);
    return true;
}

std::unique_ptr<CPcmToId3Properties> Sdk::NewProperties() { return std::make_unique<CPcmToId3Properties>(); }

// Both arguments are ignored, as this API reports nothing.
std::unique_ptr<CPcmToId3Api> Sdk::NewApi(CPcmToId3Properties const&, IPcmToId3Callback*) {
    return std::make_unique<NullPcmToId3Api>();
}

std::shared_ptr<Sdk> null_sdk() { return std::make_shared<Sdk>(); }

}  // namespace nielsen
