#include "platform/framework/bridge_script.h"

namespace platform {

std::string bridge_script() {
  // Returning early when `__ZORLA__` already exists makes a second injection harmless.
  // ArrayBuffers and typed views go to the bytes path unchanged; other arguments are JSON-encoded,
  // with undefined sent as {}. A reply that is not JSON is passed on as text, resolving on an ok
  // status and rejecting otherwise. A handler that throws is only logged, so the remaining
  // handlers still run.
  return R"JS((function () {
  if (window.__ZORLA__) return;
  var listeners = new Map();
  var nextId = 1;
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function answer(response) {
    return response.text().then(function (text) {
      var value;
      try { value = JSON.parse(text); } catch (e) { value = text; }
      if (response.ok) return value;
      throw value;
    });
  }
  // The name travels percent-encoded in the query, where no URL parser
  // rewrites it; the body is sent as it is, with no extra header. Whatever
  // cannot be sent rejects the promise.
  function invoke(command, args) {
    var url, body;
    try {
      var bytes = isBytes(args);
      url = 'ipc://localhost/' + (bytes ? 'bytes' : 'json') + '?' + encodeURIComponent(String(command));
      body = bytes ? args : JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('invalid call of command ' + describe(command) + ': ' + (e && e.message || e));
    }
    return fetch(url, { method: 'POST', body: body }).then(answer);
  }
  function describe(command) {
    try { return JSON.stringify(String(command)); } catch (e) { return 'with a name that is not text'; }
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
