// Diagnostic recording of the raw UDP (multicast MPEG-TS) input to a file:
// a triggered capture records the next N seconds; a trailing capture keeps
// rolling temporary files and, on request, writes out the last N seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/threadbase.h"

// One block of data waiting to be written by MovingWindowWriter's writer thread.
class DataWriter {
public:
    virtual ~DataWriter() = default;
    // Writes the whole block to file; false when the file took less.
    virtual bool Write(FILE* file) = 0;
};

// A malloc'd block, adopted and released with free.
class SimpleDataWriter : public DataWriter {
public:
    SimpleDataWriter(void* data, int32_t length);
    ~SimpleDataWriter() override;
    bool Write(FILE* file) override;

    SimpleDataWriter(SimpleDataWriter const&) = delete;
    SimpleDataWriter& operator=(SimpleDataWriter const&) = delete;

private:
    void* data_;
    int32_t length_;
};

// Rolling temporary files next to the capture file ("<path>.<unix seconds>.tmp"),
// each about file_duration seconds long, kept while they hold part of the last
// `window` seconds. Blocks are written on a writer thread; rotation, deletion
// and dumps happen on a manager thread. A file error is logged, stops the
// writing (Failed()) and never ends the process. Every file is made afresh
// (0600; a name already taken, a planted link too, is skipped), and a capture
// file is written beside its path and renamed onto it once complete.
class MovingWindowWriter {
public:
    static constexpr int kMaxQueued = 2000;

    // `clock` gives the wall clock in microseconds (the engine's corrected clock by default).
    MovingWindowWriter(char const* path, int32_t file_duration, int32_t window,
                       std::function<int64_t()> clock = {});
    // Stops both threads (without time limit), carries out a pending dump and
    // removes every temporary file.
    ~MovingWindowWriter();

    MovingWindowWriter(MovingWindowWriter const&) = delete;
    MovingWindowWriter& operator=(MovingWindowWriter const&) = delete;

    // Closes the current temporary file (it joins the closed files) and opens
    // a new one; the first call starts the threads. False (logged) when the
    // new file cannot be opened; the current file then stays.
    bool NewFile();
    // Adopts a malloc'd block; waits without limit while kMaxQueued blocks wait.
    void WriteData(void* data, int32_t length);
    // Adopts a ready writer, queued the same way.
    void WriteData(DataWriter* writer);
    // Adopts a malloc'd block written at the start of every temporary file;
    // only the first call counts.
    void HeaderData(void* data, int32_t length);
    // Asks for the last window (up to now) to be written into the capture
    // file; the manager thread carries it out. Refused (logged) while a dump
    // is pending or before the first temporary file.
    void WriteFile();

    // Start of the current temporary file in Unix seconds, 0 before the first.
    int64_t FileStart() const { return file_start_.load(); }
    // True from an accepted WriteFile until its dump is written.
    bool DumpPending() const { return dump_pending_.load(); }
    // True once a temporary file could not be opened or written.
    bool Failed() const { return failed_.load(); }

private:
    struct TempFile {
        uint64_t id;
        int64_t start;  // Unix seconds
        int64_t end;    // start of the file that followed it
        std::string name;
    };
    static void* WriterMain(void* self);
    static void* ManagerMain(void* self);
    bool NewFileLocked();  // switch_mutex_ held
    void WriterLoop();
    void ManagerLoop();
    void Dump();
    void DeleteStale(int64_t now);
    FILE* CreateTemp(int64_t start, std::string& name) const;
    int64_t NowSeconds() const;

    std::string path_;
    int32_t window_;
    int32_t file_duration_;
    std::atomic<bool> running_{true};
    std::function<int64_t()> clock_;
    std::unique_ptr<DataWriter> header_;  // guarded by data_mutex_
    std::unique_ptr<Thread> writer_thread_;
    Queue queue_{kMaxQueued};
    std::mutex data_mutex_;  // the current file and the header
    std::unique_ptr<Thread> manager_thread_;
    Lock dump_lock_;  // taken by WriteFile, released by the manager thread
    std::atomic<bool> dump_pending_{false};
    uint64_t dump_until_ = 0;  // id of the newest closed file to dump; guarded by switch_mutex_
    int64_t dump_since_ = 0;   // Unix seconds: files ending before this are left out
    std::atomic<int64_t> file_start_{0};
    FILE* file_ = nullptr;  // guarded by data_mutex_
    std::string file_name_;  // guarded by switch_mutex_
    uint64_t file_id_ = 0;   // guarded by switch_mutex_
    std::deque<TempFile> closed_;  // oldest first; guarded by switch_mutex_
    std::mutex switch_mutex_;
    std::atomic<bool> failed_{false};
    bool threads_started_ = false;  // guarded by switch_mutex_
};

// One capture of the UDP input, triggered or trailing. Created by its owner
// with the input's address, port and seconds, then started.
class Capture {
public:
    // Started (or, for a running trailing capture, its window written out);
    // false (logged) when refused.
    virtual bool Start() = 0;
    // Ends the capture and joins its reader (within the receive time-out).
    virtual void Stop() = 0;
    // Joins the reader without time limit.
    virtual void Wait() = 0;
    // 1 for a triggered capture, 0 for a trailing one.
    virtual int Type() = 0;
    virtual bool Running() = 0;
    // The reader thread's body.
    virtual void Consumer() = 0;
    virtual void Seconds(int seconds) = 0;
    virtual void Ip(char const* address) = 0;
    virtual void Port(int port) = 0;
    // Writes out a trailing capture's window; nothing for a triggered capture.
    virtual void Write() = 0;
    virtual ~Capture() = default;
};

// What both kinds share: settings, the reader thread and the UDP socket.
// A socket or file error is logged and ends that capture, never the process.
class UdpCapture : public Capture {
public:
    // How long a receive waits before the reader looks at the running flag.
    static constexpr int kReceiveTimeoutMs = 200;
    // The largest datagram UDP carries: every datagram is recorded whole.
    static constexpr int kDatagramSize = 65535;

    ~UdpCapture() override;
    void Stop() override;
    void Wait() override;
    bool Running() override { return running_.load(); }
    void Seconds(int seconds) override { seconds_ = seconds; }
    void Ip(char const* address) override;
    void Port(int port) override;

    UdpCapture(UdpCapture const&) = delete;
    UdpCapture& operator=(UdpCapture const&) = delete;

protected:
    explicit UdpCapture(std::string path);
    // Starts the reader thread named `name`; the capture lock is held.
    void StartReader(char const* name);
    // Opens the socket and joins the group; raises Error (logged) on failure.
    int OpenSocket();
    // One datagram into buffer (kDatagramSize bytes): its length, 0 for an
    // empty datagram, -1 when the time-out passed; raises Error on a receive error.
    int Receive(int socket, unsigned char* buffer);

    Lock capture_lock_;  // held from a successful Start until the reader ends
    std::atomic<bool> running_{true};
    bool configured_ = false;
    std::string path_;
    std::string address_ = "224.0.0.0";
    int32_t port_ = 1234;
    int32_t seconds_ = 180;

private:
    static void* ReaderMain(void* self);
    std::mutex reader_mutex_;
    std::unique_ptr<Thread> reader_;  // guarded by reader_mutex_
};

class TriggeredCapture : public UdpCapture {
public:
    // `path` is the capture file ("capture.ts" in the working folder by default).
    explicit TriggeredCapture(std::string path = "capture.ts");
    ~TriggeredCapture() override;
    bool Start() override;
    int Type() override { return 1; }
    void Consumer() override;
    void Write() override {}
    // True when an address is set and it is not "127.0.0.1".
    bool Multicast() const;

private:
    void Record(FILE* file, int socket);
    bool processing_ = true;
};

class TrailingCapture : public UdpCapture {
public:
    explicit TrailingCapture(std::string path = "capture.ts");
    // Joins the reader and ends the writer, removing its temporary files.
    ~TrailingCapture() override;
    bool Start() override;
    int Type() override { return 0; }
    void Consumer() override;
    void Write() override;

private:
    void Record(int socket);
    std::mutex writer_mutex_;  // the writer pointer, against Write from the owner's thread
    std::unique_ptr<MovingWindowWriter> writer_;
};
