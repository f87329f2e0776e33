// A recording stand-in for what follows an output component in its graph:
// the messages it passes on and the ray summaries it publishes.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "graph/graphmessage.h"

namespace tstest {

template <class Output>
class OutProbe : public Output {
public:
    using Output::Output;
    ~OutProbe() override {
        for (auto* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    void SetJSON(char const* key, Json::Value const& value) override {
        if (std::string(key) == "profile_ray_summary") summaries.push_back(value);
        Output::SetJSON(key, value);
    }
    std::vector<GraphMessage*> out;
    std::vector<Json::Value> summaries;
};

}  // namespace tstest
