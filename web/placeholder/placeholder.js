// A stand-in page that uses the shell the way the web application does: it reads the window
// state, listens to the menu's events and reports its first render with desktop_ui_ready.
(function () {
  "use strict";
  var native = window.__QUORVEL_NATIVE__;
  var bridge = document.getElementById("bridge");
  if (!native) {
    bridge.textContent = "not available (plain browser)";
    return;
  }
  window.__placeholderEvents = [];
  function show(id, text) { document.getElementById(id).textContent = text; }
  ["quorvel://menu-command", "quorvel://import-requested", "quorvel://external-files"].forEach(function (name) {
    native.listen(name, function (payload) {
      window.__placeholderEvents.push({ event: name, payload: payload });
      show("menu-event", name + " " + payload);
    });
  });
  native.call("desktop_window_state", "{}").then(function (state) {
    bridge.textContent = "connected";
    show("window-state", state);
  }, function (error) {
    bridge.textContent = "error: " + JSON.stringify(error);
  });
  requestAnimationFrame(function () {
    native.call("desktop_ui_ready", JSON.stringify({ generation: 0 })).catch(function (error) {
      console.error("desktop_ui_ready failed", error);
    });
  });
})();
