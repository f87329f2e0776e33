// A bounded pool of video encoders keyed by their settings: a caller gets an
// idle encoder made for the same settings (when it accepts them again) or a
// new one from a factory, and waits while the pool's capacity is in use. The
// handle gives the encoder back when it is destroyed.
#pragma once

#include <memory>
#include <string>

#include "codecs/venc.h"

class VEncCache {
public:
    class Private;

    // One encoder lent out by the pool; destroying it (on any thread) makes
    // the encoder idle again. Must not outlive its pool.
    class Ref {
    public:
        Ref(Private* owner, std::string key, std::shared_ptr<VEnc> enc);
        ~Ref();
        Ref(Ref const&) = delete;
        Ref& operator=(Ref const&) = delete;

        std::shared_ptr<VEnc> const& encoder() const { return enc_; }
        VEnc* operator->() const { return enc_.get(); }
        std::string const& key() const { return key_; }

    private:
        Private* owner_;
        std::string key_;
        std::shared_ptr<VEnc> enc_;
    };

    // Capacity 0: set it before the first get.
    VEncCache();
    // Frees every pooled encoder; no Ref may be left.
    ~VEncCache();
    VEncCache(VEncCache const&) = delete;
    VEncCache& operator=(VEncCache const&) = delete;

    unsigned get_capacity() const;
    // Drops idle encoders while the pool holds more than n, waiting for busy
    // ones to come back when none is idle.
    void set_capacity(unsigned n);
    // An encoder for params: a refurbished idle one of the same key, else a
    // new one from factory (after dropping the oldest idle encoder when the
    // pool is full). Waits without limit while capacity encoders are busy.
    // Empty when the factory made none; the factory's exceptions pass through;
    // throws Error when the capacity is 0.
    std::shared_ptr<Ref> get(VEncParams const& params, VEncFactory& factory);

    // The key text of a settings record: compact JSON, members in key order.
    static std::string key(VEncParams const& params);
    // Idle and busy encoders now in the pool.
    unsigned idle_count() const;
    unsigned busy_count() const;

private:
    Private* p_;
};

// The process's pool of hardware encoders, made on first use and never freed.
VEncCache& get_nvenc_cache();
