// What the tests on a real X11 window (xcb platform under xvfb-run) share:
// the event side's engine on a control port of its own, the operator's
// typing and the window's sheets, and the leak reports that are not ours.
// Included by one file of each such test program.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <QtTest>

#include <string>
#include <vector>

#include "net/http_mock_server.h"
#include "quarlo_event_engine.h"
#include "tools/slice_check.h"
#include "vusk-dralox.h"

namespace apptest {

// The event's job serves its local control port on a free port of its own,
// so that runs in parallel never meet on the default one.
class FlowEventEngine : public camdralox::QuarloEventEngine {
public:
    using QuarloEventEngine::QuarloEventEngine;
    Job newJob() override {
        Job job = QuarloEventEngine::newJob();
        if (job != nullptr) QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str());
        return job;
    }
};

// Types into a field the way an operator does: click, then keys.
inline void flow_type_into(QWidget* field, QString const& text) {
    QTest::mouseClick(field, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 20000);
    QTest::keyClicks(field, text);
}

// The window's sheet of that title while it is shown, or null.
inline QMessageBox* flow_sheet(QWidget& window, QString const& title) {
    for (auto* box : window.findChildren<QMessageBox*>()) {
        if (box->objectName() == title && box->isVisible()) return box;
    }
    return nullptr;
}

// The window's shown sheet of that title whose text begins so, or null.
inline QMessageBox* flow_sheet_saying(QWidget& window, QString const& title, QString const& start) {
    for (auto* box : window.findChildren<QMessageBox*>()) {
        if (box->objectName() == title && box->isVisible() && box->text().startsWith(start)) return box;
    }
    return nullptr;
}

// A folder's slice check as a failure message: its problems, then a line
// a slice.
inline QByteArray flow_report_text(slicecheck::FolderReport const& report) {
    QByteArray text;
    for (auto const& p : report.problems) text += QByteArray::fromStdString(p) + "\n";
    for (auto const& l : report.lines) text += QByteArray::fromStdString(l) + "\n";
    return text;
}

// The check's problems but one: the camera and the microphone are read
// apart, so on a busy machine the pictures may trail the sound by more than
// the last partial window of an event, which then holds sound alone (the
// engine's way with it).
inline std::vector<std::string> flow_problems_before_the_tail(slicecheck::FolderReport const& report) {
    std::string const lastName = "slice " + std::to_string(report.slices - 1) + ".bin: a different number of rays";
    std::vector<std::string> problems;
    for (auto const& p : report.problems) {
        if (p.rfind(lastName, 0) != 0) problems.push_back(p);
    }
    return problems;
}

// Whether this run must find every peer (the test script sets
// VUSK_REQUIRE_PEERS): there a missing one fails the case instead of
// skipping it.
inline bool flow_peers_required() {
    QByteArray const value = qgetenv("VUSK_REQUIRE_PEERS");
    return !value.isEmpty() && value != "0";
}

}  // namespace apptest

// Qt's xcb platform asks libdbus for the session bus at start (there is none
// here) and keeps what libdbus allocated for that; FFmpeg 5.1's lavfi device
// leaves a frame in its buffer sink when closed while running (found through
// the slow unwinder: Debian's FFmpeg has no frame pointers). Nothing of ours.
// The slow unwinder runs at every allocation, frame by frame: twelve frames
// reach either library and name the code that allocated, at a fraction of
// the default thirty's cost (a quarter of the whole run's time was spent in
// unwinding).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libavfilter.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=12"; }
