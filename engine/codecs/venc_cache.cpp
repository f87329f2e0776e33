/*
 * Lends encoders out by settings key and takes them back, so that a new window can start in an
 * encoder that is already open. An encoder in the pool sits in either the busy or the idle list of
 * its key's entry; idle_count, busy_count and idle_order mirror those lists, so all of them change
 * together under the one lock. get moves an encoder to busy and wraps it in a Ref, whose
 * destructor calls idle to move it back and wake the threads waiting for room.
 */
#include "codecs/venc_cache.h"

#include <cstdint>
#include <list>
#include <map>

#include <json/json.h>

#include "core/exception.h"
#include "core/quarlo_queue.h"

class VEncCache::Private {
public:
    // The encoders of one settings key. Nested, not file-local: a member of
    // a class with linkage must not use a file-local type.
    struct Entry {
        std::list<std::shared_ptr<VEnc>> busy_;
        std::list<std::shared_ptr<VEnc>> idle_;
    };

    // Gives a lent encoder back and wakes every waiter.
    void idle(std::string const& key, std::shared_ptr<VEnc> const& enc);
    // Drops the oldest idle encoder, waiting for one when none is idle.
    void purge_one(quarlo::unique_lock<Lock>& guard);

    Lock lock;
    quarlo::condition_variable condition;
    unsigned capacity = 0;
    unsigned idle_count = 0;
    unsigned busy_count = 0;
    std::map<std::string, Entry> entries;
    std::list<std::string> idle_order;  // one key per idle encoder, oldest first
};

void VEncCache::Private::idle(std::string const& key, std::shared_ptr<VEnc> const& enc) {
    quarlo::unique_lock<Lock> guard(lock);
    Entry& cache = entries[key];
    auto found = cache.busy_.begin();
    while (found != cache.busy_.end() && *found != enc) ++found;
    // An encoder that is not lent out under this key changes nothing, even where the assertion
    // lets execution go on; otherwise the counts would drift from the lists.
    QZ_ASSERT(found != cache.busy_.end());
    if (found == cache.busy_.end()) return;
    idle_order.push_back(key);
    cache.idle_.push_back(enc);
    cache.busy_.erase(found);
    ++idle_count;
    --busy_count;
    condition.notify_all();
}

// The wait gives up guard's lock, so a caller must read the counts again afterwards. A key without
// an idle encoder in its entry is passed over.
void VEncCache::Private::purge_one(quarlo::unique_lock<Lock>& guard) {
    while (idle_count == 0) condition.wait(guard, 0);
    for (auto it = idle_order.begin(); it != idle_order.end(); ++it) {
        auto entry = entries.find(*it);
        if (entry == entries.end() || entry->second.idle_.empty()) continue;
        entry->second.idle_.pop_front();
        --idle_count;
        idle_order.erase(it);
        return;
    }
}

VEncCache::Ref::Ref(Private* owner, std::string key, std::shared_ptr<VEnc> enc)
    : owner_(owner), key_(std::move(key)), enc_(std::move(enc)) {}

VEncCache::Ref::~Ref() {
    if (owner_ != nullptr) owner_->idle(key_, enc_);
}

VEncCache::VEncCache() : p_(new Private()) {}

VEncCache::~VEncCache() { delete p_; }

unsigned VEncCache::get_capacity() const {
    quarlo::unique_lock<Lock> guard(p_->lock);
    return p_->capacity;
}

unsigned VEncCache::idle_count() const {
    quarlo::unique_lock<Lock> guard(p_->lock);
    return p_->idle_count;
}

unsigned VEncCache::busy_count() const {
    quarlo::unique_lock<Lock> guard(p_->lock);
    return p_->busy_count;
}

void VEncCache::set_capacity(unsigned n) {
    quarlo::unique_lock<Lock> guard(p_->lock);
    // Stored before any waiting, so that get already obeys the new limit. Going from 4 to 2 with 1
    // idle and 3 busy drops the idle encoder, waits for one busy encoder to return and drops that
    // too.
    p_->capacity = n;
    while (p_->idle_count + p_->busy_count > p_->capacity) p_->purge_one(guard);
    // A larger pool may let waiting callers through.
    p_->condition.notify_all();
}

std::string VEncCache::key(VEncParams const& params) {
    Json::Value v(Json::objectValue);
    v["codecName"] = params.codecName != nullptr ? params.codecName : "";
    v["csp"] = quarlo::color_specs_to_str(params.outSpecs);
    v["encW"] = params.outSpecs.width;
    v["encH"] = params.outSpecs.height;
    v["kbps"] = params.kbps;
    v["overshoot"] = params.overshoot;
    v["fps"] = params.fps;
    v["timeBase"] = params.timeBase;
    v["secondsPerSlice"] = params.secondsPerSlice;
    v["maxBFrames"] = params.maxBFrames;
    v["gop"] = params.gop;
    v["profile"] = params.profile != nullptr ? params.profile : "";
    v["preset"] = params.preset != nullptr ? params.preset : "";
    v["passes"] = params.passes;
    // Compared by pointer: two records share a key only when they hold the same buffer reference.
    v["hw_frames_ctx"] = Json::UInt64(reinterpret_cast<uintptr_t>(params.hw_frames_ctx.get()));
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

std::shared_ptr<VEncCache::Ref> VEncCache::get(VEncParams const& params, VEncFactory& factory) {
    quarlo::unique_lock<Lock> guard(p_->lock);
    // Only busy encoders block a caller, since an idle one can be taken again or dropped to make
    // room.
    while (p_->busy_count >= p_->capacity) {
        // Nothing would ever wake a caller of an empty pool.
        if (p_->capacity == 0) throw new Error("VEncCache: the pool's capacity is 0, set it before asking for encoders");
        p_->condition.wait(guard, 0);
    }
    std::string const k = key(params);

    auto entry = p_->entries.find(k);
    if (entry != p_->entries.end() && !entry->second.idle_.empty()) {
        std::shared_ptr<VEnc> const enc = entry->second.idle_.front();
        // A refused encoder stays idle in the pool and a new one is made below; other idle
        // encoders of the key are not tried.
        if (factory.refurbish(enc, params)) {
            // The encoder taken is the oldest of its key, so the key's first place in idle_order
            // is the one that belongs to it.
            for (auto it = p_->idle_order.begin(); it != p_->idle_order.end(); ++it) {
                if (*it == k) {
                    p_->idle_order.erase(it);
                    break;
                }
            }
            entry->second.idle_.pop_front();
            entry->second.busy_.push_back(enc);
            --p_->idle_count;
            ++p_->busy_count;
            return std::make_shared<Ref>(p_, k, enc);
        }
    }

    // This never has to wait: fewer than capacity encoders are busy here, so a full pool has at
    // least one idle.
    if (p_->idle_count + p_->busy_count >= p_->capacity) p_->purge_one(guard);
    // Runs with the lock held, and is counted only afterwards, so an exception leaves the counts
    // correct.
    std::shared_ptr<VEnc> const enc = factory.create(params);
    if (!enc) return {};
    p_->entries[k].busy_.push_back(enc);
    ++p_->busy_count;
    return std::make_shared<Ref>(p_, k, enc);
}

VEncCache& get_nvenc_cache() {
    static VEncCache* cache = new VEncCache();
    return *cache;
}
