// TrayManager's tray commands: the agent's command words executed and answered.
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"

#include "utils/constants.h"
#include "utils/log.h"

static LogSource logger("TrayManager", nullptr);

namespace {

// Prefix of every reply for a handled command; decipherTrayCommand appends the full command text
// after it.
const char kOk[] = "OK : ";

// The first word of the text, split at C-locale white space; empty when there is none.
std::string firstWord(const std::string& text) {
    // Matches exactly the six characters std::isspace accepts in the C locale, so the split does
    // not depend on the current locale or on the sign of char.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin]))
        ++begin;
    size_t end = begin;
    // For "  ab cd", begin stops at 2 and end at 4, giving "ab"; for all-space text, begin reaches
    // size and the result is empty.
    while (end < text.size() && !isSpace(text[end]))
        ++end;
    return text.substr(begin, end - begin);
}

// Maps a command word to its id by exact, case-sensitive comparison with the common string at each
// table index; the first match wins and no match gives NOOP_COMMAND.
long commandId(const std::string& word) {
    static const std::pair<int, long> table[] = {
        {CS_TRAY_KELVO, KELVO_CONFIG_TAG_KELVO_COMMAND},
        {CS_TRAY_GET_CONFIG, KELVO_GET_CONFIG_COMMAND},
        {CS_TRAY_KVSGX_UNREACHABLE, KVSGX_UNREACHABLE_ERROR},
        {CS_TRAY_DISCONNECTED, KELVO_COMMAND_DISCONNECTED},
        {CS_TRAY_DRIVER_ERROR, KELVO_DRIVER_ERROR},
    };
    for (const auto& [index, id] : table)
        if (word == getCommonString(index))
            return id;
    return NOOP_COMMAND;
}

} // namespace

// Replies to one agent command: the prefix from processTrayCommand plus the original text goes
// back over the current connection, or is kept on the client thread for resending.
void TrayManager::decipherTrayCommand(const std::string& command) {
    TLOG(logger, LL_DEBUG, "decipherTrayCommand: " << command);
    const std::string word = firstWord(command);
    // A blank or all-white-space command gets no reply at all.
    if (word.empty())
        return;
    // The whole command text, not just its first word, follows the prefix; an unknown "foo bar"
    // answers "Failed  noop commandfoo bar".
    std::string response = processTrayCommand(commandId(word)) + command;

    TrayIpcClientThread* thread = getClientThread();
    // Holding the shared pointer keeps the service and its socket alive through the send even if
    // the client thread drops the connection meanwhile.
    std::shared_ptr<TravoIpcService> service = thread ? thread->getClientIPC() : nullptr;
    if (service && service->doTrayCommandResponse(response))
        return;
    if (!thread) {
        TLOG(logger, LL_ERROR, "decipherTrayCommand: no IPC client thread, response dropped");
        return;
    }
    // Resent first thing on the next connection.
    thread->setUnsentTrayCommandResponse(response);
    // Setting reconnect makes serve leave its loop, so run builds a new connection; only one
    // response is kept, and a newer one replaces it.
    thread->reconnect = true;
}

// The second argument is ignored; the returned text is only the reply prefix, and display() is
// fetched once for every case.
std::string TrayManager::processTrayCommand(long id, const void*) {
    TLOG(logger, LL_DEBUG, "processTrayCommand: " << id);
    auto status = display();
    switch (id) {
    case NOOP_COMMAND:
        return std::string("Failed ") + " noop command";
    // CONNECT and DISCONNECT only log and acknowledge.
    case CONNECT_COMMAND:
        TLOG(logger, LL_DEBUG, "processTrayCommand: CONNECT_COMMAND");
        return kOk;
    case DISCONNECT_COMMAND:
        TLOG(logger, LL_DEBUG, "processTrayCommand: DISCONNECT_COMMAND");
        return kOk;
    case KELVO_CONFIG_TAG_KELVO_COMMAND:
        TLOG(logger, LL_DEBUG, "processTrayCommand: KELVO_CONFIG_TAG_KELVO_COMMAND");
        // This refresh runs on the caller's thread, before the reply is sent.
        status->vpnStatusDidChange();
        return kOk;
    case KELVO_GET_CONFIG_COMMAND:
    case KVSGX_UNREACHABLE_ERROR:
    case KELVO_COMMAND_DISCONNECTED:
    case KELVO_DRIVER_ERROR: {
        // Handled later on the main thread, so the answer goes out first.
        static const std::pair<const char*, void (ITrayDisplay::*)()> handlers[] = {
            {"processTrayCommand: KELVO_GET_CONFIG_COMMAND", &ITrayDisplay::handleUpdateAuthConfigurationData},
            {"processTrayCommand: KVSGX_UNREACHABLE_ERROR", &ITrayDisplay::handleSVSGUnreachable},
            {"processTrayCommand: KELVO_COMMAND_DISCONNECTED", &ITrayDisplay::handleTravoDisconnect},
            {"processTrayCommand: KELVO_DRIVER_ERROR", &ITrayDisplay::handleSVSGDriverError},
        };
        // Indexing by the offset from KELVO_GET_CONFIG_COMMAND requires the four ids to be
        // consecutive and in the table's order.
        auto [text, handler] = handlers[id - KELVO_GET_CONFIG_COMMAND];
        TLOG(logger, LL_ERROR, text);
        // The queued work holds only a weak pointer: if the display is gone by the time the main
        // thread runs it, the handler is skipped.
        onMain([weak = std::weak_ptr<ITrayDisplay>(status), handler = handler] {
            if (auto status = weak.lock()) (status.get()->*handler)();
        });
        return kOk;
    }
    default:
        // commandId never yields an id outside the cases above, so only other callers reach this;
        // the reply is then the bare command text.
        return "";
    }
}
