// Which bodies a sanitised HAR file leaves out, told from an exchange's preview read with the
// engine's checking bound.
import { describe, expect, it } from "vitest";
import { bodies_left_out, kCheckedBodyBytes } from "./har_export";

const text = [...new TextEncoder().encode("name=value")];
const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

type Side = { body?: number[] | null; type?: string; coding?: string; size?: number };
function preview(request: Side, response: Side | null) {
  const headers = (s: Side): [string, string][] => [
    ...(s.type ? ([["Content-Type", s.type]] as [string, string][]) : []),
    ...(s.coding ? ([["Content-Encoding", s.coding]] as [string, string][]) : []),
  ];
  return {
    request: { headers: headers(request), body: request.body ?? null },
    response: response && { headers: headers(response), body: response.body ?? null },
    requestBodySize: request.size ?? request.body?.length,
    responseBodySize: response ? (response.size ?? response.body?.length) : undefined,
  } as unknown as Parameters<typeof bodies_left_out>[0];
}

describe("the bodies a sanitised HAR file leaves out", () => {
  it.each([
    [
      "text both ways",
      preview({ body: text, type: "application/x-www-form-urlencoded" }, { body: text, type: "text/plain" }),
      0,
    ],
    ["an image answered", preview({}, { body: png, type: "image/png" }), 1],
    [
      "a multipart upload, its text answer kept",
      preview({ body: text, type: " Multipart/form-data; boundary=x" }, { body: text }),
      1,
    ],
    ["binary both ways", preview({ body: png }, { body: png }), 2],
    ["empty bodies", preview({ body: [] }, { body: [] }), 0],
    ["no response yet", preview({ body: png }, null), 1],
    // Dropped by the preview's bound: over the engine's limit, so left out.
    ["a request body over the bound", preview({ body: null, size: kCheckedBodyBytes + 1 }, { body: text }), 1],
    // Dropped from the preview with no body kept: streamed through, written without a removal.
    ["a response streamed through, not kept", preview({}, { body: null, size: 5000, type: "image/png" }), 0],
    // Over the bound as it came: not in the file, whatever the preview could say of it.
    ["a large response the preview dropped", preview({}, { body: null, size: kCheckedBodyBytes + 1 }), 1],
    [
      "a large coded response the preview dropped, with a large request",
      preview({ body: null, size: kCheckedBodyBytes + 1 }, { body: null, size: 5 * 2 ** 20, coding: "gzip" }),
      2,
    ],
    // A coded response the preview dropped may be over the bound decoded, or never kept: not to be told.
    ["a small coded response the preview dropped", preview({}, { body: null, size: 5000, coding: "gzip" }), null],
  ])("%s", (_name, p, expected) => {
    expect(bodies_left_out(p)).toBe(expected);
  });
});
