// A component whose settings and questions are served from stored values:
// what is set under a key and type is answered for that key and type.
#pragma once

#include <json/value.h>

#include <map>
#include <string>

#include "core/quarlo_time.h"
#include "graph/graph.h"

namespace quarlo::mock {

// Runs like any other component (the message path is the base's). Settings
// and questions must not overlap on one component.
class MockComponent : public QuarloComponent {
public:
    MockComponent();
    ~MockComponent() override;

    bool QueryInt(char const* key, long long& out) override;
    bool QueryStr(char const* key, std::string& out) const override;
    bool QueryDouble(char const* key, double& out) override;
    bool QueryJSON(char const* key, Json::Value& out) override;
    bool QueryTime(char const* key, quarlo::Time& out) override;
    void SetInt(char const* key, long long value) override;
    // A null text is stored as the empty text.
    void SetStr(char const* key, char const* value) override;
    void SetDouble(char const* key, double value) override;
    void SetJSON(char const* key, Json::Value const& value) override;
    void SetTime(char const* key, quarlo::Time const& value) override;

private:
    std::map<std::string, long long> ints_;
    std::map<std::string, std::string> strs_;
    std::map<std::string, double> doubles_;
    std::map<std::string, Json::Value> jsons_;
    std::map<std::string, quarlo::Time> times_;
};

}  // namespace quarlo::mock
