#include "shell/conversation_log.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/settings.hpp"

namespace velmora::shell {
namespace {

// A text that is JSON lands as its value, anything else as a string.
nlohmann::json value_of(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(text) : value;
}

}  // namespace

ConversationLog::ConversationLog() {
    if (!settings::test_build) return;
    const char* path = std::getenv("VELMORA_BRIDGE_RECORD");
    if (path == nullptr || *path == '\0') return;
    file_.reset(std::fopen(path, "wb"));
}

PageReply ConversationLog::recording(std::string_view label, std::string_view text, PageReply reply) {
    if (!file_) return reply;
    return [this, call = ++calls_, label = std::string(label), message = value_of(text),
            reply = std::move(reply)](std::string answer) mutable {
        const nlohmann::json line{{"call", call}, {"page", label}, {"message", message}, {"answer", value_of(answer)}};
        const std::string written = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // A record that cannot be written whole stops, rather than leave a conversation
        // with calls missing from its middle.
        if (file_ && (std::fwrite(written.data(), 1, written.size(), file_.get()) != written.size() ||
                      std::fflush(file_.get()) != 0))
            file_.reset();
        reply(std::move(answer));
    };
}

}  // namespace velmora::shell
