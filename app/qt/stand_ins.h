// Minimal setup and broadcast screens, step header and capture session
// behind the interfaces the controller drives; the full ones come later and
// replace them.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <vector>

#include "app_controller.h"

namespace camdralox {

class StandInCaptureSession : public CaptureSession {
public:
    bool isRunning() const override { return running_.load(); }
    void destroySession() override { ++destroyed_; }
    void beginEvent(QZEvent const&, std::string const&) override { running_ = true; }
    void finishEvent(std::string const&) override { running_ = false; }
    void setRunning(bool running) { running_ = running; }
    int destroyed() const { return destroyed_.load(); }

private:
    std::atomic<bool> running_{false};
    std::atomic<int> destroyed_{0};
};

// The step header: three step names and the user name.
class StepHeader : public QWidget {
public:
    explicit StepHeader(QWidget* parent);
    void show(StepView const& view);
    QString userName() const { return user_->text(); }
    int activeStep() const { return active_; }
    std::function<void(int)> stepClicked;
    std::function<void()> usernameClicked;

private:
    std::vector<QPushButton*> steps_;
    QPushButton* user_;
    int active_ = -1;
};

// Steps 2 and 3: one advance button each.
class AdvanceScreen : public QWidget {
public:
    AdvanceScreen(QWidget* parent, QString const& button);
    QPushButton* advance;
};

}  // namespace camdralox
