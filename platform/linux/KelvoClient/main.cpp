// KelvoClient: the tray application's program.
#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "app_delegate.h"
#include "external_user_agent_macos.h"
#include "linux/app_system_log.h"
#include "linux/session_instance.h"
#include "platform/linux/KelvoClient/Source Files/global_app.h"
#include "utils/linux/log_wrapper.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(gSignalPipe[0], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
    // SIGTERM, SIGINT and SIGHUP (a session's end: logind stops the session's scope with SIGTERM
    // and SIGHUP, a closed terminal hangs up) quit as the menu's Quit does, signed out first; a
    // second one while that runs changes nothing. Handled from here on: none ends the program.
    // A SIGHUP ignored by whoever started the program (nohup) stays ignored.
    const bool signalsHandled = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) == 0;
    if (signalsHandled) {
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction inherited {};
            if (signal == SIGHUP && sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
                continue;
            sigaction(signal, &action, nullptr);
        }
    }

    KelvoClient::ExternalUserAgentMacOS::registerRedirectScheme();
    QApplication application(argc, argv);
    // One per user session: a second start leaves at once, before anything has touched the
    // sign-in, the keyring or the tunnel. Without a session bus the program runs as ever.
    if (SessionInstance::claim(QDBusConnection::sessionBus()) == SessionInstance::Claim::AlreadyRunning) {
        std::fprintf(stderr, "%s\n", SessionInstance::kAlreadyRunning);
        // The system log takes it whatever level the program's own log is set to.
        writeAppSystemLog(SessionInstance::kAlreadyRunning);
        GlobalApp::initGlobalLog();
        LogWrapper::LOG4VM_NOTICE(SessionInstance::kAlreadyRunning);
        return 0;
    }
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate delegate([] { QApplication::quit(); });

    if (signalsHandled) {
        auto* notifier = new QSocketNotifier(gSignalPipe[1], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
            char byte;
            while (::read(gSignalPipe[1], &byte, 1) > 0) {}
            delegate.applicationShouldTerminate();
        });
    }
    // Nothing is done at the session manager's request to commit data: a checkpoint makes it as a
    // logout does, interaction allowed alike. A logout ends with its "die", which ends the event
    // loop (below); the session manager waits for the program to leave.

    delegate.applicationDidFinishLaunching();
    QApplication::exec();
    // However the event loop ended, the program leaves only once the user is signed out.
    delegate.terminateAndWait();
    // No Qt object may outlive the application object: the process-wide ones go now.
    delegate.releaseSharedObjects();
    return 0;
}
