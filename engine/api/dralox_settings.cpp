// The settings store that hosts and tools read their user, API key and
// overrides from: values ranked by their source, the answer buffer of text
// reads (one per thread), and the process-wide store filled from the
// environment on first use.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/exception.h"
#include "vusk-dralox.h"

namespace {

constexpr SSSource kEnvironmentSource = 300;

// The last answer of cStrForKey on this thread, for every store together
// (C allocator), freed when the thread ends: an answer stays valid until
// the same thread reads again, whatever other threads read meanwhile.
struct AnswerBuffer {
    char* text = nullptr;
    ~AnswerBuffer() { std::free(text); }
};
thread_local AnswerBuffer answerBuffer;

DraloxSettings GlobalSS;
std::once_flag globalSettinsInited;

// The winning value of key, or null when the key holds nothing that ranks
// better than a default.
SSValue const* choose_setting(std::multimap<std::string, SSValue> const& values, char const* key) {
    SSValue const* best = nullptr;
    int32_t best_rank = INT32_MAX;  // the default's rank
    auto const range = values.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.rank < best_rank) {
            best = &it->second;
            best_rank = it->second.rank;
        }
    }
    return best;
}

// Copies text into this thread's answer buffer: the buffer, or null when
// it cannot be allocated.
char const* keep_answer(std::string const& text, char const* key) {
    std::free(answerBuffer.text);
    answerBuffer.text = static_cast<char*>(std::malloc(text.size() + 1));
    if (answerBuffer.text == nullptr) {
        elog("DraloxSettings: no memory for the answer of %s", key);
        return nullptr;
    }
    std::memcpy(answerBuffer.text, text.c_str(), text.size() + 1);
    return answerBuffer.text;
}

// Whether a set call names a key (and a text, for texts); logs what is
// missing by the key's name only: values may be secrets.
bool setting_can_store(char const* call, char const* key, bool has_value) {
    if (key == nullptr) {
        elog("DraloxSettings::%s: a key is required", call);
        return false;
    }
    if (!has_value) {
        elog("DraloxSettings::%s: a value is required for %s", call, key);
        return false;
    }
    return true;
}

// A value of kind with its source and the source's rank.
SSValue ranked_setting(SSSource source, int kind, int64_t number, char const* text) {
    SSValue v;
    v.i = number;
    v.s = text;
    v.source = source;
    v.rank = DraloxSettings::priorityForSource(source);
    v.kind = kind;
    return v;
}

// An environment variable that is set and not empty, or null.
char const* setting_env_text(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

int64_t SSValue::getInt() const {
    if (kind != kText) return i;
    std::puts("warning, returning int stored as a string, data could be not great...");
    // strtoll takes leading blanks and a sign, stops at the first other
    // character, gives 0 without digits and saturates on overflow.
    return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

std::string SSValue::getString() const {
    switch (kind) {
    case kSigned:
        return std::to_string(i);
    case kUnsigned:
        return std::to_string(static_cast<uint64_t>(i));
    default:
        return s;
    }
}

void DraloxSettings::setCStrForKey(char const* value, char const* key, SSSource source) {
    if (!setting_can_store("setCStrForKey", key, value != nullptr)) return;
    values_.emplace(key, ranked_setting(source, SSValue::kText, 0, value));
}

void DraloxSettings::setSignedIntForKey(int64_t value, char const* key, SSSource source) {
    if (!setting_can_store("setSignedIntForKey", key, true)) return;
    values_.emplace(key, ranked_setting(source, SSValue::kSigned, value, ""));
}

void DraloxSettings::setUnsignedIntForKey(uint64_t value, char const* key, SSSource source) {
    if (!setting_can_store("setUnsignedIntForKey", key, true)) return;
    // Kept in the signed field; the kind says how to read it back.
    values_.emplace(key, ranked_setting(source, SSValue::kUnsigned, static_cast<int64_t>(value), ""));
}

int64_t DraloxSettings::intForKey(char const* key, int64_t def) {
    if (key == nullptr) return def;
    SSValue const* chosen = choose_setting(values_, key);
    return chosen != nullptr ? chosen->getInt() : def;
}

char const* DraloxSettings::cStrForKey(char const* key, char const* def) {
    SSValue const* chosen = key != nullptr ? choose_setting(values_, key) : nullptr;
    if (chosen == nullptr && def == nullptr) return nullptr;
    return keep_answer(chosen != nullptr ? chosen->getString() : std::string(def), key != nullptr ? key : "(null)");
}

void DraloxSettings::registerAliasForKey(char const* key, char const* alias) {
    if (key == nullptr || alias == nullptr) {
        elog("DraloxSettings::registerAliasForKey: a key and an alias are required");
        return;
    }
    aliases_[key] = alias;
}

char const* DraloxSettings::aliasForKey(char const*, char const* key) const {
    if (key == nullptr) return nullptr;
    auto const found = aliases_.find(key);
    return found != aliases_.end() ? found->second.c_str() : key;
}

int32_t DraloxSettings::priorityForSource(SSSource source) {
    if (source == 150) return 500;
    if (source == 100) return 100;
    return source;
}

void DraloxSettings::settingsFromEnv() {
    if (char const* user = setting_env_text("DRALOX_USER")) setCStrForKey(user, "DRALOX_USERNAME", kEnvironmentSource);
    char const* key = setting_env_text("DRALOX_APIKEY");
    if (key == nullptr) key = setting_env_text("DRALOX_PASS");
    if (key != nullptr) setCStrForKey(key, "DRALOX_APIKEY", kEnvironmentSource);
}

void DraloxSettings::parseSettingsFromConfigFile(char const*) {}

DraloxSettings& GlobalDraloxSettings() {
    std::call_once(globalSettinsInited, [] { GlobalSS.settingsFromEnv(); });
    return GlobalSS;
}
