// A stand-in for systemd and logind on a test's own D-Bus bus, for the application's end-to-end
// tests and the demo where systemd is not init:
//
//   test_systemd --unit NAME --socket PATH [--group GROUP] [--stop-timeout SECONDS] -- AGENT [ARG...]
//
// It owns org.freedesktop.systemd1 with the manager calls the application makes (Subscribe,
// GetUnit, EnableUnitFiles, Reload, StartUnit, StopUnit, the JobRemoved signal, a unit's
// ActiveState) for the socket unit NAME.socket and the service NAME.service, both loaded, at
// systemd's object paths; GetUnit of any other unit fails with NoSuchUnit. The socket is "active"
// while it listens; the service is "active" while the agent runs, "deactivating" while it is
// being stopped and "inactive" otherwise. Starting the socket
// listens on PATH (root:GROUP 0660) and, as socket activation does, starts AGENT with the
// listening socket as descriptor 3 (LISTEN_FDS) at the first connection, again after the agent
// has ended; stopping the service ends the agent (SIGTERM, then SIGKILL after 20 s or the
// --stop-timeout, to that agent only), stopping the socket also closes it. It also owns org.freedesktop.login1: Manager.Suspend(b) sends
// PrepareForSleep(true), then PrepareForSleep(false) a second later. The agent ends with it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

void say(const QString& text) {
    std::fprintf(stderr, "test_systemd: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// A unit's object path as systemd makes it: every character but a letter, or a digit after the
// first, becomes _ and two hex digits ("agent.socket": ".../unit/agent_2esocket").
QString unitPath(const QString& name) {
    QString path = QStringLiteral("/org/freedesktop/systemd1/unit/");
    const QByteArray bytes = name.toUtf8();
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || (digit && i > 0)) {
            path += QLatin1Char(c);
        } else {
            path += QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
        }
    }
    if (bytes.isEmpty()) path += QLatin1Char('_');
    return path;
}

// A unit's object: its ActiveState only.
class Unit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Unit")
    Q_PROPERTY(QString ActiveState READ activeState)
public:
    explicit Unit(std::function<QString()> state) : state_(std::move(state)) {}
    QString activeState() const { return state_(); }

private:
    std::function<QString()> state_;
};

// The agent behind its listening socket.
class SocketActivation : public QObject {
    Q_OBJECT
public:
    SocketActivation(QString path, QString group, QStringList command, int stopTimeoutMs)
        : path_(std::move(path)), group_(std::move(group)), command_(std::move(command)),
          stopTimeoutMs_(stopTimeoutMs) {
        agent_.setProcessChannelMode(QProcess::ForwardedChannels);
        // The listening socket as descriptor 3 of the child only; a shell names the agent's pid
        // (its own, kept by exec) in LISTEN_PID.
        agent_.setChildProcessModifier([this] {
            if (fd_ != 3) {
                ::dup2(fd_, 3);
            } else {
                ::fcntl(3, F_SETFD, 0);
            }
        });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LISTEN_FDS", "1");
        agent_.setProcessEnvironment(environment);
        connect(&agent_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
            say("agent ended (status " + QString::number(code) + ")");
            if (notifier_) notifier_->setEnabled(true);  // the next connection starts it again
            if (stopped_) {
                auto done = std::exchange(stopped_, nullptr);
                done();
            }
        });
    }

    ~SocketActivation() override {
        stopAgent([] {});
        agent_.waitForFinished(25000);
        close();
    }

    bool listening() const { return fd_ >= 0; }
    bool agentRunning() const { return agent_.state() != QProcess::NotRunning; }
    bool agentStopping() const { return agentRunning() && stopped_ != nullptr; }

    bool listen(QString& error) {
        if (fd_ >= 0) return true;
        sockaddr_un addr{};
        QByteArray path = path_.toLocal8Bit();
        if (path.size() >= static_cast<int>(sizeof addr.sun_path)) {
            error = "socket path too long";
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), path.size());
        ::unlink(path.constData());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return false;
        }
        gid_t gid = 0;
        if (const group* g = group_.isEmpty() ? nullptr : ::getgrnam(group_.toLocal8Bit().constData())) gid = g->gr_gid;
        if (::chown(path.constData(), 0, gid) != 0 || ::chmod(path.constData(), 0660) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        fd_ = fd;
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { startAgent(); });
        say("listening on " + path_);
        return true;
    }

    // Ends the agent, then calls done. The kill after the timeout is for this agent only: one
    // started after it ended is left alone.
    void stopAgent(std::function<void()> done) {
        if (agent_.state() == QProcess::NotRunning) return done();
        stopped_ = std::move(done);
        agent_.terminate();
        QTimer::singleShot(stopTimeoutMs_, this, [this, run = runs_] {
            if (run == runs_ && agent_.state() != QProcess::NotRunning) agent_.kill();
        });
    }

    void close() {
        delete notifier_;
        notifier_ = nullptr;
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.toLocal8Bit().constData());
        }
        fd_ = -1;
    }

private:
    void startAgent() {
        if (agent_.state() != QProcess::NotRunning) return;
        notifier_->setEnabled(false);  // the agent accepts from here on
        say("starting the agent: " + command_.join(' '));
        ++runs_;
        agent_.start("/bin/sh", QStringList{"-c", "LISTEN_PID=$$ exec \"$0\" \"$@\""} + command_);
    }

    QString path_;
    QString group_;
    QStringList command_;
    int stopTimeoutMs_;
    QProcess agent_;
    quint64 runs_ = 0;  // agents started so far
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> stopped_;
};

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    Manager(QString unit, SocketActivation& activation)
        : socketUnit([a = &activation] { return a->listening() ? QStringLiteral("active") : QStringLiteral("inactive"); }),
          serviceUnit([a = &activation] {
              if (a->agentStopping()) return QStringLiteral("deactivating");
              return a->agentRunning() ? QStringLiteral("active") : QStringLiteral("inactive");
          }),
          unit_(std::move(unit)), activation_(activation) {}

    Unit socketUnit;
    Unit serviceUnit;  // loaded with the socket that triggers it
    QString socketName() const { return unit_ + ".socket"; }
    QString serviceName() const { return unit_ + ".service"; }

public slots:
    void Subscribe() {}
    QDBusObjectPath GetUnit(const QString& name) {
        if (name != socketName() && name != serviceName()) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), "Unit " + name + " not loaded.");
            return {};
        }
        return QDBusObjectPath(unitPath(name));
    }
    bool EnableUnitFiles(const QStringList& files, bool, bool) {
        for (const QString& file : files) {
            if (file != socketName() && file != serviceName()) {
                sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.FileNotFound"), "No such unit file " + file);
                return false;
            }
        }
        return false;
    }
    void Reload() {}
    QDBusObjectPath StartUnit(const QString& name, const QString&) {
        if (name != socketName()) return noUnit(name);
        QString error;
        const bool ok = activation_.listen(error);
        if (!ok) say("cannot listen: " + error);
        return job(name, ok, [](auto done) { done(); });
    }
    QDBusObjectPath StopUnit(const QString& name, const QString&) {
        if (name == serviceName()) return job(name, true, [this](auto done) { activation_.stopAgent(done); });
        if (name == socketName()) {
            return job(name, true, [this](auto done) {
                activation_.stopAgent([this, done] {
                    activation_.close();
                    done();
                });
            });
        }
        return noUnit(name);
    }

signals:
    void JobRemoved(uint id, const QDBusObjectPath& job, const QString& unit, const QString& result);

private:
    QDBusObjectPath noUnit(const QString& name) {
        sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), "Unit " + name + " not found.");
        return {};
    }

    // A job that ends once work calls its completion, announced after the call's reply.
    QDBusObjectPath job(const QString& unit, bool ok, std::function<void(std::function<void()>)> work) {
        const uint id = ++jobs_;
        QDBusObjectPath path("/org/freedesktop/systemd1/job/" + QString::number(id));
        say("job " + QString::number(id) + ": " + message().member() + " " + unit);
        QTimer::singleShot(0, this, [this, id, path, unit, ok, work] {
            work([this, id, path, unit, ok] { emit JobRemoved(id, path, unit, ok ? "done" : "failed"); });
        });
        return path;
    }

    QString unit_;
    SocketActivation& activation_;
    uint jobs_ = 0;
};

class Login : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    void Suspend(bool) {
        say("suspend");
        emit PrepareForSleep(true);
        QTimer::singleShot(1000, this, [this] {
            say("resume");
            emit PrepareForSleep(false);
        });
    }
signals:
    void PrepareForSleep(bool start);
};

int gQuitPipe[2] = {-1, -1};
void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gQuitPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString unit, socketPath, group;
    QStringList command;
    int stopTimeoutSeconds = 20;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--" && i + 1 < args.size()) {
            command = args.mid(i + 1);
            break;
        }
        if (i + 1 >= args.size()) break;
        if (args[i] == "--unit") unit = args[++i];
        else if (args[i] == "--socket") socketPath = args[++i];
        else if (args[i] == "--group") group = args[++i];
        else if (args[i] == "--stop-timeout") stopTimeoutSeconds = args[++i].toInt();
        else break;
    }
    if (unit.isEmpty() || socketPath.isEmpty() || command.isEmpty() || stopTimeoutSeconds <= 0) {
        std::fprintf(stderr, "usage: test_systemd --unit NAME --socket PATH [--group GROUP] [--stop-timeout SECONDS] -- AGENT [ARG...]\n");
        return 2;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say("no session bus: " + bus.lastError().message());
        return 1;
    }
    SocketActivation activation(socketPath, group, command, stopTimeoutSeconds * 1000);
    Manager manager(unit, activation);
    Login login;
    if (!bus.registerObject("/org/freedesktop/systemd1", &manager, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(unitPath(manager.socketName()), &manager.socketUnit, QDBusConnection::ExportAllProperties) ||
        !bus.registerObject(unitPath(manager.serviceName()), &manager.serviceUnit, QDBusConnection::ExportAllProperties) ||
        !bus.registerObject("/org/freedesktop/login1", &login, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService("org.freedesktop.systemd1") || !bus.registerService("org.freedesktop.login1")) {
        say("cannot serve on the bus: " + bus.lastError().message());
        return 1;
    }

    // SIGTERM and SIGINT: the agent is ended first.
    if (::pipe2(gQuitPipe, O_CLOEXEC) == 0) {
        auto* notifier = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGTERM, onQuitSignal);
        std::signal(SIGINT, onQuitSignal);
    }
    say("ready");
    return app.exec();
}

#include "test_systemd.moc"
