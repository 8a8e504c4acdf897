/*
 * Writes each formatted message to standard output and flushes it at once; a null message is
 * dropped and not counted.
 */
#include "utils/console_log_sink.h"

#include <iostream>

#include "utils/log_line.h"

void ConsoleLogSink::log(LogMessage* message) {
    if (!message) return;
    const std::string line = T::formatLogLine(*message);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
    ++logCount;
}
