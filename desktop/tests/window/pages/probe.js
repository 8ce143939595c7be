// Drives the page's client and reports each outcome through "test_report", which the test's
// handler takes before the dispatcher.
(async () => {
  const client = window.__CORVANE__;
  const query = new URLSearchParams(location.search);
  const role = query.get("role");
  document.getElementById("role").textContent = `window test: ${role}`;
  const report = (what) => client.invoke("test_report", Object.assign({ role }, what));
  const outcome = (p) =>
    p.then((v) => ({ ok: true, value: JSON.stringify(v) }), (e) => ({ ok: false, value: JSON.stringify(e) }));
  await client.listen("proxy:status", (event) => report({ event: JSON.stringify(event.payload) }));
  const results = {
    name: await outcome(client.invoke("plugin:app|name")),
    hook: await outcome(client.invoke("e2e_expire_breakpoint", {})),
    graceful: await outcome(client.invoke("e2e_graceful_quit")),
    format: await outcome(client.invoke("json_tools_format", { input: '{"b":1,"a":[1,2]}', options: { indent: 2 } })),
    missing: await outcome(client.invoke("remove_breakpoint", {})),
    minimize: await outcome(client.invoke("plugin:window|minimize")),
    unknown: await outcome(client.invoke("Start_proxy")),
  };
  await report({ results: JSON.stringify(results) });
  if (role === "main") {
    const port = query.get("port");
    const frame = document.createElement("iframe");
    frame.src = `http://127.0.0.1:${port}/framed`;
    document.body.appendChild(frame);
    await new Promise((resolve) => setTimeout(resolve, 300));
    location.href = `http://127.0.0.1:${port}/navigated`;
  }
})();
