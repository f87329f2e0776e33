// UDP capture: the readers that take datagrams off the input's multicast
// group, and the rolling temporary files behind the trailing capture.
#include "control/capture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"

namespace {

// Files are only ever made here, never opened where they may already be:
// a file or link planted at the name is neither followed nor overwritten.
FILE* capture_create(std::string const& name) {
    int const fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        close(fd);
        unlink(name.c_str());
    }
    return file;
}

// A new private file next to path ("<path>.XXXXXX"), named in tmp; the
// capture goes there and moves to path once complete (capture_publish).
FILE* capture_create_beside(std::string const& path, std::string& tmp) {
    std::vector<char> name(path.begin(), path.end());
    for (char c : std::string(".XXXXXX")) name.push_back(c);
    name.push_back('\0');
    int const fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    tmp = name.data();
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        close(fd);
        unlink(tmp.c_str());
    }
    return file;
}

// Closes the file made by capture_create_beside and puts it in place of path
// (whatever is at path, a link too, is replaced, never written through).
bool capture_publish(FILE* file, std::string const& tmp, std::string const& path) {
    bool ok = fclose(file) == 0;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// SimpleDataWriter

SimpleDataWriter::SimpleDataWriter(void* data, int32_t length) : data_(data), length_(length) {}

SimpleDataWriter::~SimpleDataWriter() { free(data_); }

bool SimpleDataWriter::Write(FILE* file) {
    if (length_ <= 0 || data_ == nullptr) return true;
    return fwrite(data_, 1, static_cast<size_t>(length_), file) == static_cast<size_t>(length_);
}

// ---------------------------------------------------------------------------
// MovingWindowWriter

MovingWindowWriter::MovingWindowWriter(char const* path, int32_t file_duration, int32_t window,
                                       std::function<int64_t()> clock)
    : path_(path != nullptr ? path : ""),
      window_(window),
      file_duration_(file_duration),
      clock_(clock ? std::move(clock) : [] { return Now(); }) {}

MovingWindowWriter::~MovingWindowWriter() {
    running_ = false;
    if (writer_thread_) writer_thread_->Join(0);
    if (manager_thread_) manager_thread_->Join(0);
    // Blocks still queued are dropped with the writer.
    while (queue_.Count() > 0) delete static_cast<DataWriter*>(queue_.Get(-1));
}

int64_t MovingWindowWriter::NowSeconds() const { return clock_() / 1000000; }

// "<path>.<start>.tmp", created here; a second file started within the same
// second gets a sequence number, so that it never replaces one still holding
// data, and so does a name something else already holds.
FILE* MovingWindowWriter::CreateTemp(int64_t start, std::string& name) const {
    for (int n = 0; n < 1000; ++n) {
        name = n == 0 ? qz_strfmt("%s.%lld.tmp", path_.c_str(), static_cast<long long>(start))
                      : qz_strfmt("%s.%lld.%d.tmp", path_.c_str(), static_cast<long long>(start), n);
        bool taken = name == file_name_;
        for (TempFile const& f : closed_) taken = taken || f.name == name;
        if (taken) continue;
        FILE* file = capture_create(name);
        if (file != nullptr || errno != EEXIST) return file;
        elog("[FileWriter]%s already exists; left alone", name.c_str());
    }
    errno = EEXIST;
    return nullptr;
}

bool MovingWindowWriter::NewFile() {
    std::lock_guard<std::mutex> guard(switch_mutex_);
    return NewFileLocked();
}

bool MovingWindowWriter::NewFileLocked() {
    if (!threads_started_) {
        threads_started_ = true;
        writer_thread_ = std::make_unique<Thread>(&MovingWindowWriter::WriterMain, this);
        writer_thread_->SetName("MovingWindowWriter::writerThread");
        writer_thread_->Start();
        manager_thread_ = std::make_unique<Thread>(&MovingWindowWriter::ManagerMain, this);
        manager_thread_->SetName("MovingWindowWriter::managerThread");
        manager_thread_->Start();
    }
    int64_t const start = NowSeconds();
    std::string name;
    FILE* file = CreateTemp(start, name);
    if (file == nullptr) {
        elog("[FileWriter]Failed to open %s: %s", name.c_str(), strerror(errno));
        failed_ = true;
        return false;
    }
    FILE* previous = nullptr;
    {
        std::lock_guard<std::mutex> data(data_mutex_);
        previous = file_;
        file_ = file;
        if (header_ && !header_->Write(file)) {
            elog("[FileWriter]Failed to write %s", name.c_str());
            failed_ = true;
        }
    }
    if (previous != nullptr) {
        closed_.push_back(TempFile{file_id_, file_start_.load(), start, file_name_});
        if (fclose(previous) != 0) {
            elog("[FileWriter]Failed to close file %s", file_name_.c_str());
            failed_ = true;
        }
    }
    file_name_ = std::move(name);
    ++file_id_;
    file_start_ = start;
    return true;
}

void MovingWindowWriter::WriteData(void* data, int32_t length) { WriteData(new SimpleDataWriter(data, length)); }

void MovingWindowWriter::WriteData(DataWriter* writer) {
    if (writer == nullptr) return;
    queue_.Put(writer, 0);
}

void MovingWindowWriter::HeaderData(void* data, int32_t length) {
    std::lock_guard<std::mutex> data_guard(data_mutex_);
    if (header_) {
        free(data);
        return;
    }
    header_ = std::make_unique<SimpleDataWriter>(data, length);
}

void MovingWindowWriter::WriteFile() {
    if (!dump_lock_.Acquire(10)) {
        log("[FileWriter]Currently Writing");
        return;
    }
    if (file_start_.load() < 1) {
        log("[FileWriter] No data");
        dump_lock_.Release();
        return;
    }
    {
        // The file being closed is the newest to dump; the window ends at the
        // new file's start. One hold of the lock, so that a rotation by the
        // manager cannot come in between.
        std::lock_guard<std::mutex> guard(switch_mutex_);
        uint64_t const newest = file_id_;
        if (!NewFileLocked()) {
            // The current file goes on; this dump cannot be made.
            dump_lock_.Release();
            return;
        }
        dump_until_ = newest;
        dump_since_ = file_start_.load() - window_;
        dump_pending_ = true;
    }
    log("[FileWriter]Write scheduled");
}

void* MovingWindowWriter::WriterMain(void* self) {
    static_cast<MovingWindowWriter*>(self)->WriterLoop();
    return nullptr;
}

void* MovingWindowWriter::ManagerMain(void* self) {
    static_cast<MovingWindowWriter*>(self)->ManagerLoop();
    return nullptr;
}

void MovingWindowWriter::WriterLoop() {
    while (running_) {
        auto* item = static_cast<DataWriter*>(queue_.Get(100));
        if (item == nullptr) continue;
        {
            std::lock_guard<std::mutex> data(data_mutex_);
            if (file_ != nullptr && !failed_ && !item->Write(file_)) {
                elog("[FileWriter]Failed to write %s: %s", path_.c_str(), strerror(errno));
                failed_ = true;
            }
        }
        delete item;
    }
}

// Copies every closed file of the pending dump that holds part of the window
// into the capture file, oldest first. Only this thread removes closed files,
// so the copied list stays valid without the lock.
void MovingWindowWriter::Dump() {
    std::vector<TempFile> files;
    {
        std::lock_guard<std::mutex> guard(switch_mutex_);
        for (TempFile const& f : closed_) {
            if (f.id <= dump_until_ && f.end > dump_since_) files.push_back(f);
        }
    }
    std::string tmp;
    FILE* out = capture_create_beside(path_, tmp);
    if (out == nullptr) {
        elog("[FileWriter]Failed to open %s: %s", path_.c_str(), strerror(errno));
    } else {
        std::vector<char> buffer(1 << 16);
        bool ok = true;
        for (TempFile const& f : files) {
            log("[FileWriter]Dumping %s -> %s", f.name.c_str(), path_.c_str());
            FILE* in = fopen(f.name.c_str(), "rb");
            if (in == nullptr) {
                elog("[FileWriter]Failed to open %s: %s", f.name.c_str(), strerror(errno));
                continue;
            }
            size_t n;
            while (ok && (n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
                ok = fwrite(buffer.data(), 1, n, out) == n;
            }
            fclose(in);
        }
        if (!ok) {
            fclose(out);
            unlink(tmp.c_str());
        } else {
            ok = capture_publish(out, tmp, path_);
        }
        if (!ok) elog("[FileWriter]Failed to write %s", path_.c_str());
    }
    dump_pending_ = false;
    dump_lock_.Release();
}

// A closed file goes once all of it is older than the window: the file after
// it started at or before now - window.
void MovingWindowWriter::DeleteStale(int64_t now) {
    int64_t const limit = now - window_;
    for (;;) {
        TempFile oldest;
        {
            std::lock_guard<std::mutex> guard(switch_mutex_);
            if (closed_.empty() || closed_.front().end > limit) return;
            // A dump asked for since this loop looked keeps what it needs.
            if (dump_pending_ && closed_.front().end > dump_since_) return;
            oldest = closed_.front();
            closed_.pop_front();
        }
        log("[FileWriter]deleting old tempfile %s, stale by %lld-%lld=%lld seconds", oldest.name.c_str(),
            static_cast<long long>(limit), static_cast<long long>(oldest.start),
            static_cast<long long>(limit - oldest.start));
        if (remove(oldest.name.c_str()) != 0) elog("[FileWriter]failed to delete tempfile %s", oldest.name.c_str());
    }
}

void MovingWindowWriter::ManagerLoop() {
    while (running_) {
        if (dump_pending_) Dump();
        int64_t const now = NowSeconds();
        DeleteStale(now);
        if (!failed_ && now - file_start_.load() > file_duration_) NewFile();
        Sleep(file_duration_);
    }
    // Ending: the current file joins the closed ones, a pending dump is
    // written, then every temporary file goes.
    {
        std::lock_guard<std::mutex> guard(switch_mutex_);
        FILE* current = nullptr;
        {
            std::lock_guard<std::mutex> data(data_mutex_);
            current = file_;
            file_ = nullptr;
        }
        if (current != nullptr) {
            closed_.push_back(TempFile{file_id_, file_start_.load(), NowSeconds(), file_name_});
            file_name_.clear();
            if (fclose(current) != 0) elog("[FileWriter]Failed to close file %s", closed_.back().name.c_str());
        }
    }
    if (dump_pending_) Dump();
    std::lock_guard<std::mutex> guard(switch_mutex_);
    for (TempFile const& f : closed_) {
        log("[FileWriter]deleting tempfile %s", f.name.c_str());
        if (remove(f.name.c_str()) != 0) elog("[FileWriter]failed to delete tempfile %s", f.name.c_str());
    }
    closed_.clear();
}

// ---------------------------------------------------------------------------
// UdpCapture

UdpCapture::UdpCapture(std::string path) : path_(std::move(path)) {}

UdpCapture::~UdpCapture() { Stop(); }

void UdpCapture::Ip(char const* address) {
    address_ = address != nullptr ? address : "";
    configured_ = true;
}

void UdpCapture::Port(int port) {
    port_ = port;
    configured_ = true;
}

void UdpCapture::Stop() {
    running_ = false;
    Wait();
}

void UdpCapture::Wait() {
    std::unique_ptr<Thread> reader;
    {
        std::lock_guard<std::mutex> guard(reader_mutex_);
        reader = std::move(reader_);
    }
    if (reader) reader->Join(0);
}

void* UdpCapture::ReaderMain(void* self) {
    static_cast<UdpCapture*>(self)->Consumer();
    return nullptr;
}

void UdpCapture::StartReader(char const* name) {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    // A reader of an earlier capture has ended (the capture lock was free).
    if (reader_) reader_->Join(0);
    // Started again after an earlier capture ended: record again rather than
    // stopping after the first datagram.
    running_ = true;
    reader_ = std::make_unique<Thread>(&UdpCapture::ReaderMain, this);
    reader_->SetName(name);
    reader_->Start();
}

int UdpCapture::OpenSocket() {
    in_addr group{};
    bool const multicast = inet_pton(AF_INET, address_.c_str(), &group) == 1 && IN_MULTICAST(ntohl(group.s_addr));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) QZ_FAIL("[CAPTURE]Unable to open socket");
    try {
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) QZ_FAIL("[CAPTURE]Failed to reuse addr");
        timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
        if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
            QZ_FAIL("[CAPTURE]Failed to set receive time-out");
        }
        // Only the group asked for: bound to the group's address, no
        // datagrams of groups other sockets joined, no unicast to the port.
        int zero = 0;
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero)) != 0) {
            QZ_FAIL("[CAPTURE]Failed to limit the socket to its group");
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port_));
        local.sin_addr.s_addr = multicast ? group.s_addr : htonl(INADDR_ANY);
        if (port_ < 0 || port_ > 65535 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            QZ_FAIL("[CAPTURE]Failed to bind socket");
        }
        ip_mreq membership{};
        membership.imr_multiaddr = group;
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        if (!multicast || setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            QZ_FAIL("[CAPTURE]Failed to join multicast");
        }
        log("[CAPTURE]Multicast Mode");
    } catch (Error*) {
        close(s);
        throw;
    }
    return s;
}

int UdpCapture::Receive(int socket, unsigned char* buffer) {
    for (;;) {
        ssize_t n = recv(socket, buffer, kDatagramSize, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        QZ_FAIL("[CAPTURE]Failed to receive data");
    }
}

// ---------------------------------------------------------------------------
// TriggeredCapture

TriggeredCapture::TriggeredCapture(std::string path) : UdpCapture(std::move(path)) {}

TriggeredCapture::~TriggeredCapture() { Stop(); }

bool TriggeredCapture::Multicast() const { return !address_.empty() && address_ != "127.0.0.1"; }

bool TriggeredCapture::Start() {
    if (!configured_) {
        log("[CAPTURE]UDP configuration not initialized for capture.");
        return false;
    }
    if (!capture_lock_.Acquire(10)) {
        log("[CAPTURE]Already capturing. Wait till finished to start another capture.");
        return false;
    }
    if (processing_ && !Multicast()) {
        log("[CAPTURE]Cannot capture unicast simultaneous with processing. Use -mode udpcap");
        capture_lock_.Release();
        return false;
    }
    StartReader("TriggeredCapture::readerThread");
    return true;
}

void TriggeredCapture::Record(FILE* file, int socket) {
    std::vector<unsigned char> buffer(kDatagramSize);
    int64_t const start = MonotonicTime();
    int64_t const duration = static_cast<int64_t>(seconds_) * 1000000;
    int64_t last_progress = start;
    for (int64_t now = start; now - start < duration; now = MonotonicTime()) {
        // An empty datagram is no end of anything (anyone may send one): the
        // capture ends by its time or by Stop.
        int n = Receive(socket, buffer.data());
        if (n > 0 && fwrite(buffer.data(), 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
            QZ_FAIL("[CAPTURE]Unable to write capture file");
        }
        if (!running_) break;
        now = MonotonicTime();
        if (now - last_progress > 5000000) {
            last_progress = now;
            log("[CAPTURE]Saved %lld seconds", static_cast<long long>((now - start) / 1000000));
        }
    }
}

void TriggeredCapture::Consumer() {
    log("[CAPTURE] %s:%d -> %s", address_.c_str(), port_, path_.c_str());
    log("[CAPTURE]Starting capture for %d seconds", seconds_);
    FILE* file = nullptr;
    std::string tmp;
    int socket = -1;
    try {
        file = capture_create_beside(path_, tmp);
        if (file == nullptr) QZ_FAIL("[CAPTURE]Unable to open file for capture");
        socket = OpenSocket();
        Record(file, socket);
    } catch (Error* e) {
        // Already logged with its backtrace; this capture ends, the process goes on.
        delete e;
    }
    if (socket >= 0) close(socket);
    if (file != nullptr && !capture_publish(file, tmp, path_)) elog("[CAPTURE]Failed to close capture file");
    log("[CAPTURE]Capture Finished");
    running_ = false;
    capture_lock_.Release();
}

// ---------------------------------------------------------------------------
// TrailingCapture

TrailingCapture::TrailingCapture(std::string path) : UdpCapture(std::move(path)) {}

TrailingCapture::~TrailingCapture() { Stop(); }

bool TrailingCapture::Start() {
    if (address_ == "127.0.0.1") {
        log("[CAPTURE]Cannot capture unicast simultaneous with processing. Use -mode udpcap");
        return false;
    }
    if (capture_lock_.Acquire(10)) {
        StartReader("TrailingCapture::readerThread");
        return true;
    }
    // Already running: a second start writes out the window.
    Write();
    return true;
}

void TrailingCapture::Write() {
    log("[CAPTURE]Write scheduled");
    std::lock_guard<std::mutex> guard(writer_mutex_);
    if (writer_) writer_->WriteFile();
}

void TrailingCapture::Record(int socket) {
    std::vector<unsigned char> buffer(kDatagramSize);
    for (;;) {
        int n = Receive(socket, buffer.data());
        if (n > 0) {
            void* block = malloc(static_cast<size_t>(n));
            if (block == nullptr) QZ_FAIL("[CAPTURE]Out of memory");
            memcpy(block, buffer.data(), static_cast<size_t>(n));
            writer_->WriteData(block, n);
        }
        if (!running_) return;
        if (writer_->Failed()) QZ_FAIL("[CAPTURE]Unable to write the temporary files");
    }
}

void TrailingCapture::Consumer() {
    log("[CAPTURE] %s:%d -> %s", address_.c_str(), port_, path_.c_str());
    log("[CAPTURE]Starting trailing capture");
    auto writer = std::make_unique<MovingWindowWriter>(path_.c_str(), 20, seconds_);
    std::unique_ptr<MovingWindowWriter> previous;
    {
        // Only this thread replaces the writer, so it reads it without the lock.
        std::lock_guard<std::mutex> guard(writer_mutex_);
        previous = std::move(writer_);
        writer_ = std::move(writer);
    }
    previous.reset();
    int socket = -1;
    try {
        if (!writer_->NewFile()) QZ_FAIL("[CAPTURE]Unable to open the temporary file");
        socket = OpenSocket();
        Record(socket);
    } catch (Error* e) {
        // Already logged with its backtrace; this capture ends, the process goes on.
        delete e;
        running_ = false;
    }
    if (socket >= 0) close(socket);
    log("[CAPTURE]Capture Finished");
    capture_lock_.Release();
}
