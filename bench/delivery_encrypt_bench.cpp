// A 2 MiB slice through the slice cipher (AES-128-CBC, PKCS#7), encrypted and
// decrypted in place, next to memcpy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "delivery/encrypt.h"

namespace {

// 2 MiB is 2097152 bytes, a multiple of 16, so PKCS#7 adds a whole block and the cipher text is
// 2097168 bytes. That is why the buffers have 16 bytes to spare.
constexpr size_t kSliceBytes = 2u << 20;
unsigned char const kKey[16] = {0x6b, 0x33, 0x79, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
unsigned char const kIv[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

void BM_Memcpy2MiB(benchmark::State& state) {
    std::vector<unsigned char> src(kSliceBytes, 0x5a), dst(kSliceBytes + 16);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kSliceBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSliceBytes));
}

void BM_EncryptData2MiB(benchmark::State& state) {
    std::vector<unsigned char> src(kSliceBytes, 0x5a), buf(kSliceBytes + 16);
    for (auto _ : state) {
        // Encryption overwrites its input, so each round needs fresh plain text. This copy is
        // timed too; BM_Memcpy2MiB shows its share.
        memcpy(buf.data(), src.data(), kSliceBytes);
        benchmark::DoNotOptimize(EncryptData(buf.data(), kSliceBytes, kKey, kIv));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSliceBytes));
}

void BM_DecryptData2MiB(benchmark::State& state) {
    std::vector<unsigned char> cipher(kSliceBytes + 16, 0x5a), buf(kSliceBytes + 16);
    // Prepared once, outside the timed loop. n includes the padding block, and decryption needs
    // that full length.
    uint64_t const n = EncryptData(cipher.data(), kSliceBytes, kKey, kIv);
    for (auto _ : state) {
        memcpy(buf.data(), cipher.data(), n);
        benchmark::DoNotOptimize(DecryptData(buf.data(), n, kKey, kIv));
    }
    // Counts plain bytes without padding, so the three throughputs compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSliceBytes));
}

}  // namespace

BENCHMARK(BM_Memcpy2MiB);
BENCHMARK(BM_EncryptData2MiB);
BENCHMARK(BM_DecryptData2MiB);
