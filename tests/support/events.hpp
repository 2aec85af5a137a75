#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.hpp"

namespace velmora::test {

// For commands that send no events: any event is refused, which fails the command.
class NoEvents final : public EventSink {
public:
    Result<void> emit(std::string_view name, std::string) override {
        return fail("unexpected event " + std::string(name));
    }
};

// For commands whose events a test does not look at (an install's progress): every event
// is taken.
class AnyEvents final : public EventSink {
public:
    Result<void> emit(std::string_view, std::string) override { return {}; }
};

}  // namespace velmora::test
