(function () {
  "use strict";
  if (window.top !== window) return;
  var startedAt = Date.now();
  var documentId = "";
  try { documentId = crypto.randomUUID(); } catch (e) {}
  var native = window.__QUORVEL_NATIVE__;

  function record(event, level) {
    try {
      var entry = {
        timestamp: new Date().toISOString(),
        level: level || "info",
        source: "frontend",
        module: "app",
        event: event,
        metadata: { documentId: documentId, elapsedMs: Date.now() - startedAt }
      };
      return Promise.resolve(native.call("append_diagnostic_logs", JSON.stringify({ entries: [entry] })))
        .catch(function () {});
    } catch (e) {
      return Promise.resolve();
    }
  }

  record("app.startup.document_started");

  var finished = false;
  var mounted = false;
  var notified = false;
  var host = null;
  var revealTimer = 0;
  var uiTimer = 0;
  var observer = null;

  window.__quorvelStartupDone = function () {
    if (finished) return;
    finished = true;
    record("app.startup.overlay_removed");
    if (observer) observer.disconnect();
    clearTimeout(uiTimer);
    clearTimeout(revealTimer);
    if (host && host.parentNode) host.parentNode.removeChild(host);
  };

  function mount() {
    if (finished || mounted || !document.documentElement) return;
    mounted = true;
    host = document.createElement("quorvel-startup");
    host.setAttribute("style", "position:fixed;inset:0;z-index:2147483646;display:block");
    var root = host.attachShadow({ mode: "closed" });
    var style = document.createElement("style");
    style.textContent = __STARTUP_CSS__;
    var main = document.createElement("main");
    main.setAttribute("aria-label", "Quorvel 正在加载");
    main.setAttribute("aria-busy", "true");
    var logo = document.createElement("img");
    logo.alt = "";
    logo.src = "data:image/png;base64,__STARTUP_LOGO__";
    var section = document.createElement("section");
    section.hidden = true;
    var text = document.createElement("p");
    text.textContent = "加载时间较长，请重试";
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = "重新加载";
    button.addEventListener("click", function () {
      var reloaded = false;
      function reload() {
        if (reloaded) return;
        reloaded = true;
        location.reload();
      }
      record("app.startup.reload_requested").then(reload, reload);
      setTimeout(reload, 250);
    });
    section.appendChild(text);
    section.appendChild(button);
    main.appendChild(logo);
    main.appendChild(section);
    root.appendChild(style);
    root.appendChild(main);
    document.documentElement.appendChild(host);
    if (observer) observer.disconnect();

    function notify() {
      if (notified || finished) return;
      notified = true;
      clearTimeout(revealTimer);
      try {
        Promise.resolve(native.call("desktop_startup_ready", "{}")).catch(function (error) {
          console.error("desktop_startup_ready failed", error);
        });
      } catch (error) {
        console.error("desktop_startup_ready failed", error);
      }
    }

    // A hidden webview may never settle the image decode, so the timer starts before it.
    revealTimer = setTimeout(notify, 1000);

    function reveal() {
      if (finished || notified) return;
      void host.getBoundingClientRect();
      clearTimeout(revealTimer);
      revealTimer = setTimeout(notify, 250);
      requestAnimationFrame(function () { requestAnimationFrame(notify); });
    }

    try {
      logo.decode().then(reveal, reveal);
    } catch (e) {
      reveal();
    }

    uiTimer = setTimeout(function () {
      record("app.startup.ui_timeout", "warn");
      section.hidden = false;
    }, 15000);
  }

  observer = new MutationObserver(mount);
  observer.observe(document, { childList: true, subtree: true });
  mount();
})();
