/*
 * Keeps byte blocks with their ownership and reads or writes them bit by bit. A Buffer owns,
 * borrows or views its bytes, and process-wide counters follow the owned ones. Bits moves one
 * cursor, pos, over an IMem store and checks ranges before touching it, since the stores
 * themselves check nothing. Over the null store the same writing code only measures its output.
 * BufferList queues shared buffers and can join them into one.
 */
#include "core/buffer.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "core/exception.h"
#include "core/mem.h"

namespace {

// Diagnostics only; atomic because buffers are released on many threads.
std::atomic<uint64_t> allocated{0};
std::atomic<uint64_t> freed{0};
std::atomic<uint64_t> bytesOutstanding{0};

// Overruns are reported in the assertion form, naming the violated condition.
#define BITS_FAIL(condition) QZ_FAIL("%s:%d, assertion failed: %s", __FILE__, __LINE__, condition)

// Shifts of 64 or more give 0: Write accepts runs of zero bits longer than 64.
inline unsigned long long shift_right(unsigned long long v, uint64_t n) { return n >= 64 ? 0 : v >> n; }

}  // namespace

// ---------------------------------------------------------------- Buffer

Buffer::Buffer(size_t n) : size(n), alloc(n) {
    // With n of 0 data stays null, but the buffer still counts as allocated.
    if (n > 0) data = static_cast<uint8_t*>(QuarloMalloc(n));
    counted_ = true;
    allocated.fetch_add(1, std::memory_order_relaxed);
    bytesOutstanding.fetch_add(n, std::memory_order_relaxed);
}

Buffer::Buffer(void* p, size_t n) : m_ownPointer(false), size(n), alloc(n), data(static_cast<uint8_t*>(p)) {}

// The range is not checked here: offset + n must lie within the parent. The view takes the data
// pointer as it is now, so the parent must not be cleared or reassigned while the view is in use.
Buffer::Buffer(std::shared_ptr<Buffer> const& parent_buffer, size_t offset, size_t n)
    : m_ownPointer(false),
      size(n),
      alloc(n),
      data(parent_buffer->data + offset),
      parent(parent_buffer),
      pts(parent_buffer->pts),
      dts(parent_buffer->dts),
      dur(parent_buffer->dur) {}

Buffer::Buffer(Buffer const& other) {
    *this = other;
    // Only a copy that owns its bytes is a buffer that will be counted as freed.
    if (m_ownPointer) {
        counted_ = true;
        allocated.fetch_add(1, std::memory_order_relaxed);
    }
}

Buffer& Buffer::operator=(Buffer const& other) {
    if (&other == this) return *this;
    // clear must still see the old ownership flag, which decides whether the old bytes are freed,
    // so m_ownPointer is overwritten only later.
    clear();
    if (other.m_ownPointer && other.data != nullptr && other.alloc > 0) {
        data = static_cast<uint8_t*>(QuarloMalloc(other.alloc));
        std::memcpy(data, other.data, other.alloc);
        bytesOutstanding.fetch_add(other.alloc, std::memory_order_relaxed);
    } else {
        data = other.data;
    }
    m_ownPointer = other.m_ownPointer;
    size = other.size;
    alloc = other.alloc;
    parent = other.parent;
    tag = other.tag;
    pts = other.pts;
    dts = other.dts;
    dur = other.dur;
    return *this;
}

Buffer::~Buffer() {
    clear();
    parent.reset();
}

void Buffer::clear() {
    // A second call finds null data, zero alloc and counted_ unset, so nothing is freed or counted
    // again.
    if (m_ownPointer) {
        if (data != nullptr) QuarloFree(data);
        bytesOutstanding.fetch_sub(alloc, std::memory_order_relaxed);
        if (counted_) freed.fetch_add(1, std::memory_order_relaxed);
        counted_ = false;
    }
    data = nullptr;
    size = 0;
    alloc = 0;
    tag = 0;
    parent.reset();
    pts = dts = dur = quarlo::Time();
}

void Buffer::take_custody(unsigned char* p, size_t n) {
    clear();
    // clear keeps the ownership flag, so a borrowing buffer, or one that has yielded custody,
    // fails here.
    QZ_ASSERT(m_ownPointer);
    m_ownPointer = true;
    data = p;
    size = n;
    alloc = n;
    counted_ = true;
    allocated.fetch_add(1, std::memory_order_relaxed);
    bytesOutstanding.fetch_add(n, std::memory_order_relaxed);
}

void Buffer::yield_custody() {
    // Only owned bytes were counted; a borrowing buffer has nothing to give up.
    if (m_ownPointer) {
        // Lowered before clear runs, which would otherwise free bytes that now belong to someone
        // else.
        m_ownPointer = false;
        bytesOutstanding.fetch_sub(alloc, std::memory_order_relaxed);
        if (counted_) freed.fetch_add(1, std::memory_order_relaxed);
        counted_ = false;
    }
    clear();
}

std::shared_ptr<Buffer> SubBuffer(std::shared_ptr<Buffer> const& parent, size_t offset, size_t n) {
    return std::make_shared<Buffer>(parent, offset, n);
}

void MemReport() {
    uintmax_t a = allocated.load(std::memory_order_relaxed);
    uintmax_t f = freed.load(std::memory_order_relaxed);
    uintmax_t bytes = bytesOutstanding.load(std::memory_order_relaxed);
    // a - f includes buffers still in use, not just lost ones. The counters are loaded one by one,
    // so buffers made or freed meanwhile can skew the figures.
    log("%ju buffers alloced, %ju buffers freed, %ju leaked %ju bytes outstanding (%juMB)", a, f, a - f, bytes,
        bytes >> 20);
}

// ---------------------------------------------------------------- memory under Bits

quarlo::IMem::~IMem() = default;

void quarlo::Mem::memcpy(unsigned long pos, void const* src, unsigned long n) { std::memcpy(data_ + pos, src, n); }

// ---------------------------------------------------------------- Bits

Bits::Bits() : mem(std::make_shared<quarlo::DevNull>()) {}

Bits::Bits(std::shared_ptr<Buffer> const& b) : buffer(b), mem(std::make_shared<quarlo::Mem>(b->data, b->size)) {}

Bits::Bits(void* p, size_t n)
    : buffer(std::make_shared<Buffer>(p, n)), mem(std::make_shared<quarlo::Mem>(buffer->data, buffer->size)) {}

bool Bits::has_enough_bits(int n) const {
    // A negative count is never satisfiable: it would move the cursor backwards.
    if (n < 0) return false;
    uint64_t total = len();
    // Subtracting from total, rather than adding to pos, cannot wrap. pos <= total has to be
    // tested first, because pos is public and may lie past the end.
    return pos <= total && static_cast<uint64_t>(n) <= total - pos;
}

bool Bits::has_enough_bytes(size_t n) const {
    uint64_t total = mem->size();
    uint64_t byte = pos / 8;
    return byte <= total && n <= total - byte;
}

uint64_t Bits::read_bits(int bits) {
    QZ_ASSERT(bits <= 64);
    if (!has_enough_bits(bits)) BITS_FAIL("has_enough_bits(bits)");
    if (bits == 0) return 0;

    unsigned off = static_cast<unsigned>(pos % 8);
    // Takes what it needs from the current byte, then whole bytes, then the top bits of the last
    // one. For 12 bits at pos 5 that is 3, then 8, then 1.
    int first = std::min(8 - static_cast<int>(off), bits);
    uint64_t result = (mem->peek(pos / 8) >> (8 - off - first)) & ((1u << first) - 1);
    pos += first;
    int left = bits - first;
    while (left >= 8) {
        result = (result << 8) | mem->peek(pos / 8);
        pos += 8;
        left -= 8;
    }
    if (left > 0) {
        result = (result << left) | (mem->peek(pos / 8) >> (8 - left));
        pos += left;
    }
    return result;
}

uint64_t Bits::peek(int bits) {
    uint64_t saved = pos;
    uint64_t value = read_bits(bits);
    pos = saved;
    return value;
}

void Bits::seek(unsigned long p) {
    // The end itself is allowed; reading there fails unless zero bits are asked for.
    if (!(p <= len())) BITS_FAIL("pos <= len()");
    pos = p;
}

bool Bits::expect(int n, unsigned long long v, char const* what) {
    uint64_t start = pos;
    unsigned long long got = read_bits(n);
    if (got != v) {
        log("expected %llu, got %llu, %d bits starting at pos %jd from %s", v, got, n, static_cast<intmax_t>(start),
            what);
    }
    return got == v;
}

std::shared_ptr<Buffer> Bits::read_string(size_t bytes) {
    if (!has_enough_bytes(bytes)) BITS_FAIL("has_enough_bytes(bytes)");
    std::shared_ptr<Buffer> result;
    if (buffer) {
        // The cursor must stand on a byte boundary, since pos / 8 drops any bit offset. The view
        // shares the bytes, so later writes to the buffer show through it.
        result = SubBuffer(buffer, pos / 8, bytes);
    } else {
        result = std::make_shared<Buffer>(bytes);
        if (bytes > 0) std::memset(result->data, 0, bytes);
    }
    pos += 8 * static_cast<uint64_t>(bytes);
    return result;
}

uint32_t Bits::read_ue() {
    uint64_t start = pos;
    int zeros = 0;
    while (read_bits(1) == 0) {
        // H.264 codes have at most 31 leading zeros; a longer run is corrupt
        // data (and over the null sink it would never end).
        if (++zeros > 31) QZ_FAIL("Exp-Golomb code with more than 31 leading zero bits at bit %ju", uintmax_t(start));
    }
    // A code of z zeros, a 1 and z more bits means 2^z - 1 plus those bits: 00101 gives 3 + 1 = 4.
    // With 31 zeros the largest result is 2^32 - 2, which still fits.
    uint32_t value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1);
    if (zeros > 0) value += static_cast<uint32_t>(read_bits(zeros));
    return value;
}

int32_t Bits::read_se() {
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2. The 64-bit k keeps k + 1 and the negation from overflowing.
    int64_t k = read_ue();
    if (k == 0) return 0;
    if (k % 2 == 1) return static_cast<int32_t>((k + 1) / 2);
    return static_cast<int32_t>(-(k / 2));
}

void Bits::Write(unsigned long long value, unsigned long bits) {
    uint64_t total = len();
    if (!(pos <= total && bits <= total - pos)) BITS_FAIL("has_enough_bits(bits)");
    if (bits == 0) return;
    // Bits above the field are dropped. A width of 64 needs no mask, and shifting by 64 would be
    // undefined.
    if (bits <= 63) value &= (1ULL << bits) - 1;

    uint64_t byte = pos / 8;
    unsigned off = static_cast<unsigned>(pos % 8);
    // Writing the 5 bits 10110 at pos 6 puts 10 into the low two bits of this byte, then 110 into
    // the top three of the next. The masks keep the neighbouring bits as they were.
    unsigned first = static_cast<unsigned>(std::min<uint64_t>(8 - off, bits));
    uint64_t rest = bits - first;
    unsigned shift = 8 - off - first;
    unsigned char mask = static_cast<unsigned char>(((1u << first) - 1) << shift);
    mem->poke(byte, static_cast<unsigned char>(mem->peek(byte) & ~mask));
    unsigned char top = static_cast<unsigned char>(((shift_right(value, rest) & 0xFF) << shift) & mask);
    mem->poke(byte, static_cast<unsigned char>(mem->peek(byte) | top));
    pos += first;

    while (rest >= 8) {
        rest -= 8;
        mem->poke(pos / 8, static_cast<unsigned char>(shift_right(value, rest) & 0xFF));
        pos += 8;
    }
    if (rest > 0) {
        byte = pos / 8;
        unsigned r = static_cast<unsigned>(rest);
        unsigned char low_mask = static_cast<unsigned char>(((1u << r) - 1) << (8 - r));
        mem->poke(byte, static_cast<unsigned char>(mem->peek(byte) & ~low_mask));
        unsigned char low = static_cast<unsigned char>((value & ((1u << r) - 1)) << (8 - r));
        mem->poke(byte, static_cast<unsigned char>(mem->peek(byte) | low));
        pos += r;
    }
}

void Bits::WriteBytes(void const* p, size_t bytes) {
    if (bytes == 0) return;
    if (!has_enough_bytes(bytes)) BITS_FAIL("has_enough_bytes(bytes)");
    // Copies to the byte that holds pos, so the cursor must be byte-aligned.
    mem->memcpy(pos / 8, p, bytes);
    pos += 8 * static_cast<uint64_t>(bytes);
}

// ---------------------------------------------------------------- BufferList

void BufferList::Append(std::shared_ptr<Buffer> const& b) {
    buffers.push_back(b);
    // count mirrors buffers.size(), so the list should change only through Append, Push and Pop.
    ++count;
}

void BufferList::Push(std::shared_ptr<Buffer> const& b) {
    buffers.push_front(b);
    ++count;
}

std::shared_ptr<Buffer> BufferList::Pop() {
    if (buffers.empty()) return {};
    std::shared_ptr<Buffer> b = std::move(buffers.front());
    buffers.pop_front();
    --count;
    return b;
}

uint64_t BufferList::SizeSum() const {
    uint64_t sum = 0;
    for (auto const& b : buffers) sum += b->size;
    return sum;
}

std::shared_ptr<Buffer> BufferList::Merge() const {
    auto merged = std::make_shared<Buffer>(SizeSum());
    uint64_t at = 0;
    for (auto const& b : buffers) {
        // Empty buffers are skipped because their data may be null, which memcpy must not be
        // given.
        if (b->size > 0) std::memcpy(merged->data + at, b->data, b->size);
        at += b->size;
    }
    // Only bytes are joined; times and tags are not carried over.
    return merged;
}
