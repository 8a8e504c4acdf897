/*
 * Checks that LogMessage::reset clears a used record, keeps reserved string capacity, and swaps in
 * a fresh done/completion pair while holders of the old pair still see its state. Also checks that
 * LogThreadKey values are per thread and scoped: inner keys shadow outer ones and are removed when
 * they go out of scope.
 */
#include "utils/log_message.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LogMessage, ResetEmptiesTheRecordAndReplacesItsCompletionObjects) {
    LogMessage m;
    m.line = 12;
    m.sourceIndex = 3;
    m.level = LL_INFO;
    m.file = "a.cpp";
    m.text = std::string(1000, 'x');
    m.module = "Mod";
    m.threadKeys["k"] = "v";
    auto oldDone = m.done;
    auto oldCompletion = m.completion;
    m.markDone();
    m.reset();
    EXPECT_EQ(m.line, 0);
    EXPECT_EQ(m.sourceIndex, -1);
    EXPECT_EQ(m.level, -1);
    EXPECT_TRUE(m.file.empty());
    EXPECT_TRUE(m.text.empty());
    EXPECT_TRUE(m.module.empty());
    EXPECT_TRUE(m.threadKeys.empty());
    // Reset empties the strings but leaves at least these capacities, so a reused record can take
    // typical text without growing again.
    EXPECT_GE(m.file.capacity(), 64u);
    EXPECT_GE(m.text.capacity(), 128u);
    EXPECT_GE(m.module.capacity(), 32u);
    EXPECT_TRUE(oldDone->load());  // a producer holding the old pair still sees its delivery
    EXPECT_NE(m.done, oldDone);
    EXPECT_NE(m.completion, oldCompletion);
    EXPECT_FALSE(m.done->load());
}

TEST(LogThreadKey, ScopedValuesNestAndRestore) {
    EXPECT_EQ(LogThreadKey::current(), nullptr);
    {
        LogThreadKey outer("conn", "1");
        EXPECT_EQ(LogThreadKey::get("conn"), "1");
        {
            LogThreadKey inner("conn", "2");
            LogThreadKey other("flow", "9");
            EXPECT_EQ(LogThreadKey::get("conn"), "2");
            // The inner "conn" shadows the outer one, so the two visible keys are conn=2 and
            // flow=9.
            EXPECT_EQ(LogThreadKey::getKeys().size(), 2u);
        }
        EXPECT_EQ(LogThreadKey::get("conn"), "1");
        EXPECT_EQ(LogThreadKey::get("flow"), "");
        // A new thread sees none of this thread's keys.
        std::thread([] { EXPECT_EQ(LogThreadKey::get("conn"), ""); }).join();
    }
    EXPECT_EQ(LogThreadKey::get("conn"), "");
    EXPECT_EQ(LogThreadKey::current(), nullptr);
}

}  // namespace
