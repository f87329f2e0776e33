// Health state machines with a fake clock: "no signal" and the recovery
// window, values that count as a present signal, and the manager set.
#include <json/json.h>

#include "control/health.h"

TEST(HealthManagerTest, InputFaultsOnNoSignalAndRecoversAfterThirtySeconds) {
    int64_t clock = 1000;
    HealthManager health(Json::Value(Json::objectValue), [&] { return clock; });
    auto input = health["Input"];
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(health["Output"], nullptr);
    EXPECT_TRUE(health.IsHealthy());  // never fed
    // "no signal", then another value 10 s later: unhealthy for 40 s from the first.
    input->Process(Json::Value("no signal"), clock);
    struct Step {
        int64_t at;
        char const* value;  // fed at that time when not null
        bool healthy;
    } const steps[] = {
        {1000, nullptr, false}, {1009, "no signal", false}, {1010, "ok", false}, {1025, nullptr, false},
        {1039, nullptr, false}, {1040, nullptr, true},      {1041, nullptr, true},
        // A new "no signal" inside the window, 5 s after a good value: unhealthy throughout.
        {1100, "no signal", false}, {1110, "ok", false}, {1115, "no signal", false}, {1116, "ok", false},
        {1145, nullptr, false}, {1146, nullptr, true},
    };
    for (auto const& s : steps) {
        clock = s.at;
        if (s.value != nullptr) input->Process(Json::Value(s.value), clock);
        EXPECT_EQ(health.IsHealthy(), s.healthy) << "at " << s.at;
    }
}

TEST(HealthManagerTest, OnlyTheExactStringIsALostSignal) {
    int64_t clock = 50;
    Json::Value const values[] = {Json::Value(1), Json::Value("No Signal"), Json::Value(" no signal"),
                                  Json::Value(Json::nullValue), Json::Value("")};
    for (auto const& value : values) {
        HealthManager health(Json::Value(Json::objectValue), [&] { return clock; });
        health["Input"]->Process(value, clock);
        EXPECT_TRUE(health.IsHealthy()) << value.toStyledString();
    }
}

TEST(HealthManagerTest, ConfiguredDurationsAreRead) {
    Json::Value config(Json::objectValue);
    config["input_fault_duration"] = 5;
    config["input_recovery_duration"] = "x";  // wrong type: the default
    InputSignalStateManager manager(config);
    EXPECT_EQ(manager.fault_duration, 5);
    EXPECT_EQ(manager.recovery_duration, 30);
}
