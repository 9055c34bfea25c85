#include "platform/framework/bridge_script.h"

namespace platform {

std::string bridge_script() {
  return R"JS((function () {
  if (window.__ZORLA__) return;
  var listeners = new Map();
  var nextId = 1;
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function invoke(command, args) {
    var bytes = isBytes(args);
    var body = bytes ? args : JSON.stringify(args === undefined ? {} : args);
    return fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': bytes ? 'application/octet-stream' : 'application/json' },
      body: body
    }).then(function (response) {
      return response.text().then(function (text) {
        var value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    listeners.set(id, { event: event, handler: handler });
    return function () { listeners.delete(id); };
  }
  function emit(event, payload) {
    listeners.forEach(function (entry) {
      if (entry.event === event) {
        try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
      }
    });
  }
  Object.defineProperty(window, '__ZORLA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

}  // namespace platform
