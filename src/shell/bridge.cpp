/*
 * Carries calls between the page and the native side as JSON texts. The injected script posts an
 * object whose `kind` is invoke or window; parse_request turns it into a typed request, and
 * reply_ok or reply_error wraps the answer under `ok` or `error`, which the script's `send`
 * returns or throws. bridge_script fills the template for one window. The member names the script
 * writes and those read here must stay in step, as nothing else ties them together.
 */
#include "shell/bridge.hpp"

namespace velmora::shell {
namespace {

// Placeholders are JSON texts, so the values land in the script as literals.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMORA__')) return;
  // Taken now, before page code could replace any of them.
  @TRANSPORT@
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const currentLabel = @LABEL@;

  const send = (message) => new Promise((resolve) => resolve(post(stringify(message)))).then((text) => {
    const reply = parse(text);
    if (hasOwn.call(reply, 'error')) throw reply.error;
    return reply.ok;
  });
  const act = (op, label) => send({ kind: 'window', op, label }).then(() => undefined);

  const listeners = new Map();
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const listener of Array.from(handlers)) {
        try {
          listener({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  const shell = Object.freeze({
    invoke: (command, args) => send({ kind: 'invoke', command, args: args === undefined ? {} : args }),
    listen: (event, listener) => {
      const entry = (e) => listener(e);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(entry);
      });
    },
    window: Object.freeze({
      list: () => send({ kind: 'window', op: 'list' }),
      show: (label) => act('show', label),
      close: (label) => act('close', label),
      minimize: (label) => act('minimize', label),
      setFocus: (label) => act('setFocus', label),
      startDragging: (label) => act('startDragging', label),
      toggleMaximize: (label) => act('toggleMaximize', label),
      get: (label, property) => send({ kind: 'window', op: 'get', label, property }),
    }),
    currentLabel,
    installRoot: @INSTALL_ROOT@,
    studioOrigin: @STUDIO_ORIGIN@,
  });
  Object.defineProperty(window, '__VELMORA__', { value: shell });
  Object.defineProperty(window, '@DELIVER@', { value: deliver });

  // Drag region: only a press on the marked element itself counts, not on its children.
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element)) return;
    const marker = target.getAttribute('data-velmora-drag-region');
    if (marker === null || marker === 'false') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.detail === 2) act('toggleMaximize', currentLabel).catch(() => {});
    else if (event.detail === 1) act('startDragging', currentLabel).catch(() => {});
  }, true);
})();
)JS";

// Fills the first occurrence only, and leaves the text as it is when there is none. Each
// placeholder therefore stands once in the template; a second use would reach the page unfilled.
void replace(std::string& text, std::string_view placeholder, const std::string& value) {
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

Result<std::string> string_member(const Json& message, const char* key) {
    const auto it = message.find(key);
    // The type is checked before get, which throws on a value that is not a string; a missing
    // member and one of the wrong type give the same error.
    if (it == message.end() || !it->is_string())
        return fail(std::string("bridge message without a text `") + key + "`");
    return it->get<std::string>();
}

}  // namespace

Result<Request> parse_request(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value and is refused
    // below like any non-object.
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("bridge message is not a JSON object");
    auto kind = string_member(message, "kind");
    if (!kind) return kind.error();

    if (*kind == "invoke") {
        auto command = string_member(message, "command");
        if (!command) return command.error();
        const auto args = message.find("args");
        // `args` keeps whatever JSON type the page sent, null and arrays included, so whoever runs
        // the command cannot take an object for granted.
        return Request(InvokeRequest{std::move(*command), args == message.end() ? Json::object() : *args});
    }
    if (*kind == "window") {
        auto op_name = string_member(message, "op");
        if (!op_name) return op_name.error();
        auto op = allowed_window_op(*op_name);
        if (!op) return op.error();
        WindowRequest request{*op, {}, {}};
        // A list names no window, so it leaves before the label is read; a label sent along is
        // ignored.
        if (*op == WindowOp::list) return Request(std::move(request));
        auto label = string_member(message, "label");
        if (!label) return label.error();
        if (auto allowed = allowed_window_label(*label); !allowed) return allowed.error();
        request.label = std::move(*label);
        // Only get reads `property`; for the other operations the request keeps its default, which
        // means nothing there.
        if (*op == WindowOp::get) {
            auto property = string_member(message, "property");
            if (!property) return property.error();
            auto readable = allowed_window_property(*property);
            if (!readable) return readable.error();
            request.property = *readable;
        }
        return Request(std::move(request));
    }
    return fail("bridge message of unknown kind `" + *kind + "`");
}

std::string reply_ok(const Json& value) {
    // Invalid UTF-8 in the value is written as U+FFFD, where the default handler would throw and
    // leave the call without this answer. The value 5 gives {"ok":5}.
    return Json{{"ok", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The page's promise rejects with this plain string, not with an Error object, because `send`
// throws the member as it finds it.
std::string reply_error(std::string_view text) {
    return Json{{"error", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string bridge_script(std::string_view transport, std::string_view label, std::string_view install_root,
                          std::string_view studio_origin) {
    // Dumping as JSON adds the quotes and escapes, so the template must not quote these
    // placeholders itself: C:\a lands as "C:\\a" and the script reads C:\a again.
    const auto literal = [](std::string_view value) {
        return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    std::string script(script_template);
    replace(script, "@TRANSPORT@", std::string(transport));
    replace(script, "@LABEL@", literal(label));
    replace(script, "@INSTALL_ROOT@", literal(install_root));
    replace(script, "@STUDIO_ORIGIN@", literal(studio_origin));
    // Goes in bare, unlike the literals above, because the template already puts quotes around
    // this placeholder; the transport is bare too, being code.
    replace(script, "@DELIVER@", std::string(deliver_function));
    return script;
}

}  // namespace velmora::shell
