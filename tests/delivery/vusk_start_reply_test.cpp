// What a delivery takes from the service's vusk start reply: the figures it
// hands on to the graph and keeps, also when the reply's numbers are of the
// wrong kind or past any range.
#include <climits>
#include <memory>
#include <string>

#include "delivery/brokerdeliver.h"
#include "delivery/vuskinfo.h"
#include "support/cms_mock_server.h"

namespace {

struct VuskStartReplyDeliver : BumBrokerDeliver {
    using BrokerDeliver::ApplyVuskStart;
};

class VuskStartReplyGraph : public Graph {
public:
    VuskStartReplyGraph() : Graph("vusk start reply") {}
    void BuildGraph() override {}
    void SetInt(char const* key, long long value) override {
        if (std::string(key) == "pts_adjust") ptsAdjust = value;
    }
    long long ptsAdjust = LLONG_MIN;
};

}  // namespace

TEST(VuskStartReply, FiguresPastTheRangeNeverRaise) {
    struct Case {
        char const* name;
        char const* reply;
        long long startTimestamp;  // kept from "created_sec" and "created_ms"; -1: none
        long long ptsAdjust;       // handed to the graph, negated; LLONG_MIN: none
    } const cases[] = {
        {"plain", R"({"created_sec":1700000000,"created_ms":250,"pts_adjust":4800})", 1700000000250, -4800},
        {"absent", R"({})", -1, LLONG_MIN},
        {"not numbers", R"({"created_sec":"1","pts_adjust":[1]})", -1, LLONG_MIN},
        {"past the range", R"({"created_sec":1e300,"pts_adjust":-1e300})", -1, LLONG_MAX},
        {"milliseconds past the range", R"({"created_sec":9223372036854775,"created_ms":1e300,"pts_adjust":1e300})",
         -1, -LLONG_MAX},
        {"seconds past the millisecond range", R"({"created_sec":-9223372036854776})", -1, LLONG_MIN},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VuskStartReplyGraph graph;
        auto* deliver = new VuskStartReplyDeliver();
        graph.AddComponent(deliver);
        Json::Value reply = cmstest::parse_json_text(c.reply);
        reply["vuskID"] = "0000000000000000000000000000v001";
        VuskIntel intel;
        EXPECT_NO_THROW(deliver->ApplyVuskStart(reply, intel));
        EXPECT_EQ(deliver->start_timestamp(), c.startTimestamp);
        EXPECT_EQ(graph.ptsAdjust, c.ptsAdjust);
    }
}
