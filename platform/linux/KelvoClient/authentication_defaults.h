// The application-group defaults suite of the application: an INI file in the user's config
// folder, "<suite>.ini".
#pragma once

#include <QSettings>

#include <memory>

// The suite, or null when its folder cannot be made (readers and writers then skip it).
std::shared_ptr<QSettings> authenticationDefaults();
