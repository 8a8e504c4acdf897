#include "bundle_extension_bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/linux/SkyvaneExtension/ipc_connection.h"

std::string Bundle::mainBundlePath() {
    if (const char* env = std::getenv("VELMORA_APP_BUNDLE"); env != nullptr && *env != '\0') return env;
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
    std::optional<Bundle> bundle = atPath(folder.absoluteFilePath(entries.first()).toStdString());
    if (!bundle) {
        error = "extensionBundle: Failed to create a bundle with URL file://" +
                folder.absoluteFilePath(entries.first()).toStdString() + "/";
    }
    return bundle;
}

std::optional<std::string> Bundle::infoString(const std::string& infoPlistPath, const std::string& key) {
    std::ifstream in(infoPlistPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || data.size() > 1024 * 1024) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, key.c_str());
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text != nullptr) {
                value = std::string(text);
                std::free(text);
            }
        }
    }
    plist_free(root);
    return value;
}

std::optional<Bundle> Bundle::atPath(const std::string& path) {
    Bundle bundle;
    bundle.path_ = QDir::cleanPath(QString::fromStdString(path)).toStdString();
    std::string info = bundle.infoPlistPath();
    if (!QFileInfo(QString::fromStdString(info)).isFile()) return std::nullopt;
    bundle.identifier_ = infoString(info, "CFBundleIdentifier").value_or("");
    bundle.version_ = infoString(info, "CFBundleVersion").value_or("");
    bundle.machServiceName_ = IPCConnection::extensionMachServiceName(info).value_or("");
    return bundle;
}
