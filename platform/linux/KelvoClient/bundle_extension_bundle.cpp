/*
 * Finds the application's bundle folder and the first agent bundle in its system-extension folder,
 * then reads a bundle's identifier, version and service name from its Info.plist. extensionBundle
 * checks that the folder exists and can be read, lists its entries by name and hands the first one
 * to atPath. atPath fails only when Info.plist is not a file, and keys that cannot be read become
 * empty strings.
 */
#include "bundle_extension_bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>

#include "platform/linux/SkyvaneExtension/ipc_connection.h"
#include "utils/linux/plist_file.h"

std::string Bundle::mainBundlePath() {
    // A variable that is set but empty counts as unset, so the program folder is used.
    if (const char* env = std::getenv("VELMORA_APP_BUNDLE"); env != nullptr && *env != '\0') return env;
    // applicationDirPath needs a QCoreApplication, so without one the folder comes from the
    // /proc/self/exe link minus its last path part: /opt/app/bin/kelvo gives /opt/app/bin.
    QString programFolder = QCoreApplication::instance() != nullptr
                                ? QCoreApplication::applicationDirPath()
                                : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section('/', 0, -2);
    return QDir::cleanPath(programFolder + QStringLiteral("/../share/kelvoclient")).toStdString();
}

std::string Bundle::systemExtensionsFolder(const std::string& mainBundle) {
    return mainBundle + "/Library/SystemExtensions";
}

std::optional<Bundle> Bundle::extensionBundle(const std::string& mainBundle, std::string& error) {
    QDir folder(QString::fromStdString(systemExtensionsFolder(mainBundle)));
    QString url = QStringLiteral("file://") + folder.absolutePath() + "/";
    if (!folder.exists() || !QFileInfo(folder.absolutePath()).isReadable()) {
        error = "extensionBundle: Failed to get the contents of " + url.toStdString() +
                ": The folder doesn't exist or cannot be read.";
        return std::nullopt;
    }
    QStringList entries = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    if (entries.isEmpty()) {
        error = "extensionBundle: Failed to find any system extensions";
        return std::nullopt;
    }
    // Only the first entry by name is tried; if it is not a bundle, the call fails without looking
    // at later entries.
    std::optional<Bundle> bundle = atPath(folder.absoluteFilePath(entries.first()).toStdString());
    if (!bundle) {
        error = "extensionBundle: Failed to create a bundle with URL file://" +
                folder.absoluteFilePath(entries.first()).toStdString() + "/";
    }
    return bundle;
}

std::optional<std::string> Bundle::infoString(const std::string& infoPlistPath, const std::string& key) {
    return plistFileString(infoPlistPath, {key});
}

std::optional<Bundle> Bundle::atPath(const std::string& path) {
    Bundle bundle;
    bundle.path_ = QDir::cleanPath(QString::fromStdString(path)).toStdString();
    std::string info = bundle.infoPlistPath();
    // Only a missing Info.plist file makes this fail; any key that cannot be read below becomes an
    // empty string.
    if (!QFileInfo(QString::fromStdString(info)).isFile()) return std::nullopt;
    bundle.identifier_ = infoString(info, "CFBundleIdentifier").value_or("");
    bundle.version_ = infoString(info, "CFBundleVersion").value_or("");
    bundle.machServiceName_ = IPCConnection::extensionMachServiceName(info).value_or("");
    return bundle;
}
