/*
 * Turns quit signals into calls on the event loop by passing each signal number as one byte
 * through a socket pair. The descriptors are file-wide because a signal handler gets no object
 * pointer; -1 marks them as free. For example, SIGTERM (15 on Linux) is written as byte 15 and
 * arrives as quit_(15).
 */
#include "quit_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app_log.h"

namespace camdralox {
namespace {

constexpr int kQuitSignals[3] = {SIGTERM, SIGINT, SIGHUP};
// The two ends of the socket pair: the handler writes, the loop reads.
int quit_signal_fds[2] = {-1, -1};

void quit_signal_handler(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    int const saved = errno;
    unsigned char const number = static_cast<unsigned char>(signal);
    // A full socket (a flood of signals) loses nothing that matters.
    [[maybe_unused]] ssize_t const written = ::write(quit_signal_fds[1], &number, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> quit) : quit_(std::move(quit)) {
    if (quit_signal_fds[0] != -1) {
        elog("Quit signals are handled already");
        // notifier_ stays null here, so this object's destructor leaves the first instance's
        // handlers and sockets alone.
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, quit_signal_fds) != 0) {
        elog("Quit signals cannot be watched: no socket pair");
        quit_signal_fds[0] = quit_signal_fds[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(quit_signal_fds[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        unsigned char number = 0;
        while (::read(quit_signal_fds[0], &number, 1) == 1) quit_(number);
    });
    // The handlers go in last, when the socket they write to is ready.
    struct sigaction action = {};
    action.sa_handler = &quit_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &action, &previous_[i]);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    // The old handlers return before the sockets close, so no signal writes to a closed
    // descriptor.
    for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &previous_[i], nullptr);
    notifier_.reset();
    ::close(quit_signal_fds[0]);
    ::close(quit_signal_fds[1]);
    quit_signal_fds[0] = quit_signal_fds[1] = -1;
}

}  // namespace camdralox
