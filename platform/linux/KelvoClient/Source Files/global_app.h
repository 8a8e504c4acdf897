// GlobalApp: the application's log start-up. Loading the program creates the log dispatcher;
// initGlobalLog adds the rolling file "tray.log" in the application's data folder.
#pragma once

#include <memory>
#include <string>

class RollingFileLogSink;

class GlobalApp {
public:
    // Creates the data folder when missing, makes it the current directory, and attaches the
    // rolling file (500 KB, 10 files, mode 0600) at the level stored under "LogLevel".
    static void initGlobalLog();
    // The sink attached by the last initGlobalLog; null before.
    static std::shared_ptr<RollingFileLogSink> logSink();
};
