// The capture preview and the capture session's delayed calls on Qt's main
// thread (offscreen platform): a picture in its shape on black, pictures from
// other threads and after the view is gone, and the whole device-change
// sequence on real timers with the synthetic devices.
#include <QApplication>
#include <QtTest>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "av_capture_backend.h"
#include "capture_preview.h"
#include "capture_fakes.h"
#include "device_capture_session.h"
#include "device_program_session.h"
#include "event_fakes.h"

using namespace camdralox;

namespace {

class PreviewTestDefaults : public UserDefaults {
public:
    std::optional<Json::Value> value(std::string const& key) const override {
        std::lock_guard<std::mutex> g(m_);
        auto it = v_.find(key);
        return it == v_.end() ? std::nullopt : std::optional<Json::Value>(it->second);
    }
    void set(std::string const& key, Json::Value const& value) override {
        std::lock_guard<std::mutex> g(m_);
        v_[key] = value;
    }
    void remove(std::string const& key) override {
        std::lock_guard<std::mutex> g(m_);
        v_.erase(key);
    }
    std::vector<std::string> keys() const override { return {}; }
    bool synchronize() override { return true; }

private:
    mutable std::mutex m_;
    std::map<std::string, Json::Value> v_;
};

// A solid UYVY picture: Y, Cb, Cr of the whole frame.
std::vector<uint8_t> solid_uyvy(int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * 2 * h);
    for (size_t i = 0; i < out.size(); i += 4) {
        out[i] = cb;
        out[i + 1] = y;
        out[i + 2] = cr;
        out[i + 3] = y;
    }
    return out;
}

}  // namespace

class CapturePreviewTest : public QObject {
    Q_OBJECT

private slots:
    void paintsTheNewestPictureInItsShapeOnBlack() {
        CapturePreview view;
        view.resize(400, 300);
        view.show();
        auto sink = view.sink();
        auto red = solid_uyvy(64, 36, 81, 90, 240);  // BT.601 red
        std::thread other([&] { sink(VideoSample{red.data(), 64, 36, 0}); });
        other.join();
        QTRY_VERIFY(!view.picture().isNull());
        QImage shot = view.grab().toImage();
        QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        QVERIFY2(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60, qPrintable(centre.name()));
        QColor bar = shot.pixelColor(shot.width() / 2, 5);  // 16:9 in 4:3: bars above and below
        QCOMPARE(bar, QColor(Qt::black));
        view.clear();
        QVERIFY(view.picture().isNull());
        // An odd or empty picture is not painted; nothing fails.
        sink(VideoSample{red.data(), 63, 36, 0});
        sink(VideoSample{nullptr, 64, 36, 0});
        QVERIFY(view.picture().isNull());
    }

    void sinkOutlivesTheView() {
        std::function<void(VideoSample const&)> sink;
        {
            CapturePreview view;
            sink = view.sink();
        }
        auto grey = solid_uyvy(16, 16, 128, 128, 128);
        sink(VideoSample{grey.data(), 16, 16, 0});
        QCoreApplication::processEvents();
    }

    void schedulerReplacesAndCancels() {
        QtCaptureScheduler s;
        int a = 0, b = 0;
        s.performAfterDelay("a", 0.02, [&] { ++a; });
        s.performAfterDelay("a", 0.02, [&] { ++a; });
        s.performAfterDelay("b", 0.02, [&] { ++b; });
        s.cancel("b");
        QTRY_COMPARE(a, 1);
        s.performAfterDelay("a", 0.02, [&] { ++a; });
        s.performAfterDelay("b", 0.02, [&] { ++b; });
        s.cancelAll();
        QTest::qWait(150);
        QCOMPARE(a, 1);
        QCOMPARE(b, 0);
    }

    void programStopEndsTheEventSideWhileItsHostLives() {
        // The program quits while its event is still starting (the display
        // kept awake, the job made): the program's stop ends the event side
        // while the controller, its host, still exists; the controller goes
        // before the capture.
        apptest::FakeCaptureBackend backend;
        DeviceCaptureSession::Environment env;
        env.backend = &backend;
        DeviceCaptureSession device(env);
        apptest::RecordingEventEngine engine;
        auto host = std::make_unique<apptest::EventQueueHost>();
        {
            DeviceProgramSession session(device, engine, std::make_shared<PreviewTestDefaults>());
            session.attach(*host);
            QZEvent event;
            event.eventID = "ev-7";
            event.eventTitle = "Town hall";
            session.beginEvent(event, "dx-1");
            QVERIFY(session.eventSide()->hasJob());
            session.stop();
            auto notes = host->notesSnapshot();
            QVERIFY(std::find(notes.begin(), notes.end(), "uninhibit 1") != notes.end());
            QCOMPARE(engine.callsSnapshot().back(), std::string("closeJob"));
            QVERIFY(backend.receiver == nullptr);
            host.reset();
        }
        QVERIFY(engine.failures.empty());
    }

    void syntheticCameraOnRealTimersSettlesInOneDump() {
        std::vector<std::string> lines;
        std::mutex m;
        auto log = [&](std::string const& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        };
        AvCaptureOptions o;
        o.log = log;
        o.monitor = false;
        AvCaptureBackend backend(o);
        QtCaptureScheduler scheduler;
        CapturePreview view;
        view.resize(320, 180);
        view.show();
        backend.setPreviewSink(view.sink());
        DeviceCaptureSession::Environment env;
        env.backend = &backend;
        env.scheduler = &scheduler;
        env.defaults = std::make_shared<PreviewTestDefaults>();
        env.systemLog = log;
        DeviceCaptureSession session(env);
        session.captureInfo();
        Json::Value s(Json::objectValue);
        s["videoDevice"] = kTestPatternCameraID;
        s["videoSetting"] = 0;
        s["audioDevice"] = kTestToneMicrophoneID;
        s["videoQuality"] = 5;
        session.updateCaptureSettings(&s);
        QTRY_VERIFY_WITH_TIMEOUT(!view.picture().isNull(), 20000);
        QCOMPARE(view.picture().size(), QSize(1280, 720));
        auto dumps = [&] {
            std::lock_guard<std::mutex> g(m);
            return std::count(lines.begin(), lines.end(), "== SESSION INPUTS ==");
        };
        QTRY_COMPARE_WITH_TIMEOUT(dumps(), 1, 20000);
        QCOMPARE(session.audioLevels().size(), size_t(4));
        QTest::qWait(300);
        QCOMPARE(dumps(), 1);
        session.destroySession();
    }
};

// What Qt's offscreen platform keeps until the process ends, and the frame
// FFmpeg 5.1's lavfi device leaves in its buffer sink when closed while
// running (found through the slow unwinder: Debian's FFmpeg has no frame
// pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\nleak:libavfilter.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

QTEST_MAIN(CapturePreviewTest)
#include "capture_preview_qtest.moc"
