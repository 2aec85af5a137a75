/*
 * Tests the event queue from both ends. A push checks its payload, stores it and reports whether a
 * flush is now needed; take_batch hands over all that waits as one JSON array of [name, payload]
 * pairs, or an empty string when nothing does. The tests cover order and flush signal on one
 * thread, payloads refused at the push, and a reader draining while four threads push.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/event_queue.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

TEST(EventQueue, BatchesEventsInOrderAndAsksForOneFlushPerBatch) {
    EventQueue queue;
    EXPECT_EQ(queue.take_batch(), "");
    auto first = queue.push("download-progress", "0.5");
    ASSERT_TRUE(first);
    // True means this push started a new batch, so a flush must be scheduled; the next push joins
    // that batch and reports false.
    EXPECT_TRUE(*first);
    auto second = queue.push("download-progress", "42.5");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    ASSERT_TRUE(queue.push("na\"me", R"({"a":[1,"</script>"]})"));

    const std::string batch = queue.take_batch();
    EXPECT_EQ(
        Json::parse(batch),
        Json::parse(R"([["download-progress",0.5],["download-progress",42.5],["na\"me",{"a":[1,"</script>"]}]])"));
    EXPECT_EQ(queue.take_batch(), "");
    auto after = queue.push("download-progress", "1");
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after) << "an emptied queue needs a new flush";
}

TEST(EventQueue, RefusesPayloadsThatAreNotOneJsonValue) {
    EventQueue queue;
    // "42)" and "1, 2" begin with a valid value, so the check must read to the end of the text:
    // the payload is later placed inside a script call.
    for (const char* payload : {"", "42)", "1, 2", "alert(1)", "{", "\"open"}) {
        auto pushed = queue.push("download-progress", payload);
        ASSERT_FALSE(pushed) << payload;
        EXPECT_EQ(pushed.error().text, "event payload is not JSON");
    }
    EXPECT_EQ(queue.take_batch(), "");
}

TEST(EventQueue, KeepsEveryEventAndEachThreadsOrderUnderConcurrentPushes) {
    EventQueue queue;
    constexpr int threads = 4;
    constexpr int per_thread = 5000;
    std::vector<Json> seen;
    // Spins until 4 x 5000 = 20000 events have arrived. `seen` has no lock, so it is read
    // elsewhere only after the join.
    std::thread reader([&] {
        std::size_t total = 0;
        while (total < threads * per_thread) {
            const std::string batch = queue.take_batch();
            if (batch.empty()) continue;
            for (auto& event : Json::parse(batch)) seen.push_back(std::move(event));
            total = seen.size();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&queue, t] {
            for (int i = 0; i < per_thread; ++i) {
                ASSERT_TRUE(queue.push("e" + std::to_string(t), std::to_string(i)));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    reader.join();

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    // next[t] is the number due from thread t: "e2" with 7 passes only after its 0 to 6. Order
    // between threads is left open.
    std::vector<int> next(threads, 0);
    for (const Json& event : seen) {
        const int t = std::stoi(event[0].get<std::string>().substr(1));
        EXPECT_EQ(event[1].get<int>(), next[t]++);
    }
}

TEST(EventQueue, DeliveryScriptCallsThePageFunctionWithTheBatch) {
    EXPECT_EQ(EventQueue::delivery_script(R"([["e",1]])"),
              R"(window.__VELMORA_DELIVER__ && window.__VELMORA_DELIVER__([["e",1]]);)");
}

}  // namespace
}  // namespace velmora::shell
