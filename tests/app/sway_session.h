#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace lecternix::test {

// sway 1.7 on the headless wlroots backend with the pixman renderer and no input devices, in a
// home and runtime directory of its own. sway refuses to run as root, so under root it runs as
// the unprivileged user "nobody" (setpriv); the root test process can still use its socket.
class SwaySession {
public:
    SwaySession() = default;
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;
    ~SwaySession() { stop(); }

    // Why sway cannot be tried on this machine, or "" when it can.
    static std::string unavailableReason() {
        if (QStandardPaths::findExecutable("sway").isEmpty()) {
            return "sway is not installed (Debian package sway)";
        }
        if (geteuid() == 0) {
            if (QStandardPaths::findExecutable("setpriv").isEmpty()) {
                return "running as root and setpriv (util-linux) is missing to start sway as "
                       "another user";
            }
            if (getpwnam("nobody") == nullptr) {
                return "running as root and there is no user \"nobody\" to start sway as";
            }
        }
        return {};
    }

    enum class Xwayland { Off, On };

    // Starts sway (again, in the same directory, after stop()) and waits for its Wayland
    // socket, and with Xwayland::On for its X display too; "" when it came up, else what went
    // wrong with sway's own error output.
    std::string start(Xwayland xwayland = Xwayland::Off) {
        if (!home_.isValid()) return "cannot make a temporary directory";
        const QString runtime = home_.path() + "/run";
        QDir().mkpath(runtime);
        QFile config(home_.path() + "/config");
        if (!config.open(QIODevice::WriteOnly)) return "cannot write the sway config";
        const QString displayFile = home_.path() + "/display";
        QFile::remove(displayFile);
        config.write("output HEADLESS-1 resolution 800x600\n");
        if (xwayland == Xwayland::On) {
            // sway gives its own children the X display it made.
            config.write(
                ("xwayland force\nexec sh -c 'echo $DISPLAY > " + displayFile + "'\n").toUtf8());
        } else {
            config.write("xwayland disable\n");
        }
        config.close();

        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            for (const QString& path : {home_.path(), runtime, config.fileName()}) {
                if (chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) !=
                    0) {
                    return "cannot hand " + path.toStdString() + " to the user nobody";
                }
            }
        }
        QProcessEnvironment env;
        env.insert("PATH", QProcessEnvironment::systemEnvironment().value("PATH"));
        env.insert("HOME", home_.path());
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_RENDERER", "pixman");
        sway_.setProcessEnvironment(env);
        sway_.setProcessChannelMode(QProcess::MergedChannels);
        sway_.setStandardOutputFile(home_.path() + "/sway.log");
        startAsSessionUser(sway_, "sway", {"-c", config.fileName()});
        if (!sway_.waitForStarted(5000)) return "sway did not start";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const QString& name :
                 QDir(runtime).entryList({"wayland-*"}, QDir::System | QDir::Files)) {
                if (!name.endsWith(".lock")) socket_ = runtime + "/" + name;
            }
            if (!socket_.isEmpty() && xwayland == Xwayland::Off) return {};
            QFile display(displayFile);
            if (!socket_.isEmpty() && display.open(QIODevice::ReadOnly)) {
                xDisplay_ = QString::fromUtf8(display.readAll()).trimmed();
                if (!xDisplay_.isEmpty()) return {};
            }
            if (sway_.state() == QProcess::NotRunning) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return "sway did not come up: " + log();
    }

    // Starts `program` as the user sway runs as. Xwayland lets only that user connect.
    static void startAsSessionUser(QProcess& process, const QString& program,
                                   const QStringList& arguments = {}) {
        if (geteuid() != 0) {
            process.start(program, arguments);
            return;
        }
        const passwd* nobody = getpwnam("nobody");
        process.start("setpriv", QStringList{"--reuid=" + QString::number(nobody->pw_uid),
                                             "--regid=" + QString::number(nobody->pw_gid),
                                             "--clear-groups", program} +
                                     arguments);
    }

    void stop() {
        if (sway_.state() != QProcess::NotRunning) {
            sway_.terminate();
            if (!sway_.waitForFinished(5000)) {
                sway_.kill();
                sway_.waitForFinished(5000);
            }
        }
        socket_.clear();
        xDisplay_.clear();
    }

    // Absolute path of the Wayland socket, for WAYLAND_DISPLAY; empty while sway is not up.
    const QString& socketPath() const { return socket_; }

    // Absolute path of sway's IPC socket, for SWAYSOCK; empty while sway is not up.
    QString ipcSocketPath() const {
        if (socket_.isEmpty()) return {};
        const QDir runtime(home_.path() + "/run");
        const QStringList found =
            runtime.entryList({"sway-ipc.*.sock"}, QDir::System | QDir::Files);
        return found.isEmpty() ? QString() : runtime.filePath(found.first());
    }

    // The DISPLAY of its Xwayland server; empty without one.
    const QString& xDisplay() const { return xDisplay_; }

    std::string log() const {
        QFile file(home_.path() + "/sway.log");
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(2000).toStdString() : "";
    }

private:
    QTemporaryDir home_;
    QProcess sway_;
    QString socket_;
    QString xDisplay_;
};

}  // namespace lecternix::test
