// KelvoClient: the tray application's program.
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "app_delegate.h"
#include "external_user_agent_macos.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(gSignalPipe[0], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
    KelvoClient::ExternalUserAgentMacOS::registerRedirectScheme();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate delegate([] { QApplication::quit(); });

    // SIGTERM and SIGINT quit as the menu's Quit does: signed out first.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[1], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
            char byte;
            [[maybe_unused]] ssize_t got = ::read(gSignalPipe[1], &byte, 1);
            delegate.applicationShouldTerminate();
        });
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    delegate.applicationDidFinishLaunching();
    QApplication::exec();
    // No Qt object may outlive the application object: the process-wide ones go now.
    delegate.releaseSharedObjects();
    return 0;
}
