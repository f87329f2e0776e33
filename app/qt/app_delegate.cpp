/*
 * Runs the main window on Qt: it builds the header, screens, menu and sheets, passes clicks to the
 * controller or the capture session, and shows what they answer. presentStep() swaps the screens,
 * which are made on first use and then kept. Work that may start on another thread is posted with
 * run_on_main under mainCalls_, so widgets are touched on the main thread. launch() has to run
 * before a step can be presented. Quitting goes through quitAnswered_: once it is set, a close of
 * the window is accepted without asking the controller again, and windowClosed() runs the quit
 * action.
 */
#include "app_delegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_common.h"
#include "app_log.h"
#ifdef CAMDRALOX_WITH_XCB
#include "native_input_time.h"
#include "window_close_request.h"
#endif
#include "quarlo_keychain.h"

namespace camdralox {
namespace {
// The web console's pages and the support site (configuration).
constexpr char kConsoleSettingsUrl[] = "https://console.quarlo.example/settings";
constexpr char kConsoleSettingsTabUrl[] = "https://console.quarlo.example/settings#api";
constexpr char kConsoleEventsUrl[] = "https://console.quarlo.example/events";
constexpr char kSupportUrl[] = "https://support.quarlo.example/";
// A device's arrival is several changes (its nodes, their permissions, a
// sound server's source and its monitor): the lists are read once after.
constexpr int kDeviceChangeSettleMs = 300;
}  // namespace

void MainWindow::closeEvent(QCloseEvent* event) {
    // A refused close leaves the window open. If the controller agrees later, replyToTerminate()
    // closes the window again and this branch then accepts it.
    if (app_.requestQuit()) {
        event->accept();
        app_.windowClosed();
    } else {
        event->ignore();
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The window keeps its aspect ratio: a size off it is corrected at once
    // (the corrected size comes back here and stays).
    QSize const old = event->oldSize();
    // Within the screen's available area, less the window manager's frame.
    QSize room;
    if (QScreen const* shown = screen()) {
        // The frame is what the window manager adds around the contents. With a frame of 4 by 30
        // and an available area of 1920 by 1040, the contents may take up to 1916 by 1010. Without
        // a screen, room stays at QSize's default of -1 by -1.
        QSize const frame = frameGeometry().size() - geometry().size();
        room = shown->availableGeometry().size() - frame;
    }
    WindowSize const fitted = aspect_window_size(old.width(), old.height(), event->size().width(),
                                                 event->size().height(), room.width(), room.height());
    // The correction brings a resize event of its own, so windowResized() is left to that one.
    // This ends only because a fitted size is expected to come back from aspect_window_size
    // unchanged; a rule that kept altering its own result would resize forever.
    if (fitted.width != width() || fitted.height != height()) {
        resize(fitted.width, fitted.height);
        return;
    }
    app_.windowResized();
}

// session_ is a reference, either to the caller's session, which must then outlive this object, or
// to standIn_. standIn_ has to stay declared before session_, as members are built in the order of
// their declaration.
AppDelegate::AppDelegate(EngineClient& engine, std::shared_ptr<UserDefaults> defaults,
                         ProgramCaptureSession* session)
    : session_(session != nullptr ? *session : standIn_),
      defaults_(std::move(defaults)),
      window_(std::make_unique<MainWindow>(*this)) {
    controller_ = std::make_unique<AppController>(*this, engine, session_, defaults_);
    // Connects to the session bus only when the first event inhibits sleep.
    sleepInhibitor_ = std::make_unique<DisplaySleepInhibitor>([this](std::string const& line) { systemLog(line); });
    // The sink is static and captures this, so the destructor has to clear it. Title and message
    // are copied into the posted call because the references may be gone by the time it runs.
    QuarloKeychain::setAlertSink([this](std::string const& title, std::string const& message) {
        run_on_main([this, title, message] { showSheet({title, "Ok", message, ""}); }, &mainCalls_);
    });
}

AppDelegate::~AppDelegate() {
    // Both pointers are null unless launch() installed the filters. They are taken out while the
    // objects still exist, since the members are destroyed only after this body; the application
    // object itself may already be gone.
    for (auto const& filter : {closeFilter_.get(), inputStamps_.get()}) {
        if (filter != nullptr && QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->removeNativeEventFilter(filter);
        }
    }
    QuarloKeychain::setAlertSink(nullptr);
    // The timers stop before the wait below, so no tick calls into screens or session while this
    // object is being taken down.
    uiTimer_.stop();
    audioLevelTimer_.stop();
    devicesChanged_.stop();
    // Operations still queued use the controller: let them end first.
    tasks_.waitForDone();
}

void AppDelegate::launch() {
    window_->setWindowTitle(QApplication::applicationDisplayName());
    window_->setMinimumSize(kMinWindowWidth, kMinWindowHeight);
    window_->resize(640, 480);
    auto* central = new QWidget(window_.get());
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The header, stack and menu are built before the controller is told of the launch further
    // down, because it may answer by presenting a step or setting the log out item. presentStep()
    // does nothing while stack_ is null.
    header_ = new QZStepProgressHeader({L("1 Select Event"), L("2 Setup"), L("3 Broadcast")}, central);
    header_->setFixedHeight(static_cast<int>(kProgressHeaderHeight));
    header_->setVisible(false);
    header_->delegate = this;
    stack_ = new QStackedWidget(central);
    column->addWidget(header_);
    column->addWidget(stack_, 1);
    window_->setCentralWidget(central);

    userMenu_ = new QMenu(window_.get());
    logoutItem_ = userMenu_->addAction(L("Log Out"), [this] { controller_->attemptLogout(); });
    userMenu_->addAction(L("View in CMS"), [] { open_url(kConsoleSettingsUrl); });
    userMenu_->addAction(L("Help"), [] { open_url(kSupportUrl); });
    userMenu_->addAction(L("Forget Preferences"), [this] { controller_->forgetPrefs(); });
    QObject::connect(userMenu_, &QMenu::aboutToHide, [this] { controller_->menuDidClose(); });

    devicesChanged_.setSingleShot(true);
    devicesChanged_.setInterval(kDeviceChangeSettleMs);
    // These connections name no receiver, so they last as long as their sender. The timers are
    // members, which keeps the captured this valid. setup_ is tested when the timer fires, as the
    // screen may not have been made yet.
    QObject::connect(&devicesChanged_, &QTimer::timeout, [this] {
        if (setup_ != nullptr) setup_->devicesChanged(session_.captureInfo());
    });
    QObject::connect(&uiTimer_, &QTimer::timeout, [this] { updateUI(); });
    QObject::connect(&audioLevelTimer_, &QTimer::timeout, [this] { updateAudioLevels(); });
    uiTimer_.start(kUiTimerMs);
    audioLevelTimer_.start(kAudioLevelTimerMs);

    // This may call straight back into the host methods of this object, so everything they use has
    // to exist by now.
    controller_->applicationDidFinishLaunching();
#ifdef CAMDRALOX_WITH_XCB
    closeFilter_ = std::make_unique<WindowCloseFilter>(window_.get());
    QCoreApplication::instance()->installNativeEventFilter(closeFilter_.get());
    // Each input event's window system stamp is noted together with our own clock's time on seeing
    // it. finishClickMadeAt() relies on these pairs to turn a click's stamp into a time on our
    // clock.
    inputStamps_ = std::make_unique<NativeInputStamps>(
        [this](uint32_t stamp, bool press) { inputClock_.sawWindowSystemEvent(stamp, monotonicMs(), press); });
    QCoreApplication::instance()->installNativeEventFilter(inputStamps_.get());
#endif
    window_->show();
}

bool AppDelegate::requestQuit() {
    if (quitAnswered_) return true;
    // Any reply but Now keeps the window open without recording an answer, so the next attempt
    // asks the controller again.
    if (controller_->applicationShouldTerminate() == AppController::TerminateReply::Now) {
        quitAnswered_ = true;
        return true;
    }
    return false;
}

void AppDelegate::quitFromOutside() {
    if (quitAnswered_) {
        // Answered before, yet still here: end again rather than wait on a
        // window that is gone.
        windowClosed();
        return;
    }
    // False means the program cannot end yet; nothing is recorded, and a later
    // replyToTerminate(true) can still end it.
    if (!controller_->quitFromOutside()) return;
    // Set before the close, because closeEvent() calls requestQuit(), which would otherwise put
    // the question to the controller a second time.
    quitAnswered_ = true;
    window_->close();
}

void AppDelegate::windowClosed() {
    // Calling an empty std::function throws, and no action is set by default.
    if (quitAction_) quitAction_();
}

// Gives the screen for a step and makes it on the first request. Each screen is a child of stack_,
// which deletes it, and it keeps its state between visits. Steps 0, 1 and 2 are login, event
// selection and setup; any other value, not just 3, gives the broadcast screen.
QWidget* AppDelegate::screenForStep(int step) {
    switch (step) {
    case 0:
        if (login_ == nullptr) {
            login_ = new QZLoginViewController(defaults_, stack_);
            login_->baseDelegate = this;
            login_->delegate = this;
            stack_->addWidget(login_);
        }
        return login_;
    case 1:
        if (events_ == nullptr) {
            events_ = new QZEventSelectionViewController(stack_);
            events_->baseDelegate = this;
            events_->delegate = this;
            stack_->addWidget(events_);
        }
        return events_;
    case 2:
        if (setup_ == nullptr) {
            setup_ = new QZEventSetupViewController(stack_);
            setup_->baseDelegate = this;
            setup_->delegate = this;
            stack_->addWidget(setup_);
        }
        return setup_;
    default:
        if (broadcast_ == nullptr) {
            broadcast_ = new QZEventBroadcastViewController(stack_);
            broadcast_->baseDelegate = this;
            broadcast_->delegate = this;
            stack_->addWidget(broadcast_);
        }
        return broadcast_;
    }
}

void AppDelegate::presentStep(StepView const& view) {
    if (stack_ == nullptr) return;
    QWidget* screen = screenForStep(view.step);
    auto* next = dynamic_cast<QZViewController*>(screen);
    // The order matters to the screens: the next one is set up while the old one is still showing,
    // then the old one prepares to leave, and viewWasPresented() comes last, with the preview
    // already in place. Presenting the current step again runs all three hooks on the same screen.
    if (next != nullptr) next->setupViewBeforePresenting();
    if (auto* leaving = dynamic_cast<QZViewController*>(current_)) leaving->prepareForViewToDisappear();
    header_->setActiveStepAtIndex(view.headerActive);
    header_->setPreviousStepsClickable(view.earlierStepsClickable);
    // An empty user leaves the name already in the header.
    if (!view.headerUser.empty()) header_->setLoggedInUser(QString::fromStdString(view.headerUser));
    header_->setVisible(view.headerVisible);
    if (next != nullptr && next->eventTitleLabel != nullptr) {
        next->eventTitleLabel->setText(QString::fromStdString(view.eventTitle));
    }
    stack_->setCurrentWidget(screen);
    // Updated here because updateUI(), updateAudioLevels() and setCapturePreview() use current_ to
    // find the screen on display.
    current_ = screen;
    placePreview(screen);
    if (next != nullptr) next->viewWasPresented();
}

void AppDelegate::advanceButtonClickedInViewController(QZViewController* screen,
                                                       QZAdvanceParameters const& parameters) {
    // The sender is told by its pointer. A login click without login parameters, or an event click
    // without a selected event, matches no branch and is dropped.
    if (screen == login_ && parameters.login) {
        controller_->loginAdvance(*parameters.login);
    } else if (screen == events_ && parameters.selectedEvent) {
        controller_->eventSelected(*parameters.selectedEvent);
    } else if (screen == setup_) {
        controller_->attemptToDisplayBroadcastStep();
    } else if (screen == broadcast_) {
        controller_->finishClicked(finishClickMadeAt());
    }
}

int64_t AppDelegate::finishClickMadeAt() {
    // Read first, so the time taken by the lookups below does not count as part of the click's
    // delay.
    int64_t const now = monotonicMs();
    unsigned long stamp = 0;
    QZButton const* button = broadcast_ != nullptr ? broadcast_->advanceButton.data() : nullptr;
    // handlingInput() fills in stamp when the button is in the middle of an input event. A click
    // that comes any other way has no stamp, and the present time stands in for it.
    if (button == nullptr || !button->handlingInput(stamp)) return now;
    return inputClock_.madeAt(stamp, now);
}

void AppDelegate::refreshCaptureInfo() {
    // After the busy sheet is up: the device side lives on the main thread.
    run_on_main(
        [this] {
            Json::Value const info = session_.captureInfo();
            if (setup_ != nullptr) setup_->finishedGettingCaptureInfo(info);
        },
        &mainCalls_);
}

void AppDelegate::captureDevicesChanged() {
    // A QTimer must be started from its own thread, hence the post. Starting it again restarts the
    // wait: changes at 0, 100 and 250 ms lead to a single reading at 550 ms, 300 ms after the last
    // one.
    run_on_main([this] { devicesChanged_.start(); }, &mainCalls_);
}

void AppDelegate::setCapturePreview(QWidget* preview) {
    preview_ = preview;
    if (preview->parent() == nullptr) {
        // The window keeps it until a screen shows it.
        preview->setParent(window_.get());
        preview->hide();
    }
    // Before the first step current_ is null and this does nothing; presentStep() then places the
    // preview.
    placePreview(current_);
}

void AppDelegate::placePreview(QWidget* screen) {
    auto* shown = dynamic_cast<QZViewController*>(screen);
    // A screen without a video view leaves the preview under its former parent. preview_ is a
    // QPointer, so it turns null by itself if the widget is deleted.
    if (preview_ == nullptr || shown == nullptr || shown->videoOutputView == nullptr) return;
    // One preview, in the video output view of the screen on display.
    preview_->setParent(shown->videoOutputView);
    preview_->setGeometry(shown->videoOutputView->rect());
    // Needed on every move, because setParent() hides a widget.
    preview_->show();
}

void AppDelegate::updateCaptureSettings(Json::Value const& settings) { session_.updateCaptureSettings(settings); }

bool AppDelegate::selectedEventWillResume() { return controller_->selectedEventWillResume(); }

void AppDelegate::beginAdWithDuration(int64_t seconds) { session_.beginAd(seconds); }

void AppDelegate::endAd() { session_.endAd(); }

void AppDelegate::stepClickedAtIndex(int index) { controller_->stepClickedAtIndex(index); }

void AppDelegate::displayViewForStep(int step) {
    run_on_main([this, step] { controller_->displayViewForStep(step); }, &mainCalls_);
}

void AppDelegate::eventFinished(std::string const& error, std::string const& incomplete) {
    // The strings are captured by value, as the caller's references may not last until the main
    // thread gets to the call.
    run_on_main([this, error, incomplete] { controller_->eventEnded(error, incomplete); }, &mainCalls_);
}

void AppDelegate::captureDeviceStopped(std::string const& name) {
    run_on_main(
        [this, name] {
            if (broadcast_ != nullptr) broadcast_->captureDeviceStopped(QString::fromStdString(name));
        },
        &mainCalls_);
}

void AppDelegate::offerStopWaiting() {
    run_on_main(
        [this] {
            // The call was posted, so the wait may have ended meanwhile; a hidden sheet must not
            // get the button. A null busy_ also means that stopWaiting_ was never made.
            if (busy_ == nullptr || !busy_->isVisible()) return;
            // Undoes the disabling done by a click during an earlier wait.
            stopWaiting_->setEnabled(true);
            stopWaiting_->show();
        },
        &mainCalls_);
}

long AppDelegate::inhibitDisplaySleep(std::string const& reason) { return sleepInhibitor_->inhibit(reason); }

void AppDelegate::releaseDisplaySleep(long id) { sleepInhibitor_->release(id); }

void AppDelegate::updateUI() {
    // The status is read only while it can be seen: the broadcast screen has to be the one on
    // display, not merely exist.
    if (broadcast_ != nullptr && current_ == broadcast_ && session_.isRunning()) {
        broadcast_->updateBroadcastUIWithInfo(session_.status());
    }
}

void AppDelegate::updateAudioLevels() {
    auto* shown = dynamic_cast<QZViewController*>(current_);
    if (shown == nullptr) return;
    std::vector<double> const levels = session_.audioLevels();
    // The levels come as double and the meter takes float, so the range constructor converts them
    // one by one.
    shown->updateAudioLevels(std::vector<float>(levels.begin(), levels.end()));
}

void AppDelegate::rememberMeClickedWithParameters(LoginParameters const& parameters) {
    controller_->rememberMeClickedWithParameters(parameters);
}

void AppDelegate::forgotPasswordClicked() { open_url(kConsoleSettingsTabUrl); }

void AppDelegate::refreshEventsButtonClicked() { controller_->refreshCMSStuff(); }

void AppDelegate::displayCMSEvents() { open_url(kConsoleEventsUrl); }

// Must run on the main thread, since it builds widgets directly; callers on other threads post it,
// as showError() does. It returns as soon as the sheet is open, and the answer comes later through
// sheetEnded().
void AppDelegate::showSheet(Sheet const& sheet) {
    auto* box = new QMessageBox(sheet.icon == SheetIcon::Information ? QMessageBox::Information : QMessageBox::Warning,
                                QString::fromStdString(sheet.title),
                                QString::fromStdString(single_spaced(sheet.message)), QMessageBox::NoButton,
                                window_.get());
    box->setTextFormat(Qt::PlainText);  // shown unchanged, never as markup
    box->setObjectName(QString::fromStdString(sheet.title));
    QPushButton* button = box->addButton(QString::fromStdString(sheet.button), QMessageBox::AcceptRole);
    if (!sheet.otherButton.empty()) {
        // The harmless answer is the default: a stray Return or Escape keeps
        // things as they are.
        QPushButton* other = box->addButton(QString::fromStdString(sheet.otherButton), QMessageBox::RejectRole);
        box->setDefaultButton(other);
        box->setEscapeButton(other);
    }
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Every end of the sheet reaches the controller, once: a button's, and a
    // close of the sheet's own window, which gives no button (its harmless
    // answer). Return codes count from 1000 for the first button, as
    // document-modal alerts do: the single button of a sheet never gives 0.
    QObject::connect(box, &QDialog::finished, [this, box, sheet, button] {
        QAbstractButton* clicked = box->clickedButton();
        // The first button gives 1000 and the other one 1001.
        controller_->sheetEnded(sheet, clicked == nullptr ? sheet.closeCode() : clicked == button ? 1000 : 1001);
        // When the user is working in another application, a closing sheet must not pull this
        // window forward.
        if (QGuiApplication::applicationState() == Qt::ApplicationActive) regainKeyFocus();
    });
    box->open();
}

void AppDelegate::regainKeyFocus() {
    // A sheet that closes while the application has the keyboard hands it
    // back to its window, as sheets do. X11 reverts the focus of a closed
    // window to the root unless a window manager steps in, and the window
    // system answers later than the close: so the window asks at once.
    if (window_->isVisible()) window_->activateWindow();
}

void AppDelegate::loginSucceeded() {
    // Runs on the caller's thread, unlike the event list calls below, so it has to be called on
    // the main thread. The same goes for loginFailed().
    if (login_ != nullptr) login_->successfullyLoggedIn();
}

void AppDelegate::loginFailed(Json::Value const& result) {
    if (login_ != nullptr) login_->failedToLogInWithInfo(result);
}

void AppDelegate::eventsLoaded(std::vector<QZEvent> const& events) {
    run_on_main(
        [this, events] {
            // The list was copied into the call, and the screen is looked up when it runs; if the
            // selection screen was never made, the result is dropped.
            if (events_ != nullptr) events_->finishedLoadingData(events);
        },
        &mainCalls_);
}

void AppDelegate::eventsRefreshFailed(std::string const& reason) {
    run_on_main(
        [this, reason] {
            if (events_ != nullptr) events_->refreshFailed(QString::fromStdString(single_spaced(reason)));
        },
        &mainCalls_);
}

void AppDelegate::setSetupAdvanceEnabled(bool enabled) {
    if (setup_ != nullptr) setup_->setAdvanceButtonEnabled(enabled);
}

void AppDelegate::setLogoutEnabled(bool enabled) {
    if (logoutItem_ != nullptr) logoutItem_->setEnabled(enabled);
}

void AppDelegate::replyToTerminate(bool terminate) {
    // A refusal leaves quitAnswered_ as it was, so the next close of the window asks the
    // controller afresh.
    if (!terminate) return;
    quitAnswered_ = true;
    // The close accepts at once and ends the program through windowClosed.
    window_->close();
}

void AppDelegate::showFinishing(bool finishing) {
    if (broadcast_ == nullptr) return;
    broadcast_->setAdvanceButtonTitle(finishing ? L("Finishing Event...") : L("Finish Event"));
}

void AppDelegate::systemLog(std::string const& line) { log_line(2, line); }

void AppDelegate::windowResized() {
    // The screens lie in a layout below the header; nothing more to place.
}

void AppDelegate::showErrorMsg(std::string const& text) { showError(text); }

void AppDelegate::showError(std::string const& text) {
    run_on_main([this, text] { showSheet({"Error", "Ok", text, ""}); }, &mainCalls_);
}

void AppDelegate::showBusyMessage(std::string const& text) {
    run_on_main(
        [this, text] {
            // Built on the first message and reused after that. The sheet and the button are made
            // together, so a busy_ that is not null vouches for stopWaiting_ too.
            if (busy_ == nullptr) {
                busy_ = new QMessageBox(QMessageBox::NoIcon, QString(), QString(), QMessageBox::NoButton,
                                        window_.get());
                busy_->setObjectName("busyMessageSheet");
                busy_->setTextFormat(Qt::PlainText);
                busy_->setStandardButtons(QMessageBox::NoButton);
                busy_->setWindowModality(Qt::WindowModal);
                auto* spinner = new QProgressBar(busy_);
                spinner->setRange(0, 0);  // an indeterminate bar spins
                busy_->layout()->addWidget(spinner);
                // Offered while a finish waits long. Not one of the sheet's
                // buttons, so that neither Return, Escape nor a close of the
                // sheet's window gives up the wait: only a click does.
                stopWaiting_ = new QPushButton(L("Stop Waiting"), busy_);
                stopWaiting_->setObjectName("stopWaitingButton");
                stopWaiting_->setAutoDefault(false);
                stopWaiting_->setDefault(false);
                stopWaiting_->hide();
                busy_->layout()->addWidget(stopWaiting_);
                QObject::connect(stopWaiting_, &QPushButton::clicked, [this] {
                    // One click is enough: the button stays disabled until offerStopWaiting()
                    // enables it again.
                    stopWaiting_->setEnabled(false);
                    session_.stopWaiting();
                });
            }
            // Each new message takes back an earlier offer, so offerStopWaiting() has to come
            // after the message it belongs to.
            stopWaiting_->hide();
            busy_->setText(QString::fromStdString(text));
            busy_->open();
        },
        &mainCalls_);
}

void AppDelegate::hideBusyMessage() {
    run_on_main(
        [this] {
            if (busy_ == nullptr) return;
            // Read before the sheet is hidden, as hiding the active window can itself leave the
            // application inactive for a moment.
            bool const ours = QGuiApplication::applicationState() == Qt::ApplicationActive;
            stopWaiting_->hide();
            busy_->hide();
            if (ours) regainKeyFocus();
        },
        &mainCalls_);
}

void AppDelegate::usernameClicked() {
    if (controller_->usernameClicked()) {
        // The controller says whether the menu should be open. The point is 10 pixels in from the
        // right edge and 15 down, so (630, 15) in a window 640 wide, turned into screen
        // coordinates because popup() expects them.
        userMenu_->popup(window_->mapToGlobal(QPoint(window_->width() - 10, 15)));
    } else {
        userMenu_->hide();
    }
}

}  // namespace camdralox
