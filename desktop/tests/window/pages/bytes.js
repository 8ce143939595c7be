// Reads map-local files back as bytes, reports what kind of value each call resolved with, and
// sends the bytes it got back as a binary payload, so the test compares every one of them.
(async () => {
  const client = window.__CORVANE__;
  const query = new URLSearchParams(location.search);
  const read = (path) => client.invoke("read_map_local_file_bytes", { path });
  const kind = (v) => Object.prototype.toString.call(v);
  try {
    const value = await read(query.get("file"));
    const empty = await read(query.get("empty"));
    const failure = await read(query.get("missing")).then(
      (v) => ({ resolved: kind(v) }),
      (e) => e,
    );
    await client.invoke("test_report", {
      kind: kind(value),
      size: value.byteLength,
      emptyKind: kind(empty),
      emptySize: empty.byteLength,
      failure,
    });
    await client.invoke("test_report", new Uint8Array(value));
  } catch (e) {
    await client.invoke("test_report", { error: String(e && e.message ? e.message : JSON.stringify(e)) });
  }
})();
