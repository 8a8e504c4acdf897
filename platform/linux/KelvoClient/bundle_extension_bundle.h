// A bundle folder of ours (a folder with an Info.plist) and the lookup of the agent's bundle
// that the application ships in its system-extension folder.
#pragma once

#include <optional>
#include <string>

class Bundle {
public:
    // The application's own bundle folder: $VELMORA_APP_BUNDLE, else <program folder>/../share/kelvoclient.
    static std::string mainBundlePath();
    // The folder of the shipped system extensions below a main bundle.
    static std::string systemExtensionsFolder(const std::string& mainBundle);
    // The first bundle of the system-extension folder below mainBundle (entries in name order,
    // hidden ones skipped); none with `error` set to the fatal message when there is none.
    static std::optional<Bundle> extensionBundle(const std::string& mainBundle, std::string& error);

    // None when the folder has no readable Info.plist dictionary.
    static std::optional<Bundle> atPath(const std::string& path);

    const std::string& path() const { return path_; }
    std::string infoPlistPath() const { return path_ + "/Info.plist"; }
    // CFBundleIdentifier, CFBundleVersion, NetworkExtension.NEMachServiceName; empty when absent.
    const std::string& bundleIdentifier() const { return identifier_; }
    const std::string& bundleVersion() const { return version_; }
    const std::string& machServiceName() const { return machServiceName_; }

    // A top-level text of an Info.plist file; none when the file, the key or the text is missing.
    static std::optional<std::string> infoString(const std::string& infoPlistPath, const std::string& key);

private:
    std::string path_;
    std::string identifier_;
    std::string version_;
    std::string machServiceName_;
};
