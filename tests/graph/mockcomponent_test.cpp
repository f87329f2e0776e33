/*
 * Checks that MockComponent keeps values by key and type and answers queries for them, first by
 * direct calls and then inside a GenericGraph. The component's queries return whether they found a
 * value and write it to a reference argument, while the graph's return the value itself and throw
 * QueryFailed when there is no answer. The graph test adds its components before it makes any
 * setting, then runs the graph, shuts it down and waits.
 */
#include "graph/mockcomponent.h"

#include <gtest/gtest.h>

#include "graph/graph.h"

namespace {

using quarlo::mock::MockComponent;

TEST(MockComponentTest, AnswersEachKeyOnlyWithTheTypeItWasSetAs) {
    MockComponent c;
    EXPECT_EQ(c.name, "MockComponent");
    Json::Value doc;
    doc["a"] = 1;
    c.SetInt("k", 42);
    c.SetStr("k", "text");
    c.SetDouble("d", 2.5);
    c.SetJSON("j", doc);
    c.SetTime("t", quarlo::Time(3, 2));

    long long i = -1;
    std::string s = "unchanged";
    double d = -1;
    Json::Value j;
    quarlo::Time t(7, 1);
    EXPECT_TRUE(c.QueryInt("k", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(c.QueryStr("k", s));  // one key may hold one value per type
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(c.QueryDouble("d", d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(c.QueryJSON("j", j));
    EXPECT_EQ(j, doc);
    EXPECT_TRUE(c.QueryTime("t", t));
    EXPECT_EQ(t, quarlo::Time(3, 2));

    // A key stored under another type, or not at all, answers false and
    // leaves the caller's value alone.
    d = -1;
    // An integer is not converted: "k" holds 42 and a text, yet has no answer as a double.
    EXPECT_FALSE(c.QueryDouble("k", d));
    EXPECT_EQ(d, -1);
    i = -1;
    EXPECT_FALSE(c.QueryInt("d", i));
    EXPECT_EQ(i, -1);
    quarlo::Time before(7, 1);
    t = before;
    EXPECT_FALSE(c.QueryTime("unknown", t));
    EXPECT_EQ(t, before);
    EXPECT_FALSE(c.QueryJSON("k", j));
    EXPECT_EQ(j, doc);
}

TEST(MockComponentTest, LaterSettingsReplaceEarlierOnesAndNullTextIsEmpty) {
    MockComponent c;
    c.SetInt("k", 1);
    c.SetInt("k", 2);
    c.SetStr("s", "first");
    // Null replaces the earlier text and does not remove the key, so the query below still answers
    // true.
    c.SetStr("s", nullptr);
    long long i = 0;
    std::string s = "unchanged";
    EXPECT_TRUE(c.QueryInt("k", i));
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(c.QueryStr("s", s));
    EXPECT_EQ(s, "");
}

// Through the graph's settings protocol, and running like any component.
TEST(MockComponentTest, ServesTheGraphsSettingsAndRunsInAGraph) {
    quarlo::GenericGraph g("mock");
    auto* first = new MockComponent();
    auto* second = new MockComponent();
    g.AddComponent(first);
    g.AddComponent(second);

    g.SetInt("rays", 4);
    g.SetStr("name", "x");
    EXPECT_EQ(g.QueryInt("rays"), 4);
    EXPECT_EQ(g.QueryStr("name"), "x");
    EXPECT_THROW(g.QueryDouble("rays"), QueryFailed);
    // Set on the component added last, without going through the graph, so its 5 hides the 4 set
    // before.
    second->SetInt("rays", 5);
    EXPECT_EQ(g.QueryInt("rays"), 5);  // the answer nearest the tail

    g.Run();
    g.Shutdown();
    EXPECT_TRUE(g.Wait(10000));
    EXPECT_FALSE(g.has_errors());
}

}  // namespace
