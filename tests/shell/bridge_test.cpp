#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace velmora::shell {
namespace {

TEST(ParseRequest, DecodesInvokeAndWindowMessages) {
    auto invoke = parse_request(R"({"kind":"invoke","command":"check_install","args":{"installDir":"a","extra":1}})");
    ASSERT_TRUE(invoke) << invoke.error().text;
    const auto& call = std::get<InvokeRequest>(*invoke);
    EXPECT_EQ(call.command, "check_install");
    EXPECT_EQ(call.args, Json::parse(R"({"installDir":"a","extra":1})"));

    auto bare = parse_request(R"({"kind":"invoke","command":"get_games_list"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<InvokeRequest>(*bare).args, Json::object());

    auto list = parse_request(R"({"kind":"window","op":"list"})");
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<WindowRequest>(*list).op, WindowOp::list);

    auto get = parse_request(R"({"kind":"window","op":"get","label":"main","property":"isVisible"})");
    ASSERT_TRUE(get);
    EXPECT_EQ(std::get<WindowRequest>(*get).op, WindowOp::get);
    EXPECT_EQ(std::get<WindowRequest>(*get).label, "main");
    EXPECT_EQ(std::get<WindowRequest>(*get).property, WindowProperty::is_visible);
}

TEST(ParseRequest, RefusesMalformedMessagesAndOperationsOutsideTheCapabilities) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "bridge message is not a JSON object"},
        {"[1]", "bridge message is not a JSON object"},
        {R"({"command":"x"})", "bridge message without a text `kind`"},
        {R"({"kind":"invoke","command":3})", "bridge message without a text `command`"},
        {R"({"kind":"eval","code":"1"})", "bridge message of unknown kind `eval`"},
        {R"({"kind":"window","op":"hide","label":"main"})", "window operation `hide` is not allowed"},
        {R"({"kind":"window","op":"setSize","label":"main"})", "window operation `setSize` is not allowed"},
        {R"({"kind":"window","op":"show","label":"other"})", "window `other` is not allowed"},
        {R"({"kind":"window","op":"show"})", "bridge message without a text `label`"},
        {R"({"kind":"window","op":"get","label":"main","property":"url"})", "window property `url` cannot be read"},
    };
    for (const auto& [message, text] : cases) {
        auto request = parse_request(message);
        ASSERT_FALSE(request) << message;
        EXPECT_EQ(request.error().text, text) << message;
    }
}

TEST(Replies, AreJsonTextsTheScriptDecodes) {
    EXPECT_EQ(Json::parse(reply_ok(Json(true))), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(Json::parse(reply_ok(Json(nullptr))), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(Json::parse(reply_error("bad \"x\"\n")), Json::parse(R"({"error":"bad \"x\"\n"})"));
    // Invalid UTF-8 from the OS still yields valid JSON.
    EXPECT_TRUE(Json::accept(reply_error("caf\xE9")));
}

TEST(BridgeScript, EmbedsItsValuesAsLiteralsOnly) {
    const std::string script =
        bridge_script("const post = (m) => host.send(m);", "main", "/home/p\"x'\n/jeux/", "http://127.0.0.1:8787");
    // The backend's transport line defines `post`; nothing of another engine is left.
    EXPECT_NE(script.find("const post = (m) => host.send(m);"), std::string::npos);
    EXPECT_EQ(script.find("webkit"), std::string::npos);
    EXPECT_NE(script.find(R"(const currentLabel = "main";)"), std::string::npos);
    EXPECT_NE(script.find(R"(installRoot: "/home/p\"x'\n/jeux/",)"), std::string::npos);
    EXPECT_NE(script.find(R"(studioOrigin: "http://127.0.0.1:8787",)"), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left";
}

}  // namespace
}  // namespace velmora::shell
