// Shows the proxy's state through the shell's client, and follows its changes.
(function () {
  const status = document.getElementById("status");
  const client = window.__CORVANE__;
  if (!client) {
    status.textContent = "No shell client in this page.";
    return;
  }
  const show = (s) => {
    status.textContent = s.isRunning ? `Proxy running on port ${s.port}` : `Proxy stopped (port ${s.port})`;
  };
  client.invoke("get_proxy_status", {}).then(show, (e) => (status.textContent = String(e)));
  client.listen("proxy:status", (event) => show(event.payload));
})();
