/*
 * Answers typed queries from five maps, one for each value type, which the matching Set calls
 * fill. The maps are separate, so after SetInt("a", 5) QueryInt finds 5 under "a" while
 * QueryDouble still returns false.
 */
#include "graph/mockcomponent.h"

namespace quarlo::mock {

namespace {

// Building a std::string from a null pointer is undefined, so null gets a fixed key. Storing and
// querying both pass through here and so meet at the same entry.
std::string key_of(char const* key) { return key != nullptr ? key : ""; }

// Copies the value stored under key into out; false, leaving out alone, when
// there is none.
template <class T>
bool lookup(std::map<std::string, T> const& values, char const* key, T& out) {
    // Uses find() because operator[] would insert an entry for a key that was merely asked about.
    auto found = values.find(key_of(key));
    if (found == values.end()) return false;
    out = found->second;
    return true;
}

}  // namespace

MockComponent::MockComponent() : QuarloComponent("MockComponent") {}

MockComponent::~MockComponent() = default;

bool MockComponent::QueryInt(char const* key, long long& out) { return lookup(ints_, key, out); }
bool MockComponent::QueryStr(char const* key, std::string& out) const { return lookup(strs_, key, out); }
bool MockComponent::QueryDouble(char const* key, double& out) { return lookup(doubles_, key, out); }
bool MockComponent::QueryJSON(char const* key, Json::Value& out) { return lookup(jsons_, key, out); }
bool MockComponent::QueryTime(char const* key, quarlo::Time& out) { return lookup(times_, key, out); }

void MockComponent::SetInt(char const* key, long long value) { ints_[key_of(key)] = value; }
void MockComponent::SetStr(char const* key, char const* value) { strs_[key_of(key)] = value != nullptr ? value : ""; }
void MockComponent::SetDouble(char const* key, double value) { doubles_[key_of(key)] = value; }
void MockComponent::SetJSON(char const* key, Json::Value const& value) { jsons_[key_of(key)] = value; }
void MockComponent::SetTime(char const* key, quarlo::Time const& value) { times_[key_of(key)] = value; }

}  // namespace quarlo::mock
