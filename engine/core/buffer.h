// Shared byte blocks, big-endian bit access over them, and buffer lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "core/quarlo_time.h"

// A block of bytes held through std::shared_ptr<Buffer>. It owns its bytes
// (released with QuarloFree), borrows bytes that the caller keeps alive, or
// views a range of a parent buffer that it keeps alive.
class Buffer {
public:
    // Owning buffer of n uninitialised bytes (no allocation when n is 0).
    explicit Buffer(size_t n);
    // Borrowing buffer: p must outlive the buffer; nothing is freed.
    Buffer(void* p, size_t n);
    // View of [offset, offset + n) of parent; copies the parent's times.
    Buffer(std::shared_ptr<Buffer> const& parent, size_t offset, size_t n);
    // An owning source is deep-copied (its whole allocation); borrowed bytes
    // and views are shared.
    Buffer(Buffer const& other);
    Buffer& operator=(Buffer const& other);
    ~Buffer();

    // Releases owned bytes and resets everything but the ownership flag.
    void clear();
    // Adopts p (from QuarloMalloc, n > 0) as this buffer's owned bytes.
    void take_custody(unsigned char* p, size_t n);
    // Stops owning the bytes without freeing them; read data first.
    void yield_custody();

    bool m_ownPointer = true;
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint8_t* data = nullptr;
    std::shared_ptr<Buffer> parent;
    uint32_t tag = 0;
    quarlo::Time pts;  // presentation time of the bytes, for users that need it
    quarlo::Time dts;  // decoding time
    quarlo::Time dur;  // duration

private:
    // Set while this buffer's ownership is counted in `allocated`, so that
    // every counted ownership is counted as freed exactly once.
    bool counted_ = false;
};

std::shared_ptr<Buffer> SubBuffer(std::shared_ptr<Buffer> const& parent, size_t offset, size_t n);

// Logs the process-wide buffer counters at normal level.
void MemReport();

namespace quarlo {

// Byte store under Bits.
class IMem {
public:
    virtual ~IMem();
    virtual unsigned long size() const = 0;
    virtual unsigned char peek(unsigned long pos) const = 0;
    virtual void poke(unsigned long pos, unsigned char value) = 0;
    virtual void memcpy(unsigned long pos, void const* src, unsigned long n) = 0;
};

// Bytes of a buffer, as they were when the reader was made. Callers check ranges.
class Mem : public IMem {
public:
    Mem(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    unsigned long size() const override { return size_; }
    unsigned char peek(unsigned long pos) const override { return data_[pos]; }
    void poke(unsigned long pos, unsigned char value) override { data_[pos] = value; }
    void memcpy(unsigned long pos, void const* src, unsigned long n) override;

private:
    uint8_t* data_;
    uint64_t size_;
};

// A sink that reads zeros and drops writes: the largest byte count whose bit
// count still fits in 64 bits, so a writer run over it measures its output.
class DevNull : public IMem {
public:
    unsigned long size() const override { return 0x1FFFFFFFFFFFFFFFUL; }
    unsigned char peek(unsigned long) const override { return 0; }
    void poke(unsigned long, unsigned char) override {}
    void memcpy(unsigned long, void const*, unsigned long) override {}
};

}  // namespace quarlo

// Reads and writes bits most significant first; bit 0 is the top bit of byte 0.
// Copies are independent cursors over the same bytes.
class Bits {
public:
    // Measuring writer over a null sink.
    Bits();
    // Over b's bytes as they are now (b must not be null).
    explicit Bits(std::shared_ptr<Buffer> const& b);
    // Over n bytes at p that the caller keeps alive.
    Bits(void* p, size_t n);

    uint64_t len() const { return static_cast<uint64_t>(mem->size()) * 8; }
    bool has_enough_bits(int n) const;
    bool has_enough_bytes(size_t n) const;

    uint64_t read_bits(int n);
    uint64_t peek(int n);
    void seek(unsigned long p);
    // Reads n bits; logs when they differ from v. True when equal.
    bool expect(int n, unsigned long long v, char const* what);
    // The next n bytes as a view of the buffer (zeros in measuring mode).
    std::shared_ptr<Buffer> read_string(size_t n);
    uint32_t read_ue();
    int32_t read_se();

    void Write(unsigned long long value, unsigned long n);
    void WriteBytes(void const* p, size_t n);

    std::shared_ptr<Buffer> buffer;
    std::shared_ptr<quarlo::IMem> mem;
    uint64_t pos = 0;
};

class BufferList {
public:
    BufferList() = default;

    void Append(std::shared_ptr<Buffer> const& b);
    void Push(std::shared_ptr<Buffer> const& b);
    // The first buffer, removed; empty when the list is empty.
    std::shared_ptr<Buffer> Pop();
    uint64_t SizeSum() const;
    // One new owning buffer with every buffer's bytes in order.
    std::shared_ptr<Buffer> Merge() const;

    std::list<std::shared_ptr<Buffer>> buffers;
    uint64_t count = 0;
};
