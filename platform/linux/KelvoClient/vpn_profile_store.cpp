/*
 * Keeps the VPN profiles in one JSON file: an object whose "profiles" member is an array of
 * entries. Every call reads the whole file afresh, each change is written back whole through
 * QSaveFile, and the completion runs before the call returns. A missing file reads as no profiles.
 * A file over the size limit, or one that fails to parse, makes every call end with an error, so
 * save and remove never overwrite it. Entries that TunnelProfile::fromJson rejects are skipped by
 * loadAll and load but kept as they are when the file is rewritten.
 */
#include "vpn_profile_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include "utils/linux/locations.h"
#include "utils/linux/log_wrapper.h"

namespace {

// A larger file is refused as unreadable rather than read in part.
constexpr qint64 kMaxFileSize = 1024 * 1024;

PlatformError storeError(int code, const std::string& text) {
    return PlatformError{VPNProfileStore::kErrorDomain, code, text};
}

}  // namespace

std::string VPNProfileStore::defaultPath() { return Locations::applicationConfigFolder() + "vpn-profiles.json"; }

VPNProfileStore::VPNProfileStore(std::string path) : path_(std::move(path)) {}

bool VPNProfileStore::readEntries(Json::Value& entries, PlatformError& error) const {
    QFile file(QString::fromStdString(path_));
    // A missing file is an empty list, so the first save creates the file.
    if (!file.exists()) {
        entries = Json::Value(Json::arrayValue);
        return true;
    }
    if (file.size() > kMaxFileSize || !file.open(QIODevice::ReadOnly)) {
        error = storeError(kConfigurationReadWriteFailed, "cannot read the profile file " + path_);
        return false;
    }
    QByteArray data = file.readAll();
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parseError;
    // The top level must be an object holding a "profiles" array; anything else is reported as
    // damaged.
    if (!reader->parse(data.constData(), data.constData() + data.size(), &root, &parseError) || !root.isObject() ||
        !root["profiles"].isArray()) {
        error = storeError(kConfigurationReadWriteFailed, "the profile file " + path_ + " is damaged");
        return false;
    }
    entries = root["profiles"];
    return true;
}

bool VPNProfileStore::writeEntries(const Json::Value& entries, PlatformError& error) const {
    QFileInfo info(QString::fromStdString(path_));
    // Creates the config folder on the first write.
    if (!QDir().mkpath(info.absolutePath())) {
        error = storeError(kConfigurationReadWriteFailed, "cannot create the folder of " + path_);
        return false;
    }
    Json::Value root(Json::objectValue);
    root["profiles"] = entries;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::string text = Json::writeString(builder, root) + "\n";
    // QSaveFile writes to a temporary file and puts it in place of the target only on commit.
    // Owner-only permissions are set before any profile data is written.
    QSaveFile file(info.absoluteFilePath());
    // Unbuffered, so a failed write is seen before the commit (which would otherwise replace the
    // old file with a short one).
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        error = storeError(kConfigurationReadWriteFailed,
                           "cannot write the profile file " + path_ + ": " + file.errorString().toStdString());
        // Drops the temporary file, leaving the previous profile file as it was.
        file.cancelWriting();
        return false;
    }
    return true;
}

void VPNProfileStore::loadAll(LoadAllCompletion completion) {
    Json::Value entries;
    PlatformError error;
    if (!readEntries(entries, error)) {
        LogWrapper::LOG4VM_ERROR("VPNProfileStore: loadAll: " + error.localizedDescription);
        completion(std::nullopt, error);
        return;
    }
    std::vector<TunnelProfile> profiles;
    for (const Json::Value& entry : entries) {
        TunnelProfile profile;
        std::string why;
        if (TunnelProfile::fromJson(entry, profile, why)) {
            profiles.push_back(std::move(profile));
        } else {
            LogWrapper::LOG4VM_ERROR("VPNProfileStore: loadAll: skipped " + why);
        }
    }
    completion(std::move(profiles), std::nullopt);
}

void VPNProfileStore::save(TunnelProfile& profile, Completion completion) {
    Json::Value entries;
    PlatformError error;
    if (!readEntries(entries, error)) {
        completion(error);
        return;
    }
    // Works on a copy, so the caller's profile, with any new identifier, is updated only after the
    // write succeeds.
    TunnelProfile saved = profile;
    // A new profile gets a random UUID written without braces.
    if (saved.identifier.empty()) saved.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    bool replaced = false;
    // Every entry with the identifier is replaced, duplicates included; when none matches, the
    // profile is appended at the end.
    for (Json::Value& entry : entries) {
        if (entry.isObject() && entry["identifier"].isString() && entry["identifier"].asString() == saved.identifier) {
            entry = saved.toJson();
            replaced = true;
        }
    }
    if (!replaced) entries.append(saved.toJson());
    if (!writeEntries(entries, error)) {
        completion(error);
        return;
    }
    profile = saved;
    completion(std::nullopt);
}

void VPNProfileStore::load(TunnelProfile& profile, Completion completion) {
    Json::Value entries;
    PlatformError error;
    if (!readEntries(entries, error)) {
        completion(error);
        return;
    }
    for (const Json::Value& entry : entries) {
        TunnelProfile stored;
        std::string why;
        // Takes the first readable entry with the identifier; an entry that fails to parse never
        // matches, even if its identifier is the same.
        if (TunnelProfile::fromJson(entry, stored, why) && stored.identifier == profile.identifier) {
            profile = stored;
            completion(std::nullopt);
            return;
        }
    }
    completion(storeError(kConfigurationUnknown, "no saved profile " + profile.identifier));
}

void VPNProfileStore::remove(const TunnelProfile& profile, Completion completion) {
    Json::Value entries;
    PlatformError error;
    if (!readEntries(entries, error)) {
        completion(error);
        return;
    }
    // Drops every entry with the identifier. When there is none, nothing is written and the
    // unknown-configuration code is reported.
    Json::Value kept(Json::arrayValue);
    bool found = false;
    for (const Json::Value& entry : entries) {
        if (entry.isObject() && entry["identifier"].isString() && entry["identifier"].asString() == profile.identifier) {
            found = true;
        } else {
            kept.append(entry);
        }
    }
    if (!found) {
        completion(storeError(kConfigurationUnknown, "no saved profile " + profile.identifier));
        return;
    }
    completion(writeEntries(kept, error) ? std::nullopt : std::optional<PlatformError>(error));
}
