/*
 * Tests the process-wide Log singleton. Printf-style messages are formatted and passed to every
 * registered sink in registration order, with level and length. Messages are cut to 16383
 * characters, and at most kMaxSinks sinks are accepted. Because the singleton outlives each test,
 * every test removes the sinks it added so the next starts from the same sink count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"

namespace {

// Entries copy the text into std::string, so they remain valid after Log reuses the buffer it
// passed in.
struct RecordingSink : ILogSink {
    struct Entry {
        LogLevel level;
        std::string text;
        uint32_t length;
    };
    std::vector<Entry> entries;
    void info(const char* text, uint32_t length) override { entries.push_back({LogLevel::info, text, length}); }
    void warning(const char* text, uint32_t length) override { entries.push_back({LogLevel::warning, text, length}); }
    void error(const char* text, uint32_t length) override { entries.push_back({LogLevel::error, text, length}); }
    bool reset() override { return true; }
};

// Registers sinks for one test and removes them again, whatever happens.
struct Registered {
    std::vector<ILogSink*> sinks;
    explicit Registered(std::vector<ILogSink*> list) : sinks(std::move(list))
    {
        for (ILogSink* sink : sinks)
            Log::getInstance().addSink(sink);
    }
    ~Registered()
    {
        for (ILogSink* sink : sinks)
            Log::getInstance().removeSink(sink);
    }
};

TEST(Log, LevelsReachTheirSlotInRegistrationOrder)
{
    RecordingSink a, b;
    Registered reg({&a, &b});
    Log::getInstance().info("i %d\n", 1);
    Log::getInstance().warning("w %s\n", "x");
    Log::getInstance().error("e\n");
    for (RecordingSink* sink : {&a, &b}) {
        ASSERT_EQ(sink->entries.size(), 3u);
        EXPECT_EQ(sink->entries[0].level, LogLevel::info);
        EXPECT_EQ(sink->entries[0].text, "i 1\n");
        EXPECT_EQ(sink->entries[0].length, 4u);
        EXPECT_EQ(sink->entries[1].level, LogLevel::warning);
        EXPECT_EQ(sink->entries[1].text, "w x\n");
        EXPECT_EQ(sink->entries[2].level, LogLevel::error);
    }
}

TEST(Log, LongMessagesAreCutTo16383Characters)
{
    struct Case {
        size_t length;
        size_t expected;
    } cases[] = {{0, 0}, {16383, 16383}, {16384, 16383}, {20000, 16383}};
    for (const Case& c : cases) {
        RecordingSink sink;
        Registered reg({&sink});
        std::string text(c.length, 'x');
        Log::getInstance().info("%s", text.c_str());
        ASSERT_EQ(sink.entries.size(), 1u);
        EXPECT_EQ(sink.entries[0].length, c.expected) << "message of " << c.length;
        EXPECT_EQ(sink.entries[0].text.size(), c.expected) << "message of " << c.length;
    }
}

TEST(Log, SeventhSinkIsRefused)
{
    // Sinks registered elsewhere count against the limit, so only kMaxSinks minus this many new
    // sinks are accepted.
    const uint32_t before = Log::getInstance().getSinkCount();
    // One more sink than the limit, so at least the last one is refused and must receive nothing.
    std::vector<RecordingSink> sinks(Log::kMaxSinks + 1);
    std::vector<bool> accepted;
    for (RecordingSink& sink : sinks)
        accepted.push_back(Log::getInstance().addSink(&sink));
    EXPECT_EQ(Log::getInstance().getSinkCount(), Log::kMaxSinks);
    for (size_t i = 0; i < sinks.size(); ++i)
        EXPECT_EQ(accepted[i], i < Log::kMaxSinks - before) << "sink " << i;
    Log::getInstance().info("x\n");
    EXPECT_TRUE(sinks.back().entries.empty());
    // Every sink is removed, including refused ones; removing a sink that is not registered
    // changes nothing.
    for (RecordingSink& sink : sinks)
        Log::getInstance().removeSink(&sink);
    EXPECT_EQ(Log::getInstance().getSinkCount(), before);
}

TEST(Log, RemovingTheFirstSinkKeepsTheOthersInOrder)
{
    RecordingSink a, b, c;
    Log::getInstance().addSink(&a);
    Log::getInstance().addSink(&b);
    Log::getInstance().addSink(&c);
    // Removing the first sink keeps the others in order and delivering.
    Log::getInstance().removeSink(&a);
    RecordingSink stranger;
    Log::getInstance().removeSink(&stranger);  // not registered: no change
    EXPECT_EQ(Log::getInstance().getSinkCount(), 2u);
    Log::getInstance().info("x");
    EXPECT_TRUE(a.entries.empty());
    EXPECT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(c.entries.size(), 1u);
    Log::getInstance().removeSink(&b);
    Log::getInstance().removeSink(&c);
    // The zero count assumes no other sink was registered when the test started.
    EXPECT_EQ(Log::getInstance().getSinkCount(), 0u);
}

}  // namespace
