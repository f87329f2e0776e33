// Stream framing, the record type table, file and memory writers and readers,
// and the linked lists of the memory writer.
#include <endian.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "media/aplofile.h"

// ---- Linked lists -------------------------------------------------------------

namespace {

// List is unused in the body and comes first so that callers can name it and the node while Item
// is deduced. The node points at the item without owning it.
template <class List, class Node, class Item>
Node* node_new(Item* item) {
    Node* node = static_cast<Node*>(QuarloMalloc(sizeof(Node)));
    QZ_THROW_IF(!node);
    node->item = item;
    node->next = nullptr;
    return node;
}

// Keeps the rule that head and tail are both null or both set. The node's next must already be
// null, as node_new leaves it, because the node becomes the tail and its link is not reset here.
template <class List, class Node>
void list_add_node(List* list, Node* node) {
    if (list->head == nullptr) {
        list->head = list->tail = node;
    } else {
        list->tail->next = node;
        list->tail = node;
    }
}

// Unlinks the first node and frees it, but hands the item back to the caller, who then owns it.
// Null means the list is empty, which is what ends the loop in the memory writer's destructor.
template <class List, class Node, class Item>
Item* list_pop(List* list) {
    Node* node = list->head;
    if (node == nullptr) return nullptr;
    list->head = node->next;
    // tail would otherwise point at the freed node, and AddData reads slabs.tail without looking
    // at head.
    if (list->head == nullptr) list->tail = nullptr;
    Item* item = node->item;
    QuarloFree(node);
    return item;
}

// Keeps the nodes for which fn returns true and unlinks the rest; the item of a dropped node is
// not freed here, so fn must deal with it. With A, B, C and fn refusing B and C, A is linked to C
// first, then C's removal leaves A as both head and tail.
template <class List, class Node, class Item>
void list_iterate(List* list, bool (*fn)(Item*, void*), void* ctx) {
    Node* prev = nullptr;
    Node* node = list->head;
    while (node != nullptr) {
        Node* next = node->next;
        if (fn(node->item, ctx)) {
            prev = node;
        } else {
            if (prev == nullptr) list->head = next;
            else prev->next = next;
            if (list->tail == node) list->tail = prev;
            QuarloFree(node);
        }
        node = next;
    }
}

}  // namespace

#define AP_DEFINE_LIST(Prefix, Item)                                                      \
    void Prefix##ListInit(Prefix##List* list) { list->head = list->tail = nullptr; }      \
    Prefix##Node* Prefix##NodeNew(Item* item) {                                           \
        return node_new<Prefix##List, Prefix##Node>(item);                                \
    }                                                                                     \
    void Prefix##ListAddNode(Prefix##List* list, Prefix##Node* node) { list_add_node(list, node); } \
    Prefix##Node* Prefix##ListAppend(Prefix##List* list, Item* item) {                    \
        Prefix##Node* node = Prefix##NodeNew(item);                                       \
        Prefix##ListAddNode(list, node);                                                  \
        return node;                                                                      \
    }                                                                                     \
    Item* Prefix##ListPop(Prefix##List* list) { return list_pop<Prefix##List, Prefix##Node, Item>(list); } \
    void Prefix##ListIterate(Prefix##List* list, bool (*fn)(Item*, void*), void* ctx) {  \
        list_iterate<Prefix##List, Prefix##Node, Item>(list, fn, ctx);                    \
    }

AP_DEFINE_LIST(APFrame, APFrame)
AP_DEFINE_LIST(APBreakInfo, APBreakInfo)
AP_DEFINE_LIST(APMemorySlab, APMemorySlab)

#undef AP_DEFINE_LIST

// ---- Writers ------------------------------------------------------------------

void APWriter::WriteHeader() {
    W16(AP_TYPE_HEADER);
    // Payload length: 4 bytes of magic and 2 of version. NextObject refuses a record whose length
    // differs from what its fields take, so this number changes with the fields.
    W32(6);
    W32(APHeader::kMagic);
    W16(4);
    version = 4;
}

void APWriter::WriteTimeMarker(int64_t start, int64_t end) {
    W16(AP_TYPE_TIME_MARKER);
    W32(16);
    WI64(start);
    WI64(end);
}

APFileWriter::APFileWriter(char const* path) {
    f = fopen(path, "wb");
    QZ_THROW_IF(!f);
}

APFileWriter::~APFileWriter() {
    try {
        Close();
    } catch (Error* e) {
        // Already logged by the failure itself; a destructor must not throw.
        delete e;
    }
}

void APFileWriter::W8(uint8_t v) { QZ_THROW_IF(fwrite(&v, 1, 1, f) != 1); }

void APFileWriter::W16(uint16_t v) {
    // Stored little-endian, so the file reads the same whatever the host's byte order.
    v = htole16(v);
    QZ_THROW_IF(fwrite(&v, 1, 2, f) != 2);
}

void APFileWriter::W32(uint32_t v) {
    v = htole32(v);
    QZ_THROW_IF(fwrite(&v, 1, 4, f) != 4);
}

void APFileWriter::W64(uint64_t v) {
    v = htole64(v);
    QZ_THROW_IF(fwrite(&v, 1, 8, f) != 8);
}

void APFileWriter::WI64(int64_t value) {
    // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes and RI64 gets
    // it back.
    uint64_t v = htole64(static_cast<uint64_t>(value));
    QZ_THROW_IF(fwrite(&v, 1, 8, f) != 8);
}

void APFileWriter::WN(unsigned char const* v, int vLen) {
    if (vLen <= 0) return;
    QZ_THROW_IF((int)fwrite(v, 1, vLen, f) != vLen);
}

void APFileWriter::Close() {
    if (this->f == nullptr) return;
    // The file is forgotten even when closing fails: the handle is gone.
    FILE* f = this->f;
    this->f = nullptr;
    // fclose flushes what stdio still buffers, so a full disk may only show up here. A caller that
    // must know calls Close itself, since the destructor swallows the error.
    QZ_THROW_IF(fclose(f));
}

APMemoryWriter::APMemoryWriter() { APMemorySlabListInit(&slabs); }

// Each pop frees only the list node. The data block goes before the slab record because its
// pointer lives in the record.
APMemoryWriter::~APMemoryWriter() {
    while (APMemorySlab* slab = APMemorySlabListPop(&slabs)) {
        QuarloFree(slab->first);
        QuarloFree(slab);
    }
}

namespace {

// Writes the low byte first by shifting, whatever the host's byte order: 0x1234 becomes 0x34,
// 0x12.
template <class T>
void store_le(unsigned char* out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
}

// The inverse of store_le. Each byte is widened first, since an int cannot be shifted by 32 or
// more.
template <class T>
T load_le(unsigned char const* in) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<T>(v);
}

constexpr unsigned int kSlabSize = 1048576;

}  // namespace

void APMemoryWriter::W8(uint8_t v) { AddData(&v, 1); }

void APMemoryWriter::W16(uint16_t v) {
    unsigned char b[2];
    store_le(b, v);
    AddData(b, sizeof b);
}

void APMemoryWriter::W32(uint32_t v) {
    unsigned char b[4];
    store_le(b, v);
    AddData(b, sizeof b);
}

void APMemoryWriter::W64(uint64_t v) {
    unsigned char b[8];
    store_le(b, v);
    AddData(b, sizeof b);
}

void APMemoryWriter::WI64(int64_t v) { W64(static_cast<uint64_t>(v)); }

void APMemoryWriter::WN(unsigned char const* bytes, int n) {
    if (n > 0) AddData(bytes, static_cast<unsigned int>(n));
}

// Appends to the last slab, or to a new one when the bytes do not fit whole; a write is never
// split across slabs. With 1048570 bytes used of 1048576, a 10-byte write opens a new slab and the
// 6 spare bytes stay unused.
void APMemoryWriter::AddData(unsigned char const* bytes, unsigned int n) {
    if (n == 0) return;
    // totalBytes sizes the block of AllData: it must not wrap.
    QZ_THROW_IF(n > UINT32_MAX - totalBytes);
    APMemorySlab* tail = slabs.tail ? slabs.tail->item : nullptr;
    if (tail == nullptr || static_cast<uint64_t>(tail->end - tail->first) + n > static_cast<uint64_t>(tail->capacity)) {
        unsigned int capacity = std::max(n, kSlabSize);
        QZ_THROW_IF(capacity > INT32_MAX);
        auto* slab = static_cast<APMemorySlab*>(QuarloMalloc(sizeof(APMemorySlab)));
        slab->first = slab->end = static_cast<uint8_t*>(QuarloMalloc(capacity));
        slab->capacity = static_cast<int32_t>(capacity);
        APMemorySlabListAppend(&slabs, slab);
    }
    if (slabs.tail == nullptr) {
        log("Error: Unable to copy data, slabs.tail is null");
        return;
    }
    APMemorySlab* slab = slabs.tail->item;
    std::memcpy(slab->end, bytes, n);
    slab->end += n;
    totalBytes += n;
}

// Joins the slabs in list order into one block of totalBytes bytes, copying only the used part of
// each. The writer keeps its slabs; the block comes from QuarloMalloc and belongs to the caller.
unsigned char* APMemoryWriter::AllData() {
    auto* all = static_cast<unsigned char*>(QuarloMalloc(totalBytes));
    unsigned char* out = all;
    for (APMemorySlabNode* node = slabs.head; node != nullptr; node = node->next) {
        size_t used = static_cast<size_t>(node->item->end - node->item->first);
        std::memcpy(out, node->item->first, used);
        out += used;
    }
    return all;
}

// ---- Readers ------------------------------------------------------------------

APBase* APReader::NextObject() {
    // A record is a 2-byte type, a 4-byte length and that many payload bytes. The loop steps over
    // types without a class and returns at the first one that has one, or null at the end of the
    // stream.
    for (;;) {
        int b0 = RC();
        // RC reports the end as -1 instead of failing, so a stream that stops before a record ends
        // normally. A second read is not tried once the first has hit the end.
        int b1 = b0 == -1 ? -1 : RC();
        if (b1 == -1) {
            if (payloadSizeMismatches > payloadSizeMismatchesReported) {
                log("Invalid payload size for %llu more frames, falling back to remainder of data",
                    static_cast<unsigned long long>(payloadSizeMismatches - payloadSizeMismatchesReported));
                payloadSizeMismatchesReported = payloadSizeMismatches;
            }
            return nullptr;
        }
        unsigned int type = static_cast<unsigned int>(b0) + 256 * static_cast<unsigned int>(b1);
        uint32_t length = R32();

        std::unique_ptr<APBase> object;
        switch (type) {
            case AP_TYPE_HEADER: object = std::make_unique<APHeader>(); break;
            case AP_TYPE_FRAME: object = std::make_unique<APFrame>(); break;
            case AP_TYPE_VIDEO_CODEC_INFO: object = std::make_unique<APVideoCodecInfo>(); break;
            case AP_TYPE_AUDIO_CODEC_INFO: object = std::make_unique<APAudioCodecInfo>(); break;
            case AP_TYPE_TIME_MARKER: object = std::make_unique<APTimeMarker>(); break;
            case AP_TYPE_CAPTION_INFO: object = std::make_unique<APCaptionInfo>(); break;
            case AP_TYPE_TIMED_METADATA_INFO: object = std::make_unique<APTimedMetadataInfo>(); break;
            case AP_TYPE_RAY_INFO: object = std::make_unique<APRayInfo>(); break;
            case AP_TYPE_VUSK_SEGMENT: object = std::make_unique<APVuskSegment>(); break;
            default: break;  // no class (break info is write-only): skipped
        }

        int p = Pos();
        if (object) object->Read(this, static_cast<int>(length));
        else Skip(length);
        int64_t consumed = static_cast<int64_t>(Pos()) - p;
        // The fields must use exactly the declared length, or the next record would be read from
        // the wrong place. If a record declared 16 bytes and its fields took 12, its last 4 bytes
        // would be taken for the next type and length.
        if (consumed != static_cast<int64_t>(length)) {
            QZ_FAIL("Unable to read the slice: a record of type %u declares %u bytes but its fields take %lld", type,
                    length, static_cast<long long>(consumed));
        }
        // The caller owns the returned object. A skipped type leaves object empty and the loop
        // goes on to the next record.
        if (object) return object.release();
    }
}

namespace {

// A counted read takes a non-negative count and pad whose sum fits an int.
void check_counts(int count, int pad) {
    // The sign tests come first so that INT32_MAX - pad cannot overflow; with a pad of 64 the
    // largest count is 2147483583.
    if (count < 0 || pad < 0 || count > INT32_MAX - pad) {
        QZ_FAIL("Unable to read the slice: a field declares %d bytes", count);
    }
}

// The stream ends before a field or record it declares: the slice is cut
// short (or its lengths are wrong). left < 0: a pipe, whose size is unknown.
[[noreturn]] void cut_short(unsigned long long wanted, long long at, long long left) {
    if (left < 0) QZ_FAIL("Unable to read the slice: it ends inside a record (%llu bytes wanted at byte %lld)", wanted, at);
    QZ_FAIL("Unable to read the slice: it ends inside a record (%llu bytes wanted at byte %lld, %lld left)", wanted, at,
            left);
}

}  // namespace

APFileReader::APFileReader(char const* path) {
    f = fopen(path, "rb");
    QZ_THROW_IF(!f);
}

APFileReader::~APFileReader() {
    try {
        Close();
    } catch (Error* e) {
        delete e;
    }
}

void APFileReader::Close() {
    if (this->f == nullptr) return;
    FILE* f = this->f;
    this->f = nullptr;
    QZ_THROW_IF(fclose(f));
}

// Bytes left in a regular file, 0 at or past its end, or -1 when that cannot be told: no open
// file, a pipe or device, or a failed ftell. Callers take -1 as a sign to read without a size
// check.
long APFileReader::remaining() {
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    long pos = ftell(f);
    if (pos < 0) return -1;
    return st.st_size > pos ? static_cast<long>(st.st_size - pos) : 0;
}

// Answers the end with -1 where the other file reads fail; NextObject needs that to tell a
// finished stream from a cut one.
int APFileReader::RC() {
    if (f == nullptr) return -1;
    int c = fgetc(f);
    if (c == EOF) return -1;
    ++pos_;
    return c;
}

uint8_t APFileReader::R8() {
    uint8_t temp;
    // What a short read got is all that was left.
    if (size_t got = fread(&temp, 1, 1, f); got != 1) cut_short(1, pos_, static_cast<long long>(got));
    // pos_ moves only after a full read, so a failure reports where the field starts.
    ++pos_;
    return temp;
}

uint16_t APFileReader::R16() {
    uint16_t temp;
    if (size_t got = fread(&temp, 1, 2, f); got != 2) cut_short(2, pos_, static_cast<long long>(got));
    pos_ += 2;
    return le16toh(temp);
}

uint32_t APFileReader::R32() {
    uint32_t temp;
    if (size_t got = fread(&temp, 1, 4, f); got != 4) cut_short(4, pos_, static_cast<long long>(got));
    pos_ += 4;
    return le32toh(temp);
}

uint64_t APFileReader::R64() {
    uint64_t temp;
    if (size_t got = fread(&temp, 1, 8, f); got != 8) cut_short(8, pos_, static_cast<long long>(got));
    pos_ += 8;
    return le64toh(temp);
}

int64_t APFileReader::RI64() { return static_cast<int64_t>(R64()); }

std::shared_ptr<Buffer> APFileReader::RN(int count, int pad) {
    check_counts(count, pad);
    // Null stands for no bytes and no pad. A count of 0 with a pad still gives a buffer,
    // zero-filled and with a size of 0.
    if (count + pad <= 0) return nullptr;
    long left = remaining();
    // The count is checked against the file before anything is allocated.
    if (left >= 0 && count > left) cut_short(static_cast<unsigned>(count), pos_, left);
    // A pipe or device has no size to check against: what arrives is staged
    // in bounded steps, so a count the input cannot back costs no more than
    // the bytes it has.
    std::vector<unsigned char> staged;
    if (left < 0) {
        // Grows by at most 1 MiB a turn: 2.5 MiB takes steps of 1, 1 and 0.5 MiB. A short read
        // trims staged to what came and ends the loop.
        while (static_cast<int>(staged.size()) < count) {
            size_t had = staged.size();
            size_t step = std::min<size_t>(static_cast<size_t>(count) - had, 1 << 20);
            staged.resize(had + step);
            size_t got = fread(staged.data() + had, 1, step, f);
            staged.resize(had + got);
            if (got != step) break;
        }
        if (static_cast<int>(staged.size()) != count) cut_short(static_cast<unsigned>(count), pos_, -1);
    }
    auto buff = std::make_shared<Buffer>(static_cast<size_t>(count + pad));
    QZ_THROW_IF(!buff);
    if (pad > 0) std::memset(buff->data + count, 0, static_cast<size_t>(pad));
    if (left < 0) {
        if (count > 0) std::memcpy(buff->data, staged.data(), static_cast<size_t>(count));
    } else if (count > 0 && static_cast<int>(fread(buff->data, 1, count, f)) != count) {
        cut_short(static_cast<unsigned>(count), pos_, left);
    }
    // size names the payload alone; the pad lies beyond it and is not counted. A count of 100 with
    // a pad of 64 allocates 164 bytes and reports 100.
    buff->size = static_cast<uint64_t>(count);
    pos_ += count;
    return buff;
}

// Counted, not asked of the stream: a pipe has no position to tell.
int APFileReader::Pos() { return f == nullptr ? 0 : static_cast<int>(pos_); }

void APFileReader::Skip(unsigned int n) {
    if (f == nullptr) return;
    long left = remaining();
    // A record cut short by the end of the file is a truncated stream.
    if (left >= 0) {
        // The length is compared first because fseek can move past the end of a file without an
        // error.
        if (n > static_cast<unsigned long>(left) || fseek(f, static_cast<long>(n), SEEK_CUR) != 0) {
            cut_short(n, pos_, left);
        }
    } else {
        // A pipe cannot seek: the bytes are read and dropped.
        unsigned char drop[4096];
        for (unsigned int done = 0; done < n;) {
            // The last step is capped so that no byte of the next record is consumed: 5000 is read
            // as 4096 and 904.
            size_t step = std::min<size_t>(sizeof drop, n - done);
            if (fread(drop, 1, step, f) != step) cut_short(n, pos_, -1);
            done += static_cast<unsigned int>(step);
        }
    }
    pos_ += n;
}

// With copy the reader works on its own duplicate; without it, data stays the caller's and must
// outlive the reader.
APMemoryReader::APMemoryReader(unsigned char const* data, unsigned int size, bool copy) : size(size) {
    if (copy) {
        this->buffer = static_cast<uint8_t const*>(memdup(data, size));
        QZ_THROW_IF(!this->buffer);
        owned = true;
    } else {
        this->buffer = data;
    }
    cursor = this->buffer;
}

APMemoryReader::~APMemoryReader() {
    if (owned) QuarloFree(const_cast<uint8_t*>(buffer));
}

// The fixed-size reads of this class go through here: check first, then decode byte by byte, which
// also suits unaligned data. cursor never passes buffer + size, so the subtraction cannot go below
// zero.
template <class T>
T APMemoryReader::take() {
    uint32_t left = size - static_cast<uint32_t>(Pos());
    if (sizeof(T) > left) cut_short(sizeof(T), Pos(), left);
    T v = load_le<T>(cursor);
    cursor += sizeof(T);
    return v;
}

int APMemoryReader::RC() {
    if (static_cast<uint32_t>(Pos()) >= size) return -1;
    return R8();
}

uint8_t APMemoryReader::R8() { return take<uint8_t>(); }
uint16_t APMemoryReader::R16() { return take<uint16_t>(); }
uint32_t APMemoryReader::R32() { return take<uint32_t>(); }
uint64_t APMemoryReader::R64() { return take<uint64_t>(); }
int64_t APMemoryReader::RI64() { return take<int64_t>(); }

std::shared_ptr<Buffer> APMemoryReader::RN(int count, int pad) {
    check_counts(count, pad);
    if (count + pad <= 0) return nullptr;
    uint32_t left = size - static_cast<uint32_t>(Pos());
    if (static_cast<uint32_t>(count) > left) cut_short(static_cast<unsigned>(count), Pos(), left);
    auto buff = std::make_shared<Buffer>(static_cast<size_t>(count + pad));
    QZ_THROW_IF(!buff);
    if (count > 0) std::memcpy(buff->data, cursor, static_cast<size_t>(count));
    if (pad > 0) std::memset(buff->data + count, 0, static_cast<size_t>(pad));
    buff->size = static_cast<uint64_t>(count);
    cursor += count;
    return buff;
}

void APMemoryReader::Skip(unsigned int n) {
    uint32_t left = size - static_cast<uint32_t>(Pos());
    // A record cut short by the end of the data is a truncated stream.
    if (n > left) cut_short(n, Pos(), left);
    cursor += n;
}
