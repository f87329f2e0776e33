// The decoders' picture pool against FFmpeg's own buffers: the same
// pictures, buffers recycled, and pictures that outlive their decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <memory>
#include <string>
#include <vector>

#include "codecs/picture_pool.h"
#include "decoders_test_support.h"
#include "support/test_support.h"

namespace {

using decoders_test::Bytes;

// 4:2:2 at 10 bits in a size that is no multiple of 16: other plane sizes,
// line lengths and padding than the 4:2:0 stream's.
std::string pool_odd_422_h264() {
    // The chroma planes are 49 samples wide and the full 62 high. B-frames make decoding order
    // differ from display order, and aud=1 puts an access unit delimiter before each picture.
    return decoders_test::made_file("odd422.h264",
                                    "-f lavfi -i testsrc2=size=98x62:rate=30 -frames:v 10 -pix_fmt yuv422p10le "
                                    "-c:v libx264 -bf 2 -g 5 -x264-params aud=1 -f h264");
}

// The MD5 of a picture's visible samples, line by line.
std::string pool_picture_md5(AVFrame const& f) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    std::unique_ptr<AVMD5, decltype(&av_free)> md5(av_md5_alloc(), &av_free);
    av_md5_init(md5.get());
    // Rounds the depth up to whole bytes: 8 bits take one byte, 10 bits take two.
    int const bytes = (d->comp[0].depth + 7) / 8;
    for (int p = 0; p < 4 && f.data[p] != nullptr; ++p) {
        // Subsampled sizes round up, so an odd width keeps its last chroma column.
        int const w = p == 0 ? f.width : AV_CEIL_RSHIFT(f.width, d->log2_chroma_w);
        int const h = p == 0 ? f.height : AV_CEIL_RSHIFT(f.height, d->log2_chroma_h);
        // Steps by linesize but hashes just the visible width. Padding and line length may differ
        // between the pool's buffers and FFmpeg's, and must not change the sum.
        for (int y = 0; y < h; ++y) av_md5_update(md5.get(), f.data[p] + static_cast<ptrdiff_t>(y) * f.linesize[p], w * bytes);
    }
    uint8_t sum[16];
    av_md5_final(md5.get(), sum);
    std::string hex;
    for (uint8_t const b : sum) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Bridges FFmpeg's plain function pointer to the pool, which pool_decode has stored in opaque.
int pool_get_buffer(AVCodecContext* c, AVFrame* f, int flags) {
    return static_cast<quarlo::PicturePool*>(c->opaque)->get(c, f, flags);
}

// Owns the frames in kept and frees them at the end. Pass it by reference, as a copy would free
// the same frames twice.
struct PoolDecoded {
    std::vector<std::string> md5s;
    std::vector<AVFrame*> kept;  // when asked to keep them
    ~PoolDecoded() {
        for (AVFrame*& f : kept) av_frame_free(&f);
    }
};

// Decodes the stream's access units with threads, into pool's buffers when
// given; keeps every picture or lets each go once read.
void pool_decode(std::string const& path, int threads, quarlo::PicturePool* pool, bool keep, PoolDecoded& out) {
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    ASSERT_NE(c, nullptr);
    c->thread_count = threads;
    // All of this has to be set before avcodec_open2, because frame threading sets up its worker
    // contexts from this one when the codec is opened.
    if (pool != nullptr) {
        c->opaque = pool;
        c->get_buffer2 = pool_get_buffer;
        quarlo::mark_callbacks_thread_safe(c);
    }
    ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            out.md5s.push_back(pool_picture_md5(*f));
            if (keep) {
                // A clone is a new reference to the same buffer, not a copy of the samples, so the
                // pool cannot reuse that buffer while the clone lives.
                out.kept.push_back(av_frame_clone(f));
            }
            av_frame_unref(f);
        }
    };
    for (Bytes const& unit : decoders_test::access_units(vusk_test::read_file(path))) {
        ASSERT_EQ(av_new_packet(pkt, static_cast<int>(unit.size())), 0);
        std::copy(unit.begin(), unit.end(), pkt->data);
        // Each send is followed by receiving until the decoder has nothing ready, so it has room
        // for the next packet here.
        ASSERT_EQ(avcodec_send_packet(c, pkt), 0);
        av_packet_unref(pkt);
        receive();
    }
    // The null packet starts draining. Reordering and frame threads hold pictures back, and
    // without it the last ones would be missing.
    avcodec_send_packet(c, nullptr);
    receive();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
}

TEST(PicturePoolTest, PicturesEqualFfmpegsOwnBuffersForEveryLayoutAndThreadCount) {
    struct Case {
        char const* name;
        std::string (*stream)();
        int threads;
        size_t pictures;
    };
    Case const cases[] = {
        {"4:2:0 8-bit, one thread", decoders_test::small_h264, 1, 12},
        {"4:2:0 8-bit, frame threads", decoders_test::small_h264, 4, 12},
        {"4:2:2 10-bit odd size, B-frames, frame threads", pool_odd_422_h264, 3, 10},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        PoolDecoded own;
        PoolDecoded pooled;
        pool_decode(k.stream(), k.threads, nullptr, false, own);
        quarlo::PicturePool pool;
        pool_decode(k.stream(), k.threads, &pool, false, pooled);
        // Checks the count first, since two empty lists would also compare equal.
        ASSERT_EQ(own.md5s.size(), k.pictures);
        EXPECT_EQ(pooled.md5s, own.md5s);
        // Shows that the pictures really came from the pool and not from FFmpeg's default buffers.
        EXPECT_GT(pool.mapped_bytes(), 0u);
    }
}

TEST(PicturePoolTest, BuffersAreRecycledAndOutliveThePoolAndItsSizeChanges) {
    PoolDecoded own;
    pool_decode(decoders_test::small_h264(), 1, nullptr, false, own);

    auto pool = std::make_unique<quarlo::PicturePool>();
    // Released as read: the whole stream fits the first region.
    PoolDecoded once;
    pool_decode(decoders_test::small_h264(), 1, pool.get(), false, once);
    size_t const mapped = pool->mapped_bytes();
    // 2 << 20 is 2097152 bytes, or 2 MiB. Twelve pictures fit because each buffer goes back once
    // its picture has been hashed.
    EXPECT_EQ(mapped, size_t{2} << 20);
    PoolDecoded again;
    // A second decoder with two threads has to manage with the region already mapped.
    pool_decode(decoders_test::small_h264(), 2, pool.get(), false, again);
    EXPECT_EQ(pool->mapped_bytes(), mapped);
    EXPECT_EQ(again.md5s, own.md5s);

    // Another size takes new regions; pictures of both are held past the pool.
    PoolDecoded kept;
    pool_decode(decoders_test::small_h264(), 2, pool.get(), true, kept);
    PoolDecoded odd;
    pool_decode(pool_odd_422_h264(), 2, pool.get(), true, odd);
    EXPECT_EQ(odd.md5s.size(), 10u);
    // The pool goes while pictures of both sizes still refer to its buffers. They are hashed again
    // below and released later still, when kept and odd are destroyed.
    pool.reset();
    ASSERT_EQ(kept.kept.size(), own.md5s.size());
    // A matching sum shows that no later picture was decoded into a buffer still held.
    for (size_t i = 0; i < kept.kept.size(); ++i) EXPECT_EQ(pool_picture_md5(*kept.kept[i]), own.md5s[i]) << i;
    for (size_t i = 0; i < odd.kept.size(); ++i) EXPECT_EQ(pool_picture_md5(*odd.kept[i]), odd.md5s[i]) << i;
}

}  // namespace
