/*
 * Opens the authentication suite as an INI QSettings in the application's config folder, creating
 * that folder first; if the folder cannot be created, the result is null.
 */
#include "authentication_defaults.h"

#include <QDir>
#include <QString>

#include "platform/linux/SkyvaneExtension/user_defaults_service.h"
#include "utils/linux/locations.h"

std::shared_ptr<QSettings> authenticationDefaults() {
    const QString folder = QString::fromStdString(Locations::applicationConfigFolder());
    if (!QDir().mkpath(folder))
        return nullptr;
    QString file = folder + QString::fromLatin1(UserDefaultsSuites::kAuthentication) + ".ini";
    return std::make_shared<QSettings>(file, QSettings::IniFormat);
}
