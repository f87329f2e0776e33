// The encoder pool: lending, giving back, re-use of refurbished encoders,
// purging and waiting for a free place from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "codecs/venc.h"
#include "codecs/venc_cache.h"
#include "codecs/venc_x264.h"
#include "core/exception.h"
#include "support/test_support.h"

namespace {

// An encoder that does nothing and says whether it may be re-used.
class FakeEnc : public VEnc {
public:
    // The base gets index 0 and no queue, which is enough here because both encode methods are
    // empty and nothing is ever delivered.
    FakeEnc(VEncParams const& p, bool reusable) : VEnc(p, 0, nullptr), reusable_(reusable) {}
    bool Resume(VEncParams const& p, int index, Queue* queue) override {
        // The base takes the new settings, index and queue first and its own answer is dropped, so
        // the flag given at construction is the only thing that decides the result.
        VEnc::Resume(p, index, queue);
        return reusable_;
    }
    void Encode(std::shared_ptr<APFrame> const&) override {}
    int CodecId() override { return 0; }
    int Codec4CC() override { return 0; }
    int PixelFormat() override { return 0; }
    void encode_frame(std::shared_ptr<APFrame> const&) override {}

private:
    bool reusable_;
};

// Counts the calls of create, including those that return no encoder, so a test can tell a re-used
// encoder from a new one. The count is atomic because the pool may call create from several
// threads at once; make_none is a plain bool and has to be set before the factory is handed to the
// pool.
class FakeFactory : public VEncFactory {
public:
    explicit FakeFactory(bool reusable) : VEncFactory(0, nullptr), reusable_(reusable) {}
    std::shared_ptr<VEnc> create(VEncParams const& p) override {
        ++created;
        if (make_none) return {};
        return std::make_shared<FakeEnc>(p, reusable_);
    }
    std::atomic<int> created{0};
    bool make_none = false;

private:
    bool reusable_;
};

// Two results differ in the bit rate alone, so the tests use kbps as a short way to ask for the
// same key or another one.
VEncParams params_with_kbps(int kbps) {
    VEncParams p;
    p.codecName = "x264";
    p.kbps = kbps;
    p.preset = "veryfast";
    p.passes = 1;
    return p;
}

TEST(VEncCacheTest, KeyNamesEverySettingInOrder) {
    VEncParams p = params_with_kbps(3000);
    p.profile = "main";
    std::string const key = VEncCache::key(p);
    EXPECT_EQ(key.find('\n'), std::string::npos);
    std::string last;
    size_t at = 0;
    // The members are listed in alphabetical order, and those the helper doesn't set, such as encW
    // 1280 and fps 30, show the defaults of VEncParams.
    for (char const* member : {"\"codecName\":\"x264\"", "\"csp\":", "\"encH\":720", "\"encW\":1280", "\"fps\":30",
                               "\"gop\":0", "\"hw_frames_ctx\":0", "\"kbps\":3000", "\"maxBFrames\":0",
                               "\"overshoot\":2", "\"passes\":1", "\"preset\":\"veryfast\"", "\"profile\":\"main\"",
                               "\"secondsPerSlice\":4.09", "\"timeBase\":48000"}) {
        size_t const found = key.find(member);
        ASSERT_NE(found, std::string::npos) << member << " in " << key;
        // Each search starts at the front of the key, so a member that stands before its
        // predecessor is found at a smaller offset and fails here. The + 1 lets the first member
        // pass even at offset 0.
        EXPECT_GT(found + 1, at) << member << " out of order in " << key;
        at = found;
    }
    EXPECT_NE(VEncCache::key(params_with_kbps(3001)), key);
    // A copy of p with one field changed, so a different key can only come from the output width.
    VEncParams q = p;
    q.outSpecs.width = 640;
    EXPECT_NE(VEncCache::key(q), key);
}

TEST(VEncCacheTest, ReusesARefurbishedEncoderOfTheSameKey) {
    VEncCache cache;
    cache.set_capacity(2);
    FakeFactory factory(true);
    // A strong reference, unlike the weak ones in the tests about dropping: while it's held no new
    // encoder can get the same address, so equal pointers below do mean the same encoder.
    std::shared_ptr<VEnc> first;
    {
        auto ref = cache.get(params_with_kbps(1000), factory);
        ASSERT_TRUE(ref);
        first = ref->encoder();
        EXPECT_EQ(cache.busy_count(), 1u);
    }
    EXPECT_EQ(cache.idle_count(), 1u);
    EXPECT_EQ(cache.busy_count(), 0u);
    auto again = cache.get(params_with_kbps(1000), factory);
    EXPECT_EQ(again->encoder(), first);
    // Still one call of create, so the second get was served from the idle encoder, which also
    // left the idle list.
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(cache.idle_count(), 0u);
}

TEST(VEncCacheTest, X264EncodersAreNeverLentTwice) {
    VEncCache cache;
    cache.set_capacity(2);
    Queue q(10);
    VEncFactory factory(0, &q);
    // Weak, so that the test doesn't itself keep the encoder alive and expired() tells when the
    // pool let go of it.
    std::weak_ptr<VEnc> first;
    {
        auto ref = cache.get(params_with_kbps(1000), factory);
        ASSERT_TRUE(std::dynamic_pointer_cast<VEncX264>(ref->encoder()));
        first = ref->encoder();
    }
    auto second = cache.get(params_with_kbps(1000), factory);
    EXPECT_NE(second->encoder(), first.lock());
    // This also gives the comparison above its meaning: had the encoder been gone, lock() would
    // have returned null and differed from anything.
    EXPECT_FALSE(first.expired());  // still idle: the pool had room
    // With a capacity of 2, one idle and one busy encoder fill the pool. The third request can't
    // use the idle one, so that one is dropped to make room and two busy encoders remain.
    auto third = cache.get(params_with_kbps(1000), factory);
    EXPECT_TRUE(first.expired());  // the full pool dropped it
    EXPECT_EQ(cache.idle_count(), 0u);
    EXPECT_EQ(cache.busy_count(), 2u);
}

TEST(VEncCacheTest, CapacityOnePurgesAnIdleEncoderOfAnotherKey) {
    VEncCache cache;
    cache.set_capacity(1);
    FakeFactory factory(true);
    std::weak_ptr<VEnc> old;
    {
        auto ref = cache.get(params_with_kbps(1000), factory);
        old = ref->encoder();
    }
    EXPECT_EQ(cache.idle_count(), 1u);
    // The idle encoder takes up the only place although its key differs. The pool has to drop it
    // rather than wait, since no other thread exists that could free a place.
    auto ref = cache.get(params_with_kbps(2000), factory);
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(factory.created, 2);
    EXPECT_EQ(cache.idle_count(), 0u);
    EXPECT_EQ(cache.busy_count(), 1u);
}

TEST(VEncCacheTest, LoweringTheCapacityDropsTheOldestIdleEncoders) {
    VEncCache cache;
    cache.set_capacity(3);
    FakeFactory factory(true);
    std::weak_ptr<VEnc> a;
    std::weak_ptr<VEnc> b;
    std::weak_ptr<VEnc> c;
    {
        auto ra = cache.get(params_with_kbps(1), factory);
        auto rb = cache.get(params_with_kbps(2), factory);
        auto rc = cache.get(params_with_kbps(3), factory);
        a = ra->encoder();
        b = rb->encoder();
        c = rc->encoder();
        // Age counts from the release, not from the creation. The encoders are made in the order
        // a, b, c but given back as a, c, b, so shrinking to one place must leave b; by order of
        // creation c would have stayed.
        ra.reset();  // oldest idle
        rc.reset();
        rb.reset();
    }
    // The surplus is dropped within this call; no later get is needed to trigger it.
    cache.set_capacity(1);
    EXPECT_EQ(cache.get_capacity(), 1u);
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(c.expired());
    EXPECT_FALSE(b.expired());
    EXPECT_EQ(cache.idle_count(), 1u);
}

TEST(VEncCacheTest, AFactoryWithoutEncoderOrWithAnErrorChangesNothing) {
    VEncCache cache;
    // A single place makes a leak visible: if a failed get kept its place, the last get of this
    // test would find the pool full and wait with nobody to wake it.
    cache.set_capacity(1);
    FakeFactory none(true);
    none.make_none = true;
    EXPECT_FALSE(cache.get(params_with_kbps(1), none));
    EXPECT_EQ(cache.busy_count(), 0u);

    // The hardware-encoder probe asks for "h264_nvenc", which no factory makes.
    VEncFactory real(0, nullptr);
    VEncParams p = params_with_kbps(6000);
    p.codecName = "h264_nvenc";
    // The factory's exception passes through get to the caller, and the place reserved for the
    // encoder is free again afterwards.
    EXPECT_THROW(cache.get(p, real), std::runtime_error);
    EXPECT_EQ(cache.busy_count(), 0u);
    FakeFactory works(true);
    EXPECT_TRUE(cache.get(params_with_kbps(1), works));
}

TEST(VEncCacheTest, AnEmptyPoolRaisesInsteadOfWaitingForEver) {
    // The capacity is left unset on purpose. With no places at all no release could ever wake a
    // waiter, so get has to raise, and it does so before it asks the factory.
    VEncCache cache;
    FakeFactory factory(true);
    std::string const text = quarlo_test::error_text([&] { cache.get(params_with_kbps(1), factory); });
    EXPECT_NE(text.find("capacity is 0"), std::string::npos) << text;
    EXPECT_EQ(factory.created, 0);
}

TEST(VEncCacheTest, HardwarePoolIsOneForTheProcess) {
    EXPECT_EQ(&get_nvenc_cache(), &get_nvenc_cache());
    // Asked from another thread as well, which rules out one pool per thread.
    auto first = std::async(std::launch::async, [] { return &get_nvenc_cache(); });
    EXPECT_EQ(first.get(), &get_nvenc_cache());
}

TEST(VEncCacheMtTest, AFullPoolWaitsUntilARefIsReleased) {
    VEncCache cache;
    cache.set_capacity(2);
    FakeFactory factory(false);
    auto one = cache.get(params_with_kbps(1), factory);
    auto two = cache.get(params_with_kbps(2), factory);

    std::promise<void> started;
    // Atomic because this thread reads it while the third one may be writing it.
    std::atomic<bool> got{false};
    std::thread third([&] {
        // Signals only that the thread runs, not that it has reached get; the pause below gives it
        // time to arrive there. A slow thread makes the check weaker but can't make it fail.
        started.set_value();
        auto ref = cache.get(params_with_kbps(3), factory);
        got = static_cast<bool>(ref);
    });
    started.get_future().wait();
    // Nothing can let the third caller through until a place is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    // Still two: the waiter holds back before create is called, so no encoder beyond the capacity
    // is made in the meantime.
    EXPECT_EQ(factory.created, 2);

    // Released on this thread, given back on this thread; the waiter wakes.
    one.reset();
    third.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(factory.created, 3);
    EXPECT_EQ(cache.busy_count(), 1u);  // the third Ref ended with its thread
}

// Six threads compete for three places with four keys, as 1 + (t + i) % 4 runs from 1 to 4, so
// re-use, dropping and waiting can all occur. Each thread holds one Ref at a time; holding one
// while asking for another could leave all of them waiting. How many encoders get made depends on
// the timing and isn't checked.
TEST(VEncCacheMtTest, RefsReleasedOnManyThreadsKeepTheCountsRight) {
    VEncCache cache;
    cache.set_capacity(3);
    FakeFactory factory(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto ref = cache.get(params_with_kbps(1 + (t + i) % 4), factory);
                EXPECT_TRUE(ref);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(cache.busy_count(), 0u);
    EXPECT_LE(cache.idle_count(), 3u);
}

}  // namespace
