// The page side of the command bridge, injected first at document start in the main frame only.
// window.__QUORVEL_NATIVE__ is the marker of the desktop shell and carries:
//   call(command, argsJsonText)      -> Promise: the result as JSON text, or an ArrayBuffer for
//                                       byte results; rejects with the error value unchanged
//                                       (a {code, message, retryable} object or a string).
//   listen(event, handler)           -> Promise of an unlisten function; handler(payloadJsonText, event)
//   fetchBinary(command, argsJsonText) -> Promise of an ArrayBuffer (bytes travel over the
//                                       application scheme, not through the message channel)
(function () {
  "use strict";
  if (window.top !== window || window.__QUORVEL_NATIVE__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  if (!channel) return;
  var token = __QUORVEL_TOKEN__;
  var binaryBase = __QUORVEL_BINARY_BASE__;
  var listeners = new Map();
  var nextId = 1;

  function fetchBytes(id) {
    return fetch(binaryBase + encodeURIComponent(id)).then(function (response) {
      if (!response.ok) throw "binary result is no longer available";
      return response.arrayBuffer();
    });
  }

  function call(command, args) {
    var payload = args === undefined || args === null ? "{}" : typeof args === "string" ? args : JSON.stringify(args);
    var message = JSON.stringify({ token: token, command: String(command), payload: payload });
    return channel.postMessage(message).then(function (reply) {
      var kind = reply.charAt(0);
      var rest = reply.slice(1);
      if (kind === "J") return rest;
      if (kind === "B") return fetchBytes(rest);
      throw JSON.parse(rest);
    });
  }

  function fetchBinary(command, args) {
    return call(command, args).then(function (result) {
      if (result instanceof ArrayBuffer) return result;
      return new TextEncoder().encode(result).buffer;
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var forEvent = listeners.get(name);
      if (forEvent) forEvent.delete(id);
    });
  }

  function dispatch(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (handler) {
      try {
        handler(payload, event);
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, "__QUORVEL_NATIVE__", {
    value: Object.freeze({ call: call, listen: listen, fetchBinary: fetchBinary, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
