/*
 * Holds the reusable log record and the per-thread key map. Each thread's keys live in one
 * thread-local shared map. LogThreadKey objects set a key when constructed and restore it when
 * destroyed, and LogSource copies the map into each record. The completion pair lets a waiting
 * producer learn when its record was delivered.
 */
#include "utils/log_message.h"

namespace {

constexpr size_t kFileReserve = 64;
constexpr size_t kTextReserve = 128;
constexpr size_t kModuleReserve = 32;

thread_local std::shared_ptr<std::map<std::string, std::string>> tlsKeys;

}  // namespace

LogMessage::LogMessage()
    : completion(std::make_shared<std::condition_variable>()), done(std::make_shared<std::atomic<bool>>(false)) {
    file.reserve(kFileReserve);
    text.reserve(kTextReserve);
    module.reserve(kModuleReserve);
}

LogMessage::~LogMessage() {}

void LogMessage::reset() {
    line = 0;
    sourceIndex = -1;
    level = LL_OFF;
    file.clear();
    text.clear();
    module.clear();
    // A long text may have grown the buffer; give it back down to the reserved size.
    if (text.capacity() > 4 * kTextReserve) text.shrink_to_fit();
    file.reserve(kFileReserve);
    text.reserve(kTextReserve);
    module.reserve(kModuleReserve);
    threadKeys.clear();
    completion = std::make_shared<std::condition_variable>();
    done = std::make_shared<std::atomic<bool>>(false);
    timestamp = {};
    threadId = 0;
}

void LogMessage::markDone() {
    if (done) done->store(true);
    if (completion) completion->notify_all();
}

LogThreadKey::LogThreadKey(const std::string& key, const std::string& value) : key_(key) {
    if (!tlsKeys) tlsKeys = std::make_shared<std::map<std::string, std::string>>();
    map_ = tlsKeys;
    auto it = map_->find(key);
    // The outer value of the same key is kept so nested scopes restore it: with "req" set to "a",
    // a nested LogThreadKey("req", "b") sets "b", and its destructor puts "a" back.
    if (it != map_->end()) saved_ = it->second;
    (*map_)[key] = value;
}

LogThreadKey::~LogThreadKey() {
    map_->erase(key_);
    if (!saved_.empty()) (*map_)[key_] = saved_;
    map_.reset();
    // Drops the thread's empty map once only the thread-local pointer still refers to it, so
    // current() returns null again.
    if (tlsKeys && tlsKeys.use_count() == 1 && tlsKeys->empty()) tlsKeys.reset();
}

std::string LogThreadKey::get(const std::string& key) {
    if (!tlsKeys) return std::string();
    auto it = tlsKeys->find(key);
    return it == tlsKeys->end() ? std::string() : it->second;
}

std::map<std::string, std::string> LogThreadKey::getKeys() {
    if (!tlsKeys) return {};
    return *tlsKeys;
}

std::shared_ptr<std::map<std::string, std::string>> LogThreadKey::current() { return tlsKeys; }
