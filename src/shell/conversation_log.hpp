// A test build can write down the pages' conversation with the native side: each call, the
// page that made it and the answer it got, as JSON lines in the order the answers left,
// each numbered by the order its call arrived. A conversation recorded on one platform is
// replayed against another's shell to show both answer alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace velmora::shell {

class ConversationLog {
public:
    // Writes to the file VELMORA_BRIDGE_RECORD names, in test builds only; otherwise off.
    ConversationLog();
    bool on() const { return file_ != nullptr; }
    // The reply that writes the call and its answer down before passing the answer on.
    // UI thread only, like the replies themselves.
    PageReply recording(std::string_view label, std::string_view text, PageReply reply);

private:
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    std::uint64_t calls_ = 0;
};

}  // namespace velmora::shell
