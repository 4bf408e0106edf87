// The GUI tests' page: it uses the shell the way the web application does. It reads the window
// state, listens to the menu's events, reports its first render with desktop_ui_ready, and its
// drag region moves the window (start_dragging) and toggles maximise on a double click.
// window.__violations collects the content security policy's refusals.
(function () {
  "use strict";
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", function (event) {
    window.__violations.push(event.violatedDirective);
  });
  var native = window.__QUORVEL_NATIVE__;
  var bridge = document.getElementById("bridge");
  if (!native) {
    bridge.textContent = "not available (plain browser)";
    return;
  }
  window.__pageEvents = [];
  function show(id, text) { document.getElementById(id).textContent = text; }
  function report(what) { return native.call("probe_report", JSON.stringify(what)); }
  ["quorvel://menu-command", "quorvel://import-requested", "quorvel://external-files"].forEach(function (name) {
    native.listen(name, function (payload) {
      window.__pageEvents.push({ event: name, payload: payload });
      show("menu-event", name + " " + payload);
    });
  });
  var drag = document.getElementById("drag-region");
  drag.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.detail !== 1) return;
    native.call("plugin:window|start_dragging", "{}").then(function () { report({ event: "dragging" }); });
  });
  drag.addEventListener("dblclick", function () {
    native.call("plugin:window|toggle_maximize", "{}").then(function () { report({ event: "toggled" }); });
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
