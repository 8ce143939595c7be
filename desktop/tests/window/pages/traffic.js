// Drives the proxy from the page's client as the front end does: starts it, waits for the request
// the test sends through it, reads it, marks it, saves its body, shares the certificate server's
// address as a QR code, and starts the MCP server. Each outcome goes back through "test_report".
(async () => {
  const client = window.__CORVANE__;
  const query = new URLSearchParams(location.search);
  const report = (what) => client.invoke("test_report", Object.assign({ role: "traffic" }, what));
  const outcome = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const results = {};
  results.start = await outcome(client.invoke("start_proxy", { port: Number(query.get("proxy")) }));
  await report({ started: JSON.stringify(results.start) });
  let id = null;
  let details = null;
  for (let i = 0; i < 150 && !(details && details.response); i++) {
    const listed = await client.invoke("get_requests");
    if (listed.length > 0) {
      id = listed[0].id;
      details = await client.invoke("get_request_details", { id });
    }
    if (!(details && details.response)) await pause(100);
  }
  results.listed = { ok: id !== null, value: id };
  results.details = { ok: details !== null, value: details };
  if (id !== null) {
    results.body = await outcome(client.invoke("get_details_body_text", { id, bodyKind: "response" }));
    results.marker = await outcome(client.invoke("add_request_marker"));
    results.saved = await outcome(client.invoke("save_response_body", { requestId: id }));
  }
  results.certServer = await outcome(client.invoke("start_cert_server", { port: Number(query.get("cert")) }));
  results.certUrl = await outcome(client.invoke("get_cert_server_url"));
  results.qr = await outcome(client.invoke("generate_cert_qr_code"));
  results.certStop = await outcome(client.invoke("stop_cert_server"));
  results.mcp = await outcome(client.invoke("start_mcp_server"));
  results.endpoint = await outcome(client.invoke("get_mcp_endpoint_info"));
  results.stop = await outcome(client.invoke("stop_proxy"));
  await report({ results: JSON.stringify(results) });
})();
